// Class descriptions: the descriptors and record layout they produce, the
// method adaptors, and the assertions that stop a wrong description.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schema/schema_support.h"
#include "varnel/class.h"
#include "varnel/short_names.h"
#include "schema/symbol_table.h"
#include "storage/table_definition.h"

namespace varnel {
namespace {

using test::chainOf;
using test::fieldByPath;
using test::layoutOnly;

// The smallest described class, used as the target of the references below.
struct Target {
  int32_t id = 0;
  TYPE_DESCRIPTOR(FIELD(id));
};

// Every scalar width, laid out like the record: the level keeps
// LayoutMatches and its method runs on the stored image.
struct Plain {
  // Record offsets in these tables start at 12. i4 sits at 12, the two shorts at 16 and 18, i1 and
  // flag at 20 and 21, and f4 is aligned up to 24, so fixedSize is 24 + 4 = 28.
  int32_t i4 = 0;
  int16_t i2 = 0;
  int16_t i2b = 0;
  int8_t i1 = 0;
  bool flag = false;
  float f4 = 0;
  // Reads every integer field, so the fast adaptor must find each one at its record offset.
  int32_t sum() const { return i4 + i2 + i2b + i1 + (flag ? 1 : 0); }
  TYPE_DESCRIPTOR(FIELD(i4), FIELD(i2), FIELD(i2b), FIELD(i1), FIELD(flag), FIELD(f4), METHOD(sum));
};

// Wide scalars, a string, a reference and raw bytes: the layout differs.
struct Mixed {
  // In the record, a is at 12, the string s takes 8 bytes at 16, i8 and r8 are at 24 and 32, ref
  // takes 4 bytes at 40 and raw 6 bytes at 48, for a fixedSize of 54.
  int32_t a = 0;
  const char* s = "";
  int64_t i8 = 0;
  double r8 = 0;
  dbReference<Target> ref;
  char raw[6] = {};
  int64_t twice() { return 2 * i8; }
  TYPE_DESCRIPTOR(KEY(a, IndexHash), FIELD(s), KEY(i8, IndexTree), FIELD(r8), FIELD(ref), FIELD(raw), METHOD(twice));
};

struct Inner {
  int32_t x = 0;
  int32_t y = 0;
  // Inner's own keys survive only where the enclosing member is itself declared as a key.
  TYPE_DESCRIPTOR(KEY(x, IndexHash | IndexTree), KEY(y, IndexHash));
};

struct Outer {
  Inner masked;
  Inner kept;
  // masked, described with FIELD, loses its components' index flags; kept, declared with KEY,
  // keeps them.
  TYPE_DESCRIPTOR(FIELD(masked), KEY(kept, IndexHash | IndexTree));
};

struct WithArrays {
  // Each array takes 8 bytes in the record with 4-byte alignment, and its element descriptors use
  // offsets relative to the element.
  dbArray<int64_t> longs;
  dbArray<const char*> names;
  dbArray<dbReference<Target>> refs;
  dbArray<Inner> inners;
  // RELATION on refs names "back" as the inverse, which makes refs the table's withInverse field.
  TYPE_DESCRIPTOR(FIELD(longs), FIELD(names), RELATION(refs, "back"), FIELD(inners));
};

// The rows of the Metatable described as a class.
struct StoredFieldClass {
  const char* name = "";
  const char* tableName = "";
  const char* inverse = "";
  int32_t type = 0;
  int32_t offset = 0;
  int32_t size = 0;
  dbReference<Target> hashTable;
  dbReference<Target> tTree;
  TYPE_DESCRIPTOR(FIELD(name), FIELD(tableName), FIELD(inverse), FIELD(type), FIELD(offset), FIELD(size),
                  FIELD(hashTable), FIELD(tTree));
};

// name, fields, the element fields[], its eight components and the five members after fields make
// up the sixteen chain entries compared below.
struct MetatableClass {
  const char* name = "";
  dbArray<StoredFieldClass> fields;
  int32_t fixedSize = 0;
  int32_t nRows = 0;
  int32_t nColumns = 0;
  dbReference<Target> firstRow;
  dbReference<Target> lastRow;
  TYPE_DESCRIPTOR(FIELD(name), FIELD(fields), FIELD(fixedSize), FIELD(nRows), FIELD(nColumns), FIELD(firstRow),
                  FIELD(lastRow));
};

struct Gappy {
  int32_t a = 0;
  // notDescribed lies inside sizeof(Gappy) but past every described field, which triggers the
  // warning about an undescribed tail.
  int32_t notDescribed = 0;
  TYPE_DESCRIPTOR(FIELD(a));
};

struct PointerPadded {  // 8-byte pointer followed by a 4-byte integer
  const char* s = "";
  int32_t x = 0;
  // The bytes after x only pad the object to pointer alignment, so no warning is expected.
  TYPE_DESCRIPTOR(FIELD(s), FIELD(x));
};

template <class T>
struct Described {
  // Builds a standalone table descriptor for T from its TYPE_DESCRIPTOR, using the layout-only
  // options, the object size and T's describe function; the default name is "T".
  explicit Described(const char* name = "T") : table(name, layoutOnly(), sizeof(T), &dbDescribeClass<T>) {}
  dbTableDescriptor table;
};

// One row of the expected flat chain: path name, field type, record offset and size, alignment and
// attribute flags.
struct Expected {
  const char* path;
  int type;
  uint32_t recordOffset;
  uint32_t recordSize;
  uint32_t alignTo;
  int attr;
};

// Compares the table's flat field chain entry by entry. The count must equal nFields, each ordinal
// must match its position, and every entry must point back to this table.
void expectChain(const dbTableDescriptor& table, const std::vector<Expected>& expected) {
  auto chain = chainOf(table);
  ASSERT_EQ(chain.size(), expected.size());
  EXPECT_EQ(table.nFields, expected.size());
  for (size_t i = 0; i < chain.size(); i++) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_STREQ(chain[i]->pathName, expected[i].path);
    EXPECT_EQ(chain[i]->ordinal, i);
    EXPECT_EQ(chain[i]->type, expected[i].type);
    EXPECT_EQ(chain[i]->recordOffset, expected[i].recordOffset);
    EXPECT_EQ(chain[i]->recordSize, expected[i].recordSize);
    EXPECT_EQ(chain[i]->alignTo, expected[i].alignTo);
    EXPECT_EQ(chain[i]->attr, expected[i].attr);
    EXPECT_EQ(chain[i]->ownerTable, &table);
  }
}

// Short names for the attribute flags used in the expected rows.
constexpr int CA = dbFieldDescriptor::ComponentOfArray;
constexpr int HA = dbFieldDescriptor::HasArrayParts;
constexpr int LM = dbFieldDescriptor::LayoutMatches;

// Collects the path names along any singly linked descriptor list, following the member pointer
// given as next.
std::vector<std::string> pathsOf(dbFieldDescriptor* list, dbFieldDescriptor* dbFieldDescriptor::*next) {
  std::vector<std::string> out;
  for (; list != nullptr; list = list->*next) out.emplace_back(list->pathName);
  return out;
}

TEST(Descriptors, ScalarsLaidOutLikeTheRecordKeepLayoutAndUseTheDirectAdaptor) {
  Described<Plain> d("Plain");
  const dbTableDescriptor& t = d.table;
  expectChain(t, {{"i4", dbField::tpInteger4, 12, 4, 4, LM},
                  {"i2", dbField::tpInteger2, 16, 2, 2, LM},
                  {"i2b", dbField::tpInteger2, 18, 2, 2, LM},
                  {"i1", dbField::tpInteger1, 20, 1, 1, LM},
                  {"flag", dbField::tpLogical, 21, 1, 1, LM},
                  {"f4", dbField::tpFloat4, 24, 4, 4, LM}});
  EXPECT_EQ(t.fixedSize, 28u);
  EXPECT_EQ(t.nColumns, 6u);
  EXPECT_EQ(t.objectSize, sizeof(Plain));
  EXPECT_STREQ(t.name, "Plain");

  // Siblings form a ring, so the first column's previous sibling is the last described member,
  // here the method sum.
  dbFieldDescriptor* sum = t.firstColumn->siblingPrev;
  ASSERT_NE(sum->method, nullptr);
  EXPECT_STREQ(sum->name, "sum");
  EXPECT_EQ(sum->hostType, dbField::tpInteger4);
  EXPECT_EQ(sum->type, dbField::tpMethodInteger4);
  // A method's record offset is the start of the structure it runs on, which is 12 for a top-level
  // class, and its components point at that structure's first column.
  EXPECT_EQ(sum->recordOffset, 12u);
  EXPECT_EQ(sum->components, t.firstColumn);
  // Plain's record layout matches the object, so sum gets the fast adaptor, which calls the method
  // directly on the stored image.
  EXPECT_NE((dynamic_cast<dbMethodFastTrampoline<Plain, int32_t>*>(sum->method)), nullptr);
  EXPECT_EQ(sum->nextInTable, nullptr) << "methods are not part of the flat chain";

  // Names are interned: lookup compares pointers.
  const char* name = "i2b";
  // After interning, findField finds i2b through name. findField compares pointers, so a separate
  // copy of the same text is not found, while findFieldByText matches by text.
  dbSymbolTable::intern(name);
  EXPECT_EQ(t.findField(name), t.firstColumn->siblingNext->siblingNext);
  EXPECT_EQ(t.findFieldByText("sum"), sum);
  std::string copy = "i2b";
  EXPECT_EQ(t.findField(copy.c_str()), nullptr);
}

TEST(Descriptors, WideScalarsStringsReferencesAndBytes) {
  Described<Mixed> d("Mixed");
  const dbTableDescriptor& t = d.table;
  expectChain(t, {{"a", dbField::tpInteger4, 12, 4, 4, LM},
                  {"s", dbField::tpString, 16, 8, 4, LM},
                  {"i8", dbField::tpInteger8, 24, 8, 8, LM},
                  {"r8", dbField::tpReal8, 32, 8, 8, LM},
                  {"ref", dbField::tpReference, 40, 4, 4, LM},
                  {"raw", dbField::tpBytes, 48, 6, 6, LM}});
  EXPECT_EQ(t.fixedSize, 54u);
  EXPECT_EQ(t.objectSize, sizeof(Mixed));

  dbFieldDescriptor* s = fieldByPath(t, "s");
  // A string field has one component, "[]", which describes a one-byte character element; the
  // field's object size is that of a char pointer.
  ASSERT_NE(s->components, nullptr);
  EXPECT_STREQ(s->components->name, "[]");
  EXPECT_EQ(s->components->type, dbField::tpInteger1);
  EXPECT_EQ(s->components->recordSize, 1u);
  EXPECT_EQ(s->objectSize, sizeof(char*));
  // A reference stores its target table and has no components.
  EXPECT_EQ(fieldByPath(t, "ref")->refTable, &Target::dbDescriptor);
  EXPECT_EQ(fieldByPath(t, "ref")->components, nullptr);
  EXPECT_EQ(pathsOf(t.hashIndexed, &dbFieldDescriptor::nextHashed), std::vector<std::string>{"a"});
  EXPECT_EQ(pathsOf(t.treeIndexedFields, &dbFieldDescriptor::nextTreeIndexed), std::vector<std::string>{"i8"});

  dbFieldDescriptor* twice = t.firstColumn->siblingPrev;
  EXPECT_EQ(twice->type, dbField::tpMethodInteger8);
  EXPECT_EQ((dynamic_cast<dbMethodFastTrampoline<Mixed, int64_t>*>(twice->method)), nullptr)
      << "a string clears LayoutMatches: the method needs a fetched object";
  EXPECT_NE((dynamic_cast<dbMethodTrampoline<Mixed, int64_t>*>(twice->method)), nullptr);
}

TEST(Descriptors, StructureIndexFlagsMaskTheirComponents) {
  Described<Outer> d("Outer");
  const dbTableDescriptor& t = d.table;
  expectChain(t, {{"masked", dbField::tpComposite, 12, 8, 4, LM},
                  {"masked.x", dbField::tpInteger4, 12, 4, 4, LM},
                  {"masked.y", dbField::tpInteger4, 16, 4, 4, LM},
                  {"kept", dbField::tpComposite, 20, 8, 4, LM},
                  {"kept.x", dbField::tpInteger4, 20, 4, 4, LM},
                  {"kept.y", dbField::tpInteger4, 24, 4, 4, LM}});
  // Inner declares x as a key, but masked is a FIELD, so masked.x's flags are cleared.
  EXPECT_EQ(fieldByPath(t, "masked.x")->indexFlags, 0);
  EXPECT_EQ(fieldByPath(t, "kept.x")->indexFlags, IndexHash | IndexTree);
  // Index lists read in reverse of description order: kept.y comes before kept.x.
  EXPECT_EQ(pathsOf(t.hashIndexed, &dbFieldDescriptor::nextHashed), (std::vector<std::string>{"kept.y", "kept.x"}));
  EXPECT_EQ(pathsOf(t.treeIndexedFields, &dbFieldDescriptor::nextTreeIndexed), std::vector<std::string>{"kept.x"});
  // Only the two top-level members count as columns, and the record ends at 20 + 8 = 28.
  EXPECT_EQ(t.nColumns, 2u);
  EXPECT_EQ(t.fixedSize, 28u);
}

TEST(Descriptors, ArraysDescribeTheirElementRelativeToTheElement) {
  Described<WithArrays> d("WithArrays");
  const dbTableDescriptor& t = d.table;
  // Unlike the other arrays, names lacks LM and carries HA, while its element keeps LM.
  expectChain(t, {{"longs", dbField::tpArray, 12, 8, 4, CA | LM},
                  {"longs[]", dbField::tpInteger8, 0, 8, 8, CA | LM},
                  {"names", dbField::tpArray, 20, 8, 4, CA | HA},
                  {"names[]", dbField::tpString, 0, 8, 4, CA | LM},
                  {"refs", dbField::tpArray, 28, 8, 4, CA | LM},
                  {"refs[]", dbField::tpReference, 0, 4, 4, CA | LM},
                  {"inners", dbField::tpArray, 36, 8, 4, CA | LM},
                  {"inners[]", dbField::tpComposite, 0, 8, 4, CA | LM},
                  {"inners[].x", dbField::tpInteger4, 0, 4, 4, CA | LM},
                  {"inners[].y", dbField::tpInteger4, 4, 4, 4, CA | LM}});
  // Four arrays of 8 bytes each, starting at offset 12, end at 44.
  EXPECT_EQ(t.fixedSize, 44u);
  EXPECT_EQ(t.nColumns, 4u);
  EXPECT_EQ(t.objectSize, sizeof(WithArrays));
  EXPECT_EQ(t.hashIndexed, nullptr) << "array elements are never indexed";
  EXPECT_EQ(t.treeIndexedFields, nullptr);
  dbFieldDescriptor* refs = fieldByPath(t, "refs");
  EXPECT_EQ(refs->objectSize, sizeof(dbAnyArray));
  EXPECT_EQ(refs->arrayBuilder, &dbArray<dbReference<Target>>::arrayBuilder);
  EXPECT_EQ(refs->components->refTable, &Target::dbDescriptor);
  EXPECT_STREQ(refs->inverseRefName, "back");
  EXPECT_EQ(t.withInverse, refs);
}

TEST(Descriptors, MetatableDescribedAsAClassGivesTheStoredMetatableDefinition) {
  Described<MetatableClass> d("Metatable");
  dbTableDescriptor& t = d.table;
  // metatableFields() lists the stored metatable rows that the described class must reproduce.
  const auto rows = metatableFields();
  auto chain = chainOf(t);
  ASSERT_EQ(chain.size(), 16u);
  ASSERT_EQ(rows.size(), 16u);
  for (size_t i = 0; i < chain.size(); i++) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_STREQ(chain[i]->pathName, rows[i].name);
    EXPECT_EQ(chain[i]->type, static_cast<int>(rows[i].type));
    EXPECT_EQ(chain[i]->recordSize, rows[i].size);
    EXPECT_EQ(chain[i]->recordOffset, rows[i].offset);
  }
  EXPECT_EQ(t.fixedSize, 48u);

