// Index use for condition terms. A term is answered only when the index
// gives exactly the records the evaluator would accept; anything doubtful
// (a constant that does not fit the field, a real that a float field cannot
// hold exactly, NaN) is left to the scan.
#include "execution/index_use.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "execution/cursor_access.h"
#include "index/index_keys.h"
#include "execution/records.h"
#include "execution/select.h"
#include "schema/record_image.h"
#include "schema/stored_scalars.h"
#include "varnel/class.h"
#include "execution/evaluator.h"
#include "index/index.h"
#include "storage/table_definition.h"
#include "storage/engine.h"
#include "platform/assert.h"

namespace varnel {

namespace {

bool isAddressLoad(unsigned code) { return code >= opFieldLogical && code <= opFieldBytes; }
bool isOwnLoad(unsigned code) { return code >= opOwnLogical && code <= opOwnBytes; }

// The value of a constant operand (literal or bound parameter).
struct Constant {
  enum Kind : uint8_t { boolean, integer, real, string, reference, bytes } kind;
  union {
    bool b;
    int64_t i;
    double f;
    const char* s;
    oid_t ref;
    const void* raw;
  };
};

bool readConstant(const dbExprNode* node, const dbAnyCursor& cursor, Constant& c) {
  const char* at = nullptr;
  if (node->code >= opParamLogical && node->code <= opParamBytes) {
    at = parameterAddress(node, dbCursorAccess::parameterBase(cursor));
  }
  switch (node->code) {
    case opParamLogical: c.kind = Constant::boolean; c.b = loadStored<uint8_t>(at) != 0; return true;
    case opParamInteger1: c.kind = Constant::integer; c.i = loadStored<int8_t>(at); return true;
    case opParamInteger2: c.kind = Constant::integer; c.i = loadStored<int16_t>(at); return true;
    case opParamInteger4: c.kind = Constant::integer; c.i = loadStored<int32_t>(at); return true;
    case opParamInteger8: c.kind = Constant::integer; c.i = loadStored<int64_t>(at); return true;
    case opParamFloat4: c.kind = Constant::real; c.f = loadStored<float>(at); return true;
    case opParamReal8: c.kind = Constant::real; c.f = loadStored<double>(at); return true;
    case opParamString: c.kind = Constant::string; c.s = at; return true;
    case opParamStringPointer: {
      const char* s = loadStored<const char*>(at);
      c.kind = Constant::string;
      c.s = s != nullptr ? s : "";
      return true;
    }
    case opParamReference: c.kind = Constant::reference; c.ref = loadStored<oid_t>(at); return true;
    case opParamBytes: c.kind = Constant::bytes; c.raw = at; return true;
    case opTrue: c.kind = Constant::boolean; c.b = true; return true;
    case opFalse: c.kind = Constant::boolean; c.b = false; return true;
    case opIntegerLiteral: c.kind = Constant::integer; c.i = node->ivalue; return true;
    case opRealLiteral: c.kind = Constant::real; c.f = node->fvalue; return true;
    case opStringLiteral:
      c.kind = Constant::string;
      c.s = node->str.chars != nullptr ? node->str.chars : "";
      return true;
    default:
      return false;
  }
}

// A key as the indices take it: the address of a value of the field's own
// width and type, of a text, or of raw bytes.
struct Key {
  union {
    uint8_t b;
    int8_t i1;
    int16_t i2;
    int32_t i4;
    int64_t i8;
    float f4;
    double f8;
    oid_t ref;
  } v;
  const void* at = nullptr;
};

template <class T>
bool fits(int64_t i) {
  return i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max();
}

// False when the constant cannot be a key that selects exactly what the
// evaluator's comparison selects.
bool makeKey(const dbFieldDescriptor* fd, const Constant& c, Key& k) {
  k.at = &k.v;
  switch (fd->type) {
    case dbField::tpLogical:
      if (c.kind != Constant::boolean) return false;
      k.v.b = c.b ? 1 : 0;
      return true;
    case dbField::tpInteger1:
      if (c.kind != Constant::integer || !fits<int8_t>(c.i)) return false;
      k.v.i1 = static_cast<int8_t>(c.i);
      return true;
    case dbField::tpInteger2:
      if (c.kind != Constant::integer || !fits<int16_t>(c.i)) return false;
      k.v.i2 = static_cast<int16_t>(c.i);
      return true;
    case dbField::tpInteger4:
      if (c.kind != Constant::integer || !fits<int32_t>(c.i)) return false;
      k.v.i4 = static_cast<int32_t>(c.i);
      return true;
    case dbField::tpInteger8:
      if (c.kind != Constant::integer) return false;
      k.v.i8 = c.i;
      return true;
    case dbField::tpFloat4:
      // The evaluator widens the stored float: only a value the float holds
      // exactly compares the same way.
      if (c.kind != Constant::real || !(std::fabs(c.f) <= FLT_MAX)) return false;
      k.v.f4 = static_cast<float>(c.f);
      return static_cast<double>(k.v.f4) == c.f;
    case dbField::tpReal8:
      if (c.kind != Constant::real || std::isnan(c.f)) return false;
      k.v.f8 = c.f;
      return true;
    case dbField::tpString:
      if (c.kind != Constant::string) return false;
      k.at = c.s;
      return true;
    case dbField::tpReference:
      if (c.kind != Constant::reference) return false;
      k.v.ref = c.ref;
      return true;
    case dbField::tpBytes:
      if (c.kind != Constant::bytes) return false;
      k.at = c.raw;
      return true;
    default:
      assertionFailed("false", __FILE__, __LINE__);
  }
}

dbKeyField keyFieldOf(const dbFieldDescriptor* fd) {
  return dbKeyField{fd->type, fd->recordSize, fd->recordOffset, fd->rawCompare};
}

// The hash compares stored bytes, so 0.0 would miss a stored -0.0 that the
// evaluator finds equal.
bool hashUsable(const dbFieldDescriptor* fd, const Key& k) {
  if (fd->hashTable == 0) return false;
  if (fd->type == dbField::tpFloat4) return k.v.f4 != 0;
  if (fd->type == dbField::tpReal8) return k.v.f8 != 0;
  return true;
}

dbIndexSearch searchFor(const dbFieldDescriptor* fd) {
  dbIndexSearch s;
  s.keyType = fd->type;
  s.keySize = fd->recordSize;
  s.comparator = fd->rawCompare;
  s.fieldOffset = fd->recordOffset;
  s.itemsExamined = 0;
  return s;
}

// Searches the field's hash index or T-tree, adding the records that pass
// `filter` (null: all) to `out`.
dbIndexKind runSearch(dbEngine& engine, dbFoundIds& out, const dbFieldDescriptor* fd, dbIndexSearch& s, bool hash,
                      const dbExprNode* filter) {
  dbFoundIdsSink sink(engine, out, filter);
  if (hash) {
    hashSearch(engine, fd->hashTable, s, sink);
    return dbIndexKind::hash;
  }
  treeSearch(engine, fd->tTree, s, sink);
  return dbIndexKind::tree;
}

dbIndexKind equalitySearch(dbEngine& engine, dbFoundIds& out, const dbFieldDescriptor* fd, const Key& k,
                           const dbExprNode* filter) {
  const bool hash = hashUsable(fd, k);
  if (!hash && fd->tTree == 0) return dbIndexKind::none;
  dbIndexSearch s = searchFor(fd);
  s.lowKey = s.highKey = k.at;
  s.lowKeyInclusive = s.highKeyInclusive = true;
  return runSearch(engine, out, fd, s, hash, filter);
}

dbIndexKind likeSearch(dbEngine& engine, dbFoundIds& out, const dbExprNode* like, const dbExprNode* andTerm,
                       const dbExprNode* filter) {
  const dbExprNode* load = like->operand[0];
  dbFieldDescriptor* fd = load->ref.field;
  if (fd->type != dbField::tpString) return dbIndexKind::none;
  Constant pattern;
  if (!readConstant(like->operand[1], out.asker, pattern) || pattern.kind != Constant::string) return dbIndexKind::none;
  char escape = '\0';
  if (like->code == opLikeEscape) {
    Constant e;
    if (!readConstant(like->operand[2], out.asker, e) || e.kind != Constant::string) return dbIndexKind::none;
    escape = e.s[0];
  }
  const char* p = pattern.s;
  const size_t n = std::strlen(p);
  size_t i = 0;
  while (i < n && p[i] != '%' && p[i] != '_' && (escape == '\0' || p[i] != escape)) i++;

  if (i == n) {
    Key k;
    k.at = p;
    return equalitySearch(engine, out, fd, k, filter);
  }
  if ((i == 0 && n > 1) || fd->tTree == 0) return dbIndexKind::none;
  dbIndexSearch s = searchFor(fd);
  if (i == 0) {
    if (p[0] != '%') return dbIndexKind::none;
    return runSearch(engine, out, fd, s, false, filter);
  }

  // Every text starting with the prefix lies in [prefix, successor): the
  // successor drops trailing 0xFF bytes and increments the last other one;
  // a prefix of 0xFF bytes only has no upper bound.
  const std::string low(p, i);
  std::string high = low;
  while (!high.empty() && static_cast<unsigned char>(high.back()) == 0xFF) high.pop_back();
  if (!high.empty()) high.back() = static_cast<char>(static_cast<unsigned char>(high.back()) + 1);
  s.lowKey = low.c_str();
  s.lowKeyInclusive = true;
  if (!high.empty()) {
    s.highKey = high.c_str();
    s.highKeyInclusive = false;
  }

  // A LIKE built to test the candidates when the term's own LIKE reads the
  // field through a reference; it borrows the pattern and escape operands.
  dbExprNode ownLoad{};
  dbExprNode ownLike{};
  if (i + 1 == n && p[i] == '%') {
    // every key in the range matches
  } else if (andTerm != nullptr) {
    filter = andTerm;
  } else if (isOwnLoad(load->code)) {
    filter = like;
  } else {
    ownLoad.code = opOwnString;
    ownLoad.type = exprString;
    ownLoad.ref.base = nullptr;
    ownLoad.ref.field = fd;
    ownLike.code = like->code;
    ownLike.type = exprBoolean;
    ownLike.operand[0] = &ownLoad;
    ownLike.operand[1] = like->operand[1];
    ownLike.operand[2] = like->code == opLikeEscape ? like->operand[2] : nullptr;
    filter = &ownLike;
  }
  return runSearch(engine, out, fd, s, false, filter);
}

// The relation of a comparison code: 0 =, 1 <>, 2 >, 3 >=, 4 <, 5 <=,
// 6 BETWEEN; -1 for anything else.
int relationOf(unsigned code) {
  for (unsigned family : {opIntEq, opRealEq, opStrEq, opBytesEq}) {
    if (code >= family && code <= family + 5) return static_cast<int>(code - family);
  }
  switch (code) {
    case opIntBetween:
    case opRealBetween:
    case opStrBetween:
    case opBytesBetween:
      return 6;
    case opRefEq:
    case opLogicalEq:
      return 0;
    default:
      return -1;
  }
}

oid_t referenceAt(dbEngine& engine, oid_t id, const dbFieldDescriptor* fd) {
  return loadStored<oid_t>(engine.recordAddress(id) + fd->recordOffset);
}

const char* kindName(dbIndexKind kind) { return kind == dbIndexKind::hash ? "hash index" : "T-tree"; }

}  // namespace

void dbIndexAnswer::describe(std::string& out) const {
  out.append(kindName(kind)).append(" on ").append(searched->pathName);
  if (route == inverse) {
    out.append(" via inverse references");
  } else if (route == referenceField) {
    out.append(" via ").append(kindName(referenceKind)).append(" on ").append(field->pathName);
  }
}

dbIndexKind searchIndex(dbEngine& engine, dbFoundIds& out, const dbExprNode* comparison, const dbExprNode* andTerm) {
  const dbExprNode* filter = andTerm != nullptr ? andTerm->operand[1] : nullptr;
  const unsigned code = comparison->code;
  if (code == opLike || code == opLikeEscape) return likeSearch(engine, out, comparison, andTerm, filter);

  const int rel = relationOf(code);
  if (rel < 0 || rel == 1) return dbIndexKind::none;
  const dbFieldDescriptor* fd = comparison->operand[0]->ref.field;
  Constant c;
  Key k;
  if (!readConstant(comparison->operand[1], out.asker, c) || !makeKey(fd, c, k)) return dbIndexKind::none;
  if (rel == 0) return equalitySearch(engine, out, fd, k, filter);

  Key high;
  if (rel == 6) {
    Constant c2;
    if (!readConstant(comparison->operand[2], out.asker, c2) || !makeKey(fd, c2, high)) return dbIndexKind::none;
    if (hashUsable(fd, k) && keyFieldOf(fd).compare(k.at, high.at) == 0) {
      return equalitySearch(engine, out, fd, k, filter);
    }
  }
  if (fd->tTree == 0) return dbIndexKind::none;
  dbIndexSearch s = searchFor(fd);
  switch (rel) {
    case 2:
    case 3:
      s.lowKey = k.at;
      s.lowKeyInclusive = rel == 3;
      break;
    case 4:
    case 5:
      s.highKey = k.at;
      s.highKeyInclusive = rel == 5;
      break;
    default:
      s.lowKey = k.at;
      s.highKey = high.at;
      s.lowKeyInclusive = s.highKeyInclusive = true;
      break;
  }
  return runSearch(engine, out, fd, s, false, filter);
}

bool pathHasInverse(const dbExprNode* path, int existsCount) {
  while (true) {
    switch (path->code) {
      case opDeref:
        path = path->operand[0];
        break;
      case opArrayElement: {
        const dbExprNode* index = path->operand[1];
        if (index->code != opIndexVar || static_cast<int>(index->extra) != existsCount - 1) return false;
        existsCount -= 1;
        path = path->operand[0];
        break;
      }
      case opFieldReference: {
        const dbFieldDescriptor* fd = path->ref.field;
        if (fd == nullptr) return false;
        if (!(fd->attr & dbFieldDescriptor::ComponentOfArray) && fd->inverseRef == nullptr) return false;
        path = path->ref.base;
        break;
      }
      case opFieldArray:
        if (path->ref.field->inverseRef == nullptr) return false;
        path = path->ref.base;
        break;
      case opOwnReference:
      case opOwnArray:
        return path->ref.field->inverseRef != nullptr;
      default:
        return false;
    }
  }
}

namespace {

thread_local uint64_t expansionSteps = 0;

// The reference field a step of `path` goes through backwards, skipping the
// dereferences and array elements around it.
const dbExprNode* referenceStep(const dbExprNode* n) {
  while (n->code == opDeref || n->code == opArrayElement ||
         (n->code == opFieldReference && (n->ref.field->attr & dbFieldDescriptor::ComponentOfArray))) {
    n = n->operand[0];
  }
  return n;
}

bool isOwnStep(const dbExprNode* n) { return n->code == opOwnReference || n->code == opOwnArray; }

// Calls visit(e) for every record the inverse field of `id` names; false
// from visit stops.
template <class Visit>
bool forEachInverse(dbEngine& engine, const dbFieldDescriptor* inverse, oid_t id, Visit&& visit) {
  if (inverse->type == dbField::tpArray) {
    // The record and its array are checked once: a select only reads, so
    // neither moves nor changes while the elements are visited.
    const char* record = engine.recordAddress(id);
    const dbVarying v = referenceArray(engine, record, inverse);
    const char* elements = record + v.offs;
    const dbEngine& e = engine;
    constexpr uint32_t ahead = 16;  // every visit reads the element's index entry
    for (uint32_t i = 0; i < v.size; i++) {
      if (i + ahead < v.size) {
        e.prefetchIndexEntry(loadStored<oid_t>(elements + size_t{i + ahead} * sizeof(oid_t)));
      }
      if (!visit(loadStored<oid_t>(elements + size_t{i} * sizeof(oid_t)))) return false;
    }
    return true;
  }
  dbCheck(inverse->type == dbField::tpReference, "fd->type == dbField::tpReference");
  return visit(referenceAt(engine, id, inverse));
}

// The records of a level are scattered, each a cache miss of its own: the
// index entries and then the records a few places after k are asked for.
// Only entries are read here; the records are checked where they are read.
void prefetchAhead(const dbEngine& engine, const std::vector<oid_t>& ids, size_t k) {
  constexpr size_t entriesAhead = 16, recordsAhead = 8;
  const dbEngine& e = engine;
  if (k + entriesAhead < ids.size()) e.prefetchIndexEntry(ids[k + entriesAhead]);
  if (k + recordsAhead < ids.size()) e.prefetchRecord(ids[k + recordsAhead]);
}

// Ids seen, by open addressing in one array: a node allocated per id made
// the allocations most of a small expansion's cost.
class IdSet {
 public:
  bool insert(oid_t id) {
    if (id == 0) return !std::exchange(hasZero, true);  // 0 marks a free slot
    if ((count + 1) * 2 > slots.size()) grow();
    const size_t mask = slots.size() - 1;
    for (size_t i = (id * size_t{0x9E3779B1}) >> 7 & mask;; i = (i + 1) & mask) {
      if (slots[i] == id) return false;
      if (slots[i] == 0) {
        slots[i] = id;
        count += 1;
        return true;
      }
    }
  }

