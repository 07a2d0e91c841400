// Tables of the committed state: definitions, rows, their indices, inverse
// references, and objects that no table or index holds.
#include <unordered_map>
#include <unordered_set>

#include "check_image.h"
#include "varnel/class.h"
#include "storage/table_definition.h"
#include "storage/file_layout.h"

namespace varnel::cli::checking {
namespace {

std::string fieldLabel(const CheckedTable& t, const StoredField& f) {
  return t.label + ", field \"" + printableName(f.name) + "\"";
}

// Accepts every type numbered at or below tpReference, plus tpBytes; only such fields are checked
// for indices.
bool indexable(uint32_t type) { return type <= dbField::tpReference || type == dbField::tpBytes; }

// Fields at a fixed place in the record: the columns and the components of
// structures among them, not what lies inside array elements.
void recordLevel(const std::vector<const StoredField*>& level, std::vector<const StoredField*>& out,
                 std::vector<const StoredField*>& inArrays) {
  // Every field at this level goes to `out`, and composites recurse. The field of an array goes to
  // `out`, but all its descendants go to `inArrays`.
  for (const StoredField* f : level) {
    out.push_back(f);
    if (f->type == dbField::tpComposite) recordLevel(f->children, out, inArrays);
    if (f->type == dbField::tpArray) {
      // An explicit stack gathers the array's descendants at any depth, including arrays nested
      // inside it.
      std::vector<const StoredField*> pending(f->children.begin(), f->children.end());
      while (!pending.empty()) {
        const StoredField* e = pending.back();
        pending.pop_back();
        inArrays.push_back(e);
        pending.insert(pending.end(), e->children.begin(), e->children.end());
      }
    }
  }
}

// The ids a reference field, or an array of references, holds in a record;
// false when the array does not lie inside the record.
bool referencesIn(const Image& im, oid_t id, const StoredField& f, std::vector<oid_t>& ids) {
  ids.clear();
  uint32_t size;
  const char* rec = im.record(id, size);
  if (rec == nullptr || f.offset > size || f.size > size - f.offset) return false;
  if (f.type == dbField::tpReference) {
    // A single reference is read as the word at the field's absolute offset in the file.
    ids.push_back(im.word(static_cast<uint64_t>(rec - im.base) + f.offset));
    return true;
  }
  // Only arrays whose first child is a reference reach this point, through referencedTable, so
  // `children` is not empty here.
  const StoredField& element = *f.children.front();
  uint32_t count, offs;
  std::memcpy(&count, rec + f.offset, 4);
  std::memcpy(&offs, rec + f.offset + 4, 4);
  // The element's reference must fit inside the element, and the whole array inside the record.
  // Count 3, element size 8 and offs 100 need a record of at least 124 bytes; the 64-bit products
  // cannot wrap.
  if (element.offset + 4ULL > element.size || offs > size ||
      uint64_t{count} * element.size > size - uint64_t{offs}) {
    return false;
  }
  for (uint32_t i = 0; i < count; i++) {
    oid_t ref;
    std::memcpy(&ref, rec + offs + uint64_t{i} * element.size + element.offset, 4);
    ids.push_back(ref);
  }
  return true;
}

// The table a reference field or array of references points into; "" for
// other fields.
std::string referencedTable(const StoredField& f) {
  if (f.type == dbField::tpReference) return f.refTable;
  if (f.type == dbField::tpArray && !f.children.empty() && f.children.front()->type == dbField::tpReference) {
    return f.children.front()->refTable;
  }
  return "";
}

class TableCheck {
 public:
  TableCheck(const Image& im, const Inspection& inspection, const StoredDatabase& schema, Report& report,
             Totals& totals)
      : im(im), inspection(inspection), schema(schema), report(report), totals(totals), claims(im.handles) {}

  // Order matters. Rows must be claimed before indices and inverses, which rely on `rowOf` and
  // `soundRow`. The unclaimed scan runs last, and only when every list and index could be fully
  // followed.
  void run() {
    claims.claimed[dbMetatableId] = 1;
    checkMetatable();
    collectTables();
    for (CheckedTable& t : tables) checkDefinition(t);
    for (CheckedTable& t : tables) claimRows(t);
    for (CheckedTable& t : tables) checkIndices(t);
    for (CheckedTable& t : tables) checkInverses(t);
    if (claims.complete) checkUnclaimed();
  }

 private:
  // The Metatable describes itself the same way in every file; only its row
  // count and row list change.
  void checkMetatable() {
    uint32_t size;
    const char* rec = im.record(dbMetatableId, size);
    uint32_t expected = metatableDefinitionSize();
    std::vector<char> builtIn(expected);
    writeMetatableDefinition(builtIn.data());
    // A missing record is reported as 0 bytes.
    if (rec == nullptr || size != expected) {
      report.problem("definition", "the Metatable's definition is " + num(rec != nullptr ? size : 0) +
                                       " bytes, the built-in one " + num(expected));
      return;
    }
    // Bytes in the ranges that `variable` accepts are skipped. At the first other byte that
    // differs, one problem is reported and the comparison stops.
    auto variable = [](uint32_t pos) { return pos < 12 || (pos >= 32 && pos < 36) || (pos >= 40 && pos < 48); };
    for (uint32_t pos = 0; pos < size; pos++) {
      if (!variable(pos) && rec[pos] != builtIn[pos]) {
        report.problem("definition", "the Metatable's definition differs from the built-in one at byte " + num(pos));
        return;
      }
    }
  }