  // The stored Metatable names no referenced tables and has 5 columns;
  // with that, writing the described class gives the same bytes.
  for (dbFieldDescriptor* fd : chain) fd->refTable = nullptr;
  t.nColumns = 5;
  ASSERT_EQ(tableDefinitionSize(&t), metatableDefinitionSize());
  std::vector<char> ours(metatableDefinitionSize()), theirs(metatableDefinitionSize());
  writeTableDefinition(ours.data(), &t);
  writeMetatableDefinition(theirs.data());
  // The first 12 bytes are left out of the comparison; everything after them must be
  // byte-identical.
  EXPECT_EQ(0, std::memcmp(ours.data() + 12, theirs.data() + 12, ours.size() - 12));
}

TEST(Descriptors, WarningForUndescribedTailButNotForPointerPadding) {
  // Warnings are written to standard error while a descriptor is built, so construction happens
  // inside the capture.
  testing::internal::CaptureStderr();
  { Described<Gappy> gappy("Gappy"); }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: may be not all fields of the class 'Gappy' were described\n");
  testing::internal::CaptureStderr();
  {
    // Pointer padding, array members and a string followed by wider scalars produce no warning.
    Described<PointerPadded> padded("PointerPadded");
    Described<WithArrays> arrays("WithArrays");
    Described<Mixed> mixed("Mixed");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Descriptors, ChainHoldsDescribedClassesButNotClones) {
  Described<Plain> first("ChainFirst");
  Described<Plain> second("ChainSecond");
  EXPECT_EQ(dbTableDescriptor::chain(), &second.table) << "new descriptors are pushed at the head";
  EXPECT_EQ(second.table.chainNext, &first.table);
  // copyForDatabase makes a clone that is not linked into the chain: it records its source,
  // belongs to anyDatabase, shares the name and copies the layout into descriptors of its own.
  dbTableDescriptor* clone = first.table.copyForDatabase();
  EXPECT_EQ(dbTableDescriptor::chain(), &second.table);
  EXPECT_EQ(clone->cloneSource, &first.table);
  EXPECT_EQ(clone->ownerDatabase, dbTableDescriptor::anyDatabase);
  EXPECT_EQ(clone->name, first.table.name);
  EXPECT_NE(clone->firstColumn, first.table.firstColumn) << "a clone has descriptors of its own";
  EXPECT_EQ(clone->fixedSize, first.table.fixedSize);
  // Deleting the clone leaves the chain as it was.
  delete clone;
  EXPECT_EQ(dbTableDescriptor::chain(), &second.table);
}

// The demo's classes, as its schema lists them.
struct rContract;
struct dbDateTimeLike {
  // Worked stamp below: 30 * 31557600 + 2 * 86400 = 946900800. year() gives 1970 + 30 = 2000;
  // day() takes 946900800 / 86400 = 10959, then 10959 % 31 = 16, plus 1 gives 17.
  int32_t stamp = -1;
  int32_t year() const { return 1970 + stamp / 31557600; }
  int32_t day() const { return 1 + stamp / 86400 % 31; }
  TYPE_DESCRIPTOR(KEY(stamp, IndexHash | IndexTree), METHOD(year), METHOD(day));
};
struct rBuyer {
  const char* b_name = "";
  const char* b_passwd = "";
  const char* b_email = "";
  int32_t b_money = 0;
  // RELATION pairs contracts with rContract's buyer, and buyer names contracts in return.
  dbArray<dbReference<rContract>> contracts;
  TYPE_DESCRIPTOR(KEY(b_name, IndexHash | IndexTree), KEY(b_money, IndexHash), FIELD(b_passwd), FIELD(b_email),
                  RELATION(contracts, "buyer"));
};
struct rContract {
  int32_t c_id = 0;
  dbDateTimeLike c_delivery;
  int32_t c_quantity = 0;
  int64_t c_price = 0;
  dbReference<rBuyer> buyer;
  TYPE_DESCRIPTOR(KEY(c_delivery, IndexHash | IndexTree), KEY(c_quantity, IndexTree), KEY(c_id, IndexHash),
                  KEY(c_price, IndexTree), RELATION(buyer, "contracts"));
};
// Registers both descriptors with the layout-only options; the test reads them through
// dbDescriptor.
REGISTER_IN(rBuyer, test::layoutOnly());
REGISTER_IN(rContract, test::layoutOnly());

TEST(Descriptors, DemoClassesDescribeWithoutWarningsAndIndexTheDateStamp) {
  expectChain(rBuyer::dbDescriptor, {{"b_name", dbField::tpString, 12, 8, 4, LM},
                                     {"b_money", dbField::tpInteger4, 20, 4, 4, LM},
                                     {"b_passwd", dbField::tpString, 24, 8, 4, LM},
                                     {"b_email", dbField::tpString, 32, 8, 4, LM},
                                     {"contracts", dbField::tpArray, 40, 8, 4, CA | LM},
                                     {"contracts[]", dbField::tpReference, 0, 4, 4, CA | LM}});
  // The date structure takes 4 bytes at record offset 12 and has no LM attribute, while its stamp
  // component keeps LM.
  expectChain(rContract::dbDescriptor, {{"c_delivery", dbField::tpComposite, 12, 4, 4, 0},
                                        {"c_delivery.stamp", dbField::tpInteger4, 12, 4, 4, LM},
                                        {"c_quantity", dbField::tpInteger4, 16, 4, 4, LM},
                                        {"c_id", dbField::tpInteger4, 20, 4, 4, LM},
                                        {"c_price", dbField::tpInteger8, 24, 8, 8, LM},
                                        {"buyer", dbField::tpReference, 32, 4, 4, LM}});
  const dbTableDescriptor& c = rContract::dbDescriptor;
  // c_delivery is a key, so its stamp keeps its own hash and tree flags and appears on both lists;
  // each list reads in reverse of description order.
  EXPECT_EQ(pathsOf(c.hashIndexed, &dbFieldDescriptor::nextHashed),
            (std::vector<std::string>{"c_id", "c_delivery.stamp"}));
  EXPECT_EQ(pathsOf(c.treeIndexedFields, &dbFieldDescriptor::nextTreeIndexed),
            (std::vector<std::string>{"c_price", "c_quantity", "c_delivery.stamp"}));
  EXPECT_EQ(fieldByPath(c, "buyer")->refTable, &rBuyer::dbDescriptor);
  EXPECT_EQ(fieldByPath(rBuyer::dbDescriptor, "contracts[]")->refTable, &rContract::dbDescriptor);

  // The date's methods: the structure sits at object offset 4 but record
  // offset 12, so they fetch a temporary date.
  dbFieldDescriptor* delivery = fieldByPath(c, "c_delivery");
  // The date's first method follows its first component among the siblings and shares the same
  // components.
  dbFieldDescriptor* year = delivery->components->siblingNext;
  EXPECT_EQ(year->type, dbField::tpMethodInteger4);
  EXPECT_EQ(year->components, delivery->components);
  EXPECT_EQ(year->recordOffset, 12u);
  // c_delivery is at object offset 4 but record offset 12, so year cannot run on the image in
  // place and uses the general adaptor.
  ASSERT_EQ((dynamic_cast<dbMethodFastTrampoline<dbDateTimeLike, int32_t>*>(year->method)), nullptr);
  ASSERT_NE((dynamic_cast<dbMethodTrampoline<dbDateTimeLike, int32_t>*>(year->method)), nullptr);
  // A zeroed record image aligned for any field, with the stamp written at its record offset;
  // callOn reads from the image and writes the method's int32_t result.
  alignas(16) char image[64] = {};
  int32_t stamp = 31557600 * 30 + 86400 * 2;
  std::memcpy(image + 12, &stamp, 4);
  int32_t result = 0;
  year->method->callOn(image, &result);
  EXPECT_EQ(result, 2000);
  year->siblingNext->method->callOn(image, &result);
  EXPECT_EQ(result, 1 + stamp / 86400 % 31);

  // Described alone, the date keeps its layout and its methods run in place.
  Described<dbDateTimeLike> date("Date");
  EXPECT_NE((dynamic_cast<dbMethodFastTrampoline<dbDateTimeLike, int32_t>*>(date.table.firstColumn->siblingNext->method)),
            nullptr);
}

// --- description errors -------------------------------------------------------

struct MethodFirst {
  int32_t a = 0;
  int32_t get() const { return a; }
  TYPE_DESCRIPTOR(METHOD(get), FIELD(a));
};
struct MethodBetween {
  int32_t a = 0;
  int32_t b = 0;
  int32_t get() const { return a; }
  TYPE_DESCRIPTOR(FIELD(a), METHOD(get), FIELD(b));
};
struct InverseOnString {
  const char* s = "";
  TYPE_DESCRIPTOR(RELATION(s, "back"));
};
struct ElementWithInverse {
  dbReference<Target> ref;
  TYPE_DESCRIPTOR(RELATION(ref, "back"));
};
struct InverseInsideArray {
  dbArray<ElementWithInverse> items;
  TYPE_DESCRIPTOR(FIELD(items));
};
struct IndexedArray {
  dbArray<int32_t> values;
  TYPE_DESCRIPTOR(KEY(values, IndexHash));
};
struct ResultStruct {
  int32_t a = 0;
  Inner inner() const { return {}; }
  TYPE_DESCRIPTOR(FIELD(a), METHOD(inner));
};

// The diagnostic is written at once and kept by the descriptor; a database
// refuses to open with it (the process goes on).
template <class T>
void expectRefused(const std::string& condition) {
  ::testing::internal::CaptureStderr();
  // Building the descriptor writes the diagnostic to standard error and also keeps it in
  // describeFailure.
  Described<T> d;
  const std::string written = ::testing::internal::GetCapturedStderr();
  const std::string start = "Assertion failed: " + condition + ", file ";
  // rfind at position 0 checks only that describeFailure begins with the assertion text and the
  // start of the file part.
  EXPECT_EQ(d.table.describeFailure.rfind(start, 0), 0u) << d.table.describeFailure;
  // The text written is exactly the kept message followed by a newline.
  EXPECT_EQ(written, d.table.describeFailure + "\n");
}

TEST(Descriptors, WrongDescriptionsKeepTheirAssertion) {
  // The inverse rule: the field must not be an array component and must be a reference or an array
  // of references. InverseOnString and InverseInsideArray each break it.
  const std::string inverse =
      "!(attr & dbFieldDescriptor::ComponentOfArray) && (field->type == dbField::tpReference || "
      "(field->type == dbField::tpArray && field->components->type==dbField::tpReference))";
  // A method as the first member, a method between fields, an index on an array and a method
  // returning a structure each trip a different assertion.
  expectRefused<MethodFirst>("((void)\"Not empty record\", field != first)");
  expectRefused<MethodBetween>("((void)\"Methods should be specified after variables\", field->method != NULL)");
  expectRefused<InverseOnString>(inverse);
  expectRefused<InverseInsideArray>(inverse);
  expectRefused<IndexedArray>("!(field->attr & dbFieldDescriptor::ComponentOfArray)");
  expectRefused<ResultStruct>("fd->type <= dbField::tpReference");
  ::testing::internal::CaptureStderr();
  // A valid description writes nothing and keeps no failure.
  Described<Target> good;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(good.table.describeFailure, "");
}

TEST(Descriptors, ArrayOfReferencesWithInverseIsAccepted) {
  Described<WithArrays> d;
  // An inverse is accepted both on an array of references and on a plain top-level reference.
  EXPECT_EQ(d.table.withInverse, fieldByPath(d.table, "refs"));
  Described<ElementWithInverse> e;
  EXPECT_EQ(e.table.withInverse, e.table.firstColumn);
}

// Target is registered with the same layout-only options as the demo classes.
REGISTER_IN(Target, test::layoutOnly());

}  // namespace
}  // namespace varnel