 private:
  void grow() {
    std::vector<oid_t> old = std::move(slots);
    slots.assign(old.empty() ? 64 : old.size() * 2, 0);
    count = 0;
    for (oid_t id : old) {
      if (id != 0) insert(id);
    }
  }
  std::vector<oid_t> slots;
  size_t count = 0;
  bool hasZero = false;
};

// Records kept once each, in the order they were first reached.
class IdLevel {
 public:
  bool add(oid_t id) {
    if (!seen.insert(id)) return false;
    ids.push_back(id);
    return true;
  }
  std::vector<oid_t> ids;

 private:
  IdSet seen;
};

}  // namespace

uint64_t inverseExpansionSteps() { return expansionSteps; }

bool followInverse(dbEngine& engine, const dbExprNode* path, const dbExprNode* filter, dbFoundIds& out, oid_t id) {
  const dbExprNode* n = referenceStep(path);
  const dbFieldDescriptor* inverse = n->ref.field->inverseRef;
  const bool own = isOwnStep(n);
  const dbTableDefinition* def = own && filter != nullptr ? tableDefinitionOf(engine, out.table) : nullptr;
  return forEachInverse(engine, inverse, id, [&](oid_t e) {
    expansionSteps += 1;
    if (!isLiveRecord(engine, e)) return true;
    if (!own) return followInverse(engine, n->ref.base, filter, out, e);
    if (filter != nullptr && !evaluateCondition(engine, filter, e, def, &out.asker)) return true;
    return out.add(e);
  });
}

namespace {

// Maps the found records back along `path` one reference at a time, each
// level's records kept once: nested EXISTS over inverse arrays otherwise
// reach the same records again and again (every contract of a product leads
// back to that product, whose contracts are then walked again), and the
// filter runs once per record of ours, not once per way of reaching it.
// False, with nothing added, when the walk grows past `budget` steps: the
// scan is then cheaper.
bool expandInverse(dbEngine& engine, const dbExprNode* path, const dbExprNode* filter, dbFoundIds& out,
                   const dbFoundIds& found, uint64_t budget) {
  IdLevel level;
  found.forEach([&](oid_t id) {
    level.add(id);
    return true;
  });
  uint64_t steps = 0;
  for (const dbExprNode* n = referenceStep(path);; n = referenceStep(n->ref.base)) {
    const dbFieldDescriptor* inverse = n->ref.field->inverseRef;
    IdLevel next;
    const std::vector<oid_t>& ids = level.ids;
    for (size_t k = 0; k < ids.size(); k++) {
      prefetchAhead(engine, ids, k);
      const bool within = forEachInverse(engine, inverse, ids[k], [&](oid_t e) {
        if (++steps > budget) return false;
        if (isLiveRecord(engine, e)) next.add(e);
        return true;
      });
      if (!within) {
        expansionSteps += steps;
        return false;
      }
    }
    level = std::move(next);
    if (isOwnStep(n)) break;
  }
  expansionSteps += steps;
  const dbTableDefinition* def = filter != nullptr ? tableDefinitionOf(engine, out.table) : nullptr;
  // The level holds each record once, and a visited set prepared here would
  // not know what the selection held before either: clearing one (a bit per
  // object id of the file) cost more than the rest of a small expansion.
  // An OR chain's select has prepared its own, which addToSelection keeps.
  for (oid_t e : level.ids) {
    if (filter != nullptr && !evaluateCondition(engine, filter, e, def, &out.asker)) continue;
    if (!out.add(e)) break;
  }
  return true;
}

}  // namespace

bool tryIndex(dbEngine& engine, dbFoundIds& out, const dbExprNode* term, const dbExprNode* andTerm,
              dbIndexAnswer& answer) {
  int existsCount = 0;
  while (term->code == opExists) {
    existsCount += 1;
    term = term->operand[0];
  }
  if (dbExprNode::nodeOperands[term->code] < 2) return false;
  const dbExprNode* load = term->operand[0];
  const bool own = isOwnLoad(load->code);
  if (!own && !isAddressLoad(load->code)) return false;
  dbFieldDescriptor* fd = load->ref.field;
  if (fd == nullptr || (fd->hashTable == 0 && fd->tTree == 0)) return false;

  if (own) {
    const dbIndexKind kind = searchIndex(engine, out, term, andTerm);
    if (kind == dbIndexKind::none) return false;
    answer = dbIndexAnswer{fd, fd, kind, dbIndexAnswer::own, dbIndexKind::none};
    return true;
  }

  const dbExprNode* path = load->ref.base;
  const dbExprNode* filter = andTerm != nullptr ? andTerm->operand[1] : nullptr;
  if (pathHasInverse(path, existsCount)) {
    dbFoundIds found(out.asker, fd->ownerTable);
    const dbIndexKind kind = searchIndex(engine, found, term, nullptr);
    if (kind == dbIndexKind::none) return false;
    // A scan evaluates every row of ours once: an expansion many times that
    // long is left to it.
    const uint64_t rows = tableDefinitionOf(engine, out.table)->nRows;
    if (!expandInverse(engine, path, filter, out, found, 16 * rows + 65536)) return false;
    answer = dbIndexAnswer{fd, fd, kind, dbIndexAnswer::inverse, dbIndexKind::none};
    return true;
  }

  if (path->code == opDeref && path->operand[0]->code == opOwnReference) {
    dbFieldDescriptor* ref = path->operand[0]->ref.field;
    if (ref->hashTable == 0 && ref->tTree == 0) return false;
    dbCheck(ref->type == dbField::tpReference, "refField->type == dbField::tpReference");
    // Collects the referenced records (of the searched field's table).
    dbFoundIds found(out.asker, fd->ownerTable);
    const dbIndexKind kind = searchIndex(engine, found, term, nullptr);
    if (kind == dbIndexKind::none) return false;
    const bool hash = ref->hashTable != 0;
    dbFoundIdsSink sink(engine, out, filter);
    found.forEach([&](oid_t target) {
      dbIndexSearch s = searchFor(ref);
      s.keyType = dbField::tpReference;
      s.keySize = sizeof(oid_t);
      s.lowKey = s.highKey = &target;
      s.lowKeyInclusive = s.highKeyInclusive = true;
      return hash ? hashSearch(engine, ref->hashTable, s, sink) : treeSearch(engine, ref->tTree, s, sink);
    });
    answer = dbIndexAnswer{ref, fd, kind, dbIndexAnswer::referenceField,
                           hash ? dbIndexKind::hash : dbIndexKind::tree};
    return true;
  }
  return false;
}

}  // namespace varnel