  void collectTables() {
    std::unordered_map<oid_t, const TableSummary*> summaries;
    for (const TableSummary& s : inspection.tables) summaries[s.id] = &s;
    const auto& all = schema.tables();
    std::unordered_map<std::string, oid_t> names;
    for (size_t i = 0; i < all.size(); i++) {
      const StoredTable& def = *all[i];
      if (def.id != dbMetatableId) {
        // Definition records are claimed and given table position 0 in `rowOf`, so claimRows
        // reports any row list that holds a definition id as shared.
        claims.claimed[def.id] = 1;
        claims.rowOf[def.id] = 0;
        auto [it, fresh] = names.emplace(def.name, def.id);
        if (!fresh) {
          report.problem("definition", "table \"" + printableName(def.name) + "\" is defined twice (ids " +
                                           num(it->second) + " and " + num(def.id) + ")");
        }
      }
      CheckedTable t;
      t.def = &def;
      // `index` is the position in schema.tables(), which is what `rowOf` stores. It is not the
      // position in `tables`, which leaves the Metatable out.
      t.index = static_cast<int32_t>(i);
      t.label = "table \"" + printableName(def.name) + "\"";
      auto s = summaries.find(def.id);
      if (def.id == dbMetatableId) {
        continue;  // its rows are the definitions, read above
      } else if (s == summaries.end()) {
        // A table the inspection did not summarise is not checked at all, so its objects cannot
        // count as unreachable.
        claims.complete = false;
        continue;
      }
      t.rows = &s->second->rows;
      t.rowsComplete = s->second->rowsComplete;
      if (!t.rowsComplete) {
        claims.complete = false;
        report.note(t.label + ": its row list is damaged; its indices and inverse references are not checked");
      }
      tables.push_back(t);
    }
    // The inspection should summarise every table except the Metatable. A different count, or a
    // damaged Metatable row list, means claims may be missing.
    if (!inspection.metatable.rowsComplete || inspection.tables.size() + 1 != all.size()) claims.complete = false;
    totals.tables = tables.size();
  }

  void checkDefinition(const CheckedTable& t) {
    const StoredTable& def = *t.def;
    if (def.nColumns != def.columns.size()) {
      report.problem("definition", t.label + ": nColumns is " + num(def.nColumns) + " but it has " +
                                       num(def.columns.size()) + " top-level fields");
    }
    std::vector<const StoredField*> fields, inArrays;
    recordLevel(def.columns, fields, inArrays);
    for (const StoredField* f : inArrays) {
      if (f->hashTable != 0 || f->tTree != 0) {
        report.problem("definition", fieldLabel(t, *f) + ": a field inside an array element names an index");
      }
    }
    for (const StoredField* f : fields) {
      if ((f->hashTable != 0 || f->tTree != 0) && !indexable(f->type)) {
        report.problem("definition", fieldLabel(t, *f) + ": a field of type " + typeName(f->type) + " names an index");
      }
    }
  }

  void claimRows(CheckedTable& t) {
    std::string values, why;
    // `rows` is set for every entry in `tables`, since tables without a summary are never pushed.
    for (oid_t id : *t.rows) {
      totals.rows++;
      int32_t other = claims.rowOf[id];
      // A value of 0 or more means another row list, or a definition, already took this id; the
      // first taker keeps it.
      if (other >= 0) {
        report.problem("row list", "id " + num(id) + " is in the row list of " + t.label + " and of table \"" +
                                       printableName(schema.tables()[other]->name) + "\"");
        continue;
      }
      claims.rowOf[id] = t.index;
      claims.claimed[id] = 1;
      if (schema.decodeRow(*t.def, id, values, why)) {
        claims.soundRow[id] = 1;
      } else {
        report.problem("row", t.label + ": row " + why);
      }
    }
  }

  void checkIndices(const CheckedTable& t) {
    std::vector<const StoredField*> fields, inArrays;
    recordLevel(t.def->columns, fields, inArrays);
    for (const StoredField* f : fields) {
      if (!indexable(f->type)) continue;
      if (f->hashTable != 0) {
        totals.hashIndices++;
        // Indices are counted even when the row list is damaged, but they are followed only when
        // it is complete.
        if (t.rowsComplete) checkHashIndex(im, claims, report, t, *f);
      }
      if (f->tTree != 0) {
        totals.trees++;
        if (t.rowsComplete) checkTree(im, claims, report, t, *f);
      }
    }
  }

