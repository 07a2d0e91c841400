/*
 * Implements the query test fixture. SyntaxRecorder keeps syntax errors and passes every other
 * error kind to the base database. Schema builds field descriptors on the heap, links them into
 * circular sibling rings and installs one ring in each of four tables that were constructed with
 * no fields. The destructor detaches the rings before freeing the fields. dump and opName render a
 * compiled tree as text for tests to compare, and dumpSortKeys and dumpFollowFields walk the
 * query's linked lists.
 */
#include "query/query_fixture.h"

#include <cstdio>
#include <cstring>

#include "varnel/error.h"
#include "schema/symbol_table.h"

namespace varnel::test {

// Only ErrQuerySyntax is stored, and a null message is kept as an empty string. Every other kind
// goes to varnelDatabase::reportError unchanged.
void SyntaxRecorder::reportError(int kind, const char* message, int argument) {
  if (kind == ErrQuerySyntax) {
    errors.push_back({kind, message != nullptr ? message : "", argument});
    return;
  }
  varnelDatabase::reportError(kind, message, argument);
}

namespace {
// find compares names by address, so descriptor names and looked-up names both pass through here
// to share the interned text.
const char* interned(const char* name) {
  dbSymbolTable::intern(name, 0, false);
  return name;
}
}  // namespace

// Each descriptor goes into owned so the destructor can free it. type and hostType start equal;
// method overrides hostType afterwards.
dbFieldDescriptor* Schema::field(const char* name, int type, uint32_t offset, uint32_t size) {
  auto* fd = new dbFieldDescriptor;
  owned.push_back(fd);
  fd->name = interned(name);
  fd->type = fd->hostType = type;
  fd->recordOffset = offset;
  fd->recordSize = size;
  return fd;
}

// A method's type code is tpMethodLogical plus the result type, so method codes follow the plain
// type order. hostType keeps the plain result type, and offset and size are 0.
dbFieldDescriptor* Schema::method(const char* name, int resultType) {
  dbFieldDescriptor* fd = field(name, dbField::tpMethodLogical + resultType, 0, 0);
  fd->hostType = resultType;
  return fd;
}

// An array takes 8 bytes in the record. Its element is a ring of one, so the element's sibling
// links point to itself.
dbFieldDescriptor* Schema::array(const char* name, uint32_t offset, dbFieldDescriptor* element) {
  dbFieldDescriptor* fd = field(name, dbField::tpArray, offset, 8);
  fd->components = ring({element});
  return fd;
}

// A structure takes its offset from its first component. For example, pos gets 136 from x, and
// inner gets 144 from z. Its own size stays 0.
dbFieldDescriptor* Schema::structure(const char* name, std::initializer_list<dbFieldDescriptor*> components) {
  dbFieldDescriptor* fd = field(name, dbField::tpComposite, 0, 0);
  fd->components = ring(components);
  fd->recordOffset = fd->components->recordOffset;
  return fd;
}

// Links the fields into a circular doubly linked ring. With three fields, field 0 has next 1 and
// prev 2. The list must be non-empty, because front() is returned.
dbFieldDescriptor* Schema::ring(std::initializer_list<dbFieldDescriptor*> fields) {
  std::vector<dbFieldDescriptor*> v(fields);
  for (size_t i = 0; i < v.size(); i++) {
    v[i]->siblingNext = v[(i + 1) % v.size()];
    v[i]->siblingPrev = v[(i + v.size() - 1) % v.size()];
  }
  return v.front();
}

// nColumns is the number of fields given, which matches the length of the ring.
void Schema::setTable(dbTableDescriptor& table, const char* name, std::initializer_list<dbFieldDescriptor*> fields) {
  table.name = interned(name);
  table.firstColumn = ring(fields);
  table.nColumns = static_cast<uint32_t>(fields.size());
}

namespace {
// Passed to each table constructor below in place of a field list, so every table starts without
// columns.
dbFieldDescriptor* noFields() { return nullptr; }
}  // namespace

// The tables start empty and get the hand-built rings; the rings are taken
// back before the tables are destroyed.
Schema::Schema()
    : buyer("rBuyer", nullptr, 0, &noFields),
      product("rProduct", nullptr, 0, &noFields),
      contract("rContract", nullptr, 0, &noFields),
      all("rAll", nullptr, 0, &noFields) {
  using namespace dbField;
  // A reference is a 4-byte field whose refTable names the target table. Array elements use the
  // name "[]" and offset 0.
  auto ref = [this](const char* name, uint32_t offset, dbTableDescriptor* to) {
    dbFieldDescriptor* fd = field(name, tpReference, offset, 4);
    fd->refTable = to;
    return fd;
  };
  // Columns in every table start at offset 12. Each offset is the previous one plus its size; for
  // example, b_name at 12 with size 8 puts b_money at 20.
  setTable(buyer, "rBuyer",
           {field("b_name", tpString, 12, 8), field("b_money", tpInteger4, 20, 4), field("b_passwd", tpString, 24, 8),
            field("b_email", tpString, 32, 8), array("contracts", 40, ref("[]", 0, &contract))});
  setTable(product, "rProduct",
           {field("p_name", tpString, 12, 8), field("p_price", tpInteger4, 20, 4),
            field("p_material", tpString, 24, 8), field("p_color", tpString, 32, 8),
            field("p_weight", tpFloat4, 40, 4), array("contracts", 44, ref("[]", 0, &contract))});
  // c_delivery gets offset 12 from stamp. Its methods year and day have no storage.
  setTable(contract, "rContract",
           {structure("c_delivery", {field("stamp", tpInteger4, 12, 4), method("year", tpInteger4),
                                     method("day", tpString)}),
            field("c_quantity", tpInteger4, 16, 4), field("c_id", tpInteger4, 20, 4),
            field("c_price", tpInteger8, 24, 8), ref("product", 32, &product), ref("buyer", 36, &buyer)});
  setTable(all, "rAll",
           {field("flag", tpLogical, 12, 1), field("i1", tpInteger1, 13, 1), field("i2", tpInteger2, 14, 2),
            field("i4", tpInteger4, 16, 4), field("i8", tpInteger8, 24, 8), field("f4", tpFloat4, 32, 4),
            field("r8", tpReal8, 40, 8), field("s", tpString, 48, 8), ref("self", 56, &all),
            ref("buyer", 60, &buyer), array("nums", 64, field("[]", tpInteger4, 0, 4)),
            array("names", 72, field("[]", tpString, 0, 8)), array("flags", 80, field("[]", tpLogical, 0, 1)),
            array("reals", 88, field("[]", tpReal8, 0, 8)), array("selves", 96, ref("[]", 0, &all)),
            array("points", 104,
                  structure("[]", {field("x", tpInteger4, 0, 4), field("y", tpInteger4, 4, 4)})),
            field("raw", tpBytes, 112, 16), field("raw2", tpBytes, 128, 8),
            structure("pos", {field("x", tpInteger4, 136, 4), field("y", tpInteger4, 140, 4),
                              structure("inner", {field("z", tpInteger8, 144, 8), field("w", tpString, 152, 8)})}),
            method("score", tpReal8), method("owner", tpReference)});
  // The element of `points` is a structure of 8 bytes.
  find(all, "points")->components->recordSize = 8;
}

// Every firstColumn is cleared first, so the tables never hold pointers into descriptors that the
// following loop deletes.
Schema::~Schema() {
  for (dbTableDescriptor* t : {&buyer, &product, &contract, &all}) t->firstColumn = nullptr;
  for (dbFieldDescriptor* fd : owned) delete fd;
}

// Walks the ring once, starting at firstColumn and comparing interned pointers. Returns nullptr
// after a full loop without a match. The do-while reads firstColumn, so the table must have at
// least one column.
dbFieldDescriptor* Schema::find(dbTableDescriptor& table, const char* name) {
  const char* n = interned(name);
  dbFieldDescriptor* fd = table.firstColumn;
  do {
    if (fd->name == n) return fd;
    fd = fd->siblingNext;
  } while (fd != table.firstColumn);
  return nullptr;
}

// Names are indexed by expression code. Any code at or above dbExprCodeCount prints as "?".
const char* opName(unsigned code) {
  static const char* const names[dbExprCodeCount] = {
      "FieldLogical", "FieldInteger1", "FieldInteger2", "FieldInteger4", "FieldInteger8", "FieldFloat4",
      "FieldReal8", "FieldString", "FieldReference", "FieldArray", "FieldBytes", "CallLogical", "CallInteger1",
      "CallInteger2", "CallInteger4", "CallInteger8", "CallFloat4", "CallReal8", "CallString", "CallReference",
      "OwnLogical", "OwnInteger1", "OwnInteger2", "OwnInteger4", "OwnInteger8", "OwnFloat4", "OwnReal8",
      "OwnString", "OwnReference", "OwnArray", "OwnBytes", "OwnCallLogical", "OwnCallInteger1",
      "OwnCallInteger2", "OwnCallInteger4", "OwnCallInteger8", "OwnCallFloat4", "OwnCallReal8", "OwnCallString",
      "OwnCallReference", "InArrayLogical", "InArrayInteger1", "InArrayInteger2", "InArrayInteger4",
      "InArrayInteger8", "InArrayFloat4", "InArrayReal8", "InArrayString", "InArrayReference", "InString",
      "ArrayLength", "StringLength", "ArrayElement", "StringChar", "ParamLogical", "ParamInteger1",
      "ParamInteger2", "ParamInteger4", "ParamInteger8", "ParamFloat4", "ParamReal8", "ParamString",
      "ParamStringPointer", "ParamReference", "ParamReferenceArray", "ParamReferenceArrayPointer", "ParamBytes",
      "?67", "True", "False", "Current", "First", "Last", "Null", "IntegerLiteral", "RealLiteral",
      "StringLiteral", "Or", "And", "Not", "IsNull", "IntNegate", "IntAdd", "IntSub", "IntMul", "IntDiv",
      "IntBitAnd", "IntBitOr", "IntBitNot", "IntAbs", "IntPower", "IntEq", "IntNe", "IntGt", "IntGe", "IntLt",
      "IntLe", "IntBetween", "RealNegate", "RealAdd", "RealSub", "RealMul", "RealDiv", "RealAbs", "RealPower",
      "RealPowerInt", "BytesEq", "BytesNe", "BytesGt", "BytesGe", "BytesLt", "BytesLe", "BytesBetween",
      "RealEq", "RealNe", "RealGt", "RealGe", "RealLt", "RealLe", "RealBetween", "LogicalEq", "LogicalNe",
      "RefEq", "RefNe", "StrEq", "StrNe", "StrGt", "StrGe", "StrLt", "StrLe", "StrBetween", "Like",
      "LikeEscape", "Upper", "Lower", "IntToReal", "RealToInt", "IntToStr", "RealToStr", "Concat", "Deref",
      "Exists", "IndexVar", "ListItem", "?144", "?145", "?146", "?147", "?148", "?149", "?150", "?151",
      "?152", "?153", "?154", "?155", "None", "?157"};
  return code < dbExprCodeCount ? names[code] : "?";
}

// Literals, index variables and Exists are printed specially. Load codes up to opOwnCallReference
// print their field name. Codes below opOwnLogical also print their base in parentheses, e.g.
// FieldInteger4:weight(Deref(OwnReference:parent)). All other nodes print as many operands as
// ownedOperands reports.
std::string dump(const dbExprNode* n) {
  if (n == nullptr) return "null";
  char buf[64];
  switch (n->code) {
    case opIntegerLiteral:
      // The cast matches %lld whatever the width of ivalue.
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n->ivalue));
      return buf;
    case opRealLiteral:
      // The r suffix tells reals from integers: 2.5 prints as 2.5r and 1000.0 as 1000r.
      std::snprintf(buf, sizeof buf, "%gr", n->fvalue);
      return buf;
    case opStringLiteral:
      return "'" + std::string(n->str.chars) + "'";
    case opIndexVar:
      return "i" + std::to_string(n->extra);
    case opExists:
      return "Exists" + std::to_string(n->extra) + "(" + dump(n->operand[0]) + ")";
    default:
      break;
  }
  std::string s = opName(n->code);
  // Relies on every field-load and call code sorting before opOwnCallReference in the code order.
  if (n->code <= opOwnCallReference) {
    s += ":";
    s += n->ref.field != nullptr ? n->ref.field->name : "-";
    if (n->code < opOwnLogical) s += "(" + dump(n->ref.base) + ")";
    return s;
  }
  // The byte count of a bytes comparison is kept in extra; for example, BytesEq#16 compares 16
  // bytes.
  if (n->code >= opBytesEq && n->code <= opBytesBetween) s += "#" + std::to_string(n->extra);
  // Nodes with no owned operands, such as True or ParamString, print as a bare name.
  unsigned k = dbExprNode::ownedOperands(n->code);
  if (k == 0) return s;
  s += "(";
  for (unsigned i = 0; i < k; i++) {
    if (i != 0) s += ",";
    s += dump(n->operand[i]);
  }
  return s + ")";
}

// Keys print in list order. Only descending keys are marked; ascending keys print as the bare
// field name.
std::string dumpSortKeys(const dbQuery& q) {
  std::string s;
  for (const sortKey* k = q.sortKeys; k != nullptr; k = k->link) {
    if (!s.empty()) s += ", ";
    s += k->field->name;
    if (!k->ascending) s += " desc";
  }
  return s;
}

// Follow fields print in list order, which is not always the order written in the query text.
std::string dumpFollowFields(const dbQuery& q) {
  std::string s;
  for (const followField* f = q.followFields; f != nullptr; f = f->link) {
    if (!s.empty()) s += ", ";
    s += f->field->name;
  }
  return s;
}

}  // namespace varnel::test