  // Linear search; with duplicate names, the first definition wins.
  const CheckedTable* tableNamed(const std::string& name) const {
    for (const CheckedTable& t : tables) {
      if (t.def->name == name) return &t;
    }
    return nullptr;
  }

  // A reference from A to B in a field with an inverse must be answered by B
  // referring back to A in the inverse field; checking every field with an
  // inverse covers both directions, since the inverse names it back.
  void checkInverses(const CheckedTable& t) {
    std::vector<const StoredField*> fields, inArrays;
    recordLevel(t.def->columns, fields, inArrays);
    for (const StoredField* f : fields) {
      if (f->inverse.empty()) continue;
      std::string label = fieldLabel(t, *f);
      std::string target = referencedTable(*f);
      if (target.empty()) {
        report.problem("inverse", label + ": names the inverse \"" + printableName(f->inverse) +
                                      "\" but is not a reference or an array of references");
        continue;
      }
      const CheckedTable* u = tableNamed(target);
      if (u == nullptr) {
        report.problem("inverse", label + ": refers to table \"" + printableName(target) + "\", which does not exist");
        continue;
      }
      const StoredField* inv = nullptr;
      // Only top-level columns are searched, and with duplicate names the last match wins.
      for (const StoredField* c : u->def->columns) {
        if (c->name == f->inverse) inv = c;
      }
      // A component of a structure is named back by its own name.
      std::string ownName = f->name.substr(f->name.rfind('.') + 1);
      if (inv == nullptr || (inv->inverse != f->name && inv->inverse != ownName) ||
          referencedTable(*inv) != t.def->name) {
        report.problem("inverse", label + ": its inverse field \"" + printableName(f->inverse) + "\" of " + u->label +
                                      (inv == nullptr ? " does not exist" : " does not name it back"));
        continue;
      }
      if (!t.rowsComplete || !u->rowsComplete) continue;
      checkInversePairs(t, *f, *u, *inv);
    }
  }

  void checkInversePairs(const CheckedTable& t, const StoredField& f, const CheckedTable& u, const StoredField& inv) {
    // Pairs (A, B) such that B's inverse field refers to A.
    std::unordered_set<uint64_t> answered;
    std::vector<oid_t> ids;
    for (oid_t b : *u.rows) {
      // Rows that did not decode, rows listed for another table first, and arrays outside their
      // record add no pairs.
      if (!claims.soundRow[b] || claims.rowOf[b] != u.index || !referencesIn(im, b, inv, ids)) continue;
      for (oid_t a : ids) answered.insert(uint64_t{a} << 32 | b);
    }
    std::string label = fieldLabel(t, f);
    for (oid_t a : *t.rows) {
      if (!claims.soundRow[a] || claims.rowOf[a] != t.index || !referencesIn(im, a, f, ids)) continue;
      for (oid_t b : ids) {
        // A record referring to itself has no inverse entry.
        if (b == 0 || b == a) continue;
        // The handle-count test comes first, so `rowOf` is indexed only with ids below it.
        if (b >= im.handles || claims.rowOf[b] != u.index) {
          report.problem("inverse", label + ": row " + num(a) + " refers to id " + num(b) + ", which is not a row of " +
                                        u.label);
        } else if (claims.soundRow[b] && answered.count(uint64_t{a} << 32 | b) == 0) {
          report.problem("inverse", label + ": row " + num(a) + " refers to row " + num(b) + ", but field \"" +
                                        printableName(inv.name) + "\" of row " + num(b) + " does not refer back");
        }
      }
    }
  }

  // Once every list and index has been followed, each live object must have
  // been reached: what was not is lost space and a lost id.
  void checkUnclaimed() {
    static const char* const kinds[] = {"a record", "a page", "a T-tree root", "a T-tree node", "a hash index header",
                                        "a hash item"};
    for (oid_t id = 1; id < im.handles; id++) {
      uint64_t pos, size;
      if (claims.claimed[id] || !im.extent(id, pos, size)) continue;
      // `kinds` is indexed by the tag bits. Tag 0 is a record, which no table held; any other tag
      // is an index object, which no index held.
      uint32_t tag = im.entry(id) & dbInternalObjectMarker;
      if (tag == tagPage && id < dbFirstRecordId) continue;  // a bitmap page
      const char* owner = tag == 0 ? "no table" : "no index";
      report.problem("unreachable", "id " + num(id) + " (" + kinds[tag] + ", " + num(size) + " bytes at offset " +
                                        num(pos) + ") belongs to " + owner);
    }
  }

  const Image& im;
  const Inspection& inspection;
  const StoredDatabase& schema;
  Report& report;
  Totals& totals;
  Claims claims;
  std::vector<CheckedTable> tables;
};

}  // namespace

void checkTables(const Image& image, const Inspection& inspection, const StoredDatabase& schema, Report& report,
                 Totals& totals) {
  TableCheck(image, inspection, schema, report, totals).run();
}

}  // namespace varnel::cli::checking
