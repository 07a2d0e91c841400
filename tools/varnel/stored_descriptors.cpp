/*
 * Rebuilds the engine's table and field descriptors from the stored definitions alone. build()
 * first reserves raw storage for each table, so that references can point at descriptors not yet
 * constructed. It then checks each table's structure and layout against what the engine would
 * compute, and repeatedly unbinds tables whose inverse partners fail until a pass changes nothing.
 * Last, it constructs every descriptor in place, attached to the database only when its table
 * passed. find() hands out a bound descriptor or the reason the table is not queryable. Fields
 * reach each descriptor through the global pendingFields, which must be set immediately before its
 * constructor runs.
 */
#include "stored_descriptors.h"

#include <cstring>
#include <functional>
#include <new>
#include <set>

#include "inspect.h"
#include "storage/file_layout.h"

namespace varnel::cli {
namespace {

// Descriptor names are interned without copying: they must live as long as
// the program's symbol table does.
const char* lastingName(const std::string& text) {
  // The set is heap-allocated and never freed, so the pointers stay valid until exit, even during
  // static destruction. Set nodes do not move, and equal text returns the same pointer.
  static auto* names = new std::set<std::string>();
  return names->insert(text).first->c_str();
}

// dbTableDescriptor asks a routine without arguments for its fields.
dbFieldDescriptor* pendingFields = nullptr;
// Clears the global, so a descriptor built later without setting it receives no fields instead of
// another table's ring.
dbFieldDescriptor* takePendingFields() {
  dbFieldDescriptor* fields = pendingFields;
  pendingFields = nullptr;
  return fields;
}

// A descriptor with a clone source stays out of the program-wide chain, so
// no database ever binds it.
char outsideChainMarker;
dbTableDescriptor* const outsideChain = reinterpret_cast<dbTableDescriptor*>(&outsideChainMarker);

using TableLookup = std::function<dbTableDescriptor*(const std::string&)>;

// Types numbered at or below tpReal8 count as scalars.
bool isScalar(uint32_t type) { return type <= dbField::tpReal8; }

// The part of a stored path name below its parent.
std::string localName(const StoredField& f, const StoredField* parent) {
  if (parent == nullptr) return f.name;
  if (parent->type == dbField::tpArray) return "[]";
  return f.name.substr(parent->name.size() + 1);
}

dbFieldDescriptor* makeField(const StoredField& f, const StoredField* parent, bool withInverse,
                             const TableLookup& lookup);

// The first descriptor is the ring's head and the rest are appended to it. No fields gives
// nullptr.
dbFieldDescriptor* makeRing(const std::vector<const StoredField*>& fields, const StoredField* parent,
                            bool withInverse, const TableLookup& lookup) {
  dbFieldDescriptor* first = nullptr;
  for (const StoredField* f : fields) {
    dbFieldDescriptor* fd = makeField(*f, parent, withInverse, lookup);
    if (first == nullptr) {
      first = fd;
    } else {
      first->appendToRing(fd);
    }
  }
  return first;
}

// Sizes given here are the stored ones; the descriptors recompute the
// record layout from types and order alone, which is what makes the result
// comparable with the stored offsets.
dbFieldDescriptor* makeField(const StoredField& f, const StoredField* parent, bool withInverse,
                             const TableLookup& lookup) {
  const char* name = lastingName(localName(f, parent));
  const char* inverse = withInverse && !f.inverse.empty() ? lastingName(f.inverse) : nullptr;
  dbFieldDescriptor* fd = nullptr;
  if (isScalar(f.type)) {
    fd = new dbFieldDescriptor(name, 0, f.size, 0, inverse);
    dbDescription::asScalar(fd, static_cast<int>(f.type));
  } else if (f.type == dbField::tpString) {
    // Strings, references and arrays take the sizes of their C++ types rather than the stored
    // sizes.
    fd = new dbFieldDescriptor(name, 0, sizeof(const char*), 0, inverse);
    dbDescription::asString(fd);
  } else if (f.type == dbField::tpReference) {
    fd = new dbFieldDescriptor(name, 0, sizeof(oid_t), 0, inverse);
    // Without a lookup, as in the layout probe, the reference target is left null.
    dbDescription::asReference(fd, lookup ? lookup(f.refTable) : nullptr);
  } else if (f.type == dbField::tpArray) {
    fd = new dbFieldDescriptor(name, 0, sizeof(dbAnyArray), 0, inverse);
    // The element is built with f as its parent, so it is named "[]", and it never carries an
    // inverse.
    dbDescription::asArray(fd, nullptr, makeField(*f.children.front(), &f, false, lookup));
  } else if (f.type == dbField::tpComposite) {
    fd = new dbFieldDescriptor(name, 0, f.size, 0, inverse);
    dbDescription::asComposite(fd, makeRing(f.children, &f, withInverse, lookup));
  } else {
    fd = new dbFieldDescriptor(name, 0, f.size, 0, inverse);
    dbDescription::asBytes(fd);
  }
  return fd;
}

// What keeps a table from being described faithfully, apart from its
// inverse partners; empty when nothing does.
std::string structuralProblem(const StoredTable& t) {
  std::string problem;
  std::function<void(const StoredField&, bool, int)> visit = [&](const StoredField& f, bool inArray, int depth) {
    if (!problem.empty()) return;
    std::string field = "field \"" + printableName(f.name) + "\"";
    if (f.type == dbField::tpComposite && f.children.empty()) {
      problem = field + " is a structure without components";
      return;
    }
    if (!f.inverse.empty()) {
      bool references = f.type == dbField::tpReference ||
                        (f.type == dbField::tpArray && f.children.front()->type == dbField::tpReference);
      if (inArray || depth > 0 || !references) {
        problem = field + " has an inverse reference but is not a top-level reference or array of references";
        return;
      }
    }
    for (const StoredField* c : f.children) visit(*c, inArray || f.type == dbField::tpArray, depth + 1);
  };
  for (const StoredField* c : t.columns) visit(*c, false, 0);
  return problem;
}

// Builds the descriptors the engine would, from the stored entries alone,
// and compares its record layout with the stored one.
std::string layoutProblem(const StoredTable& t) {
  // The probe gets no inverses and no reference targets, because only offsets, types and sizes are
  // compared here.
  pendingFields = makeRing(t.columns, nullptr, false, nullptr);
  // The probe has no database and is kept outside the chain, so it is never bound, and it is
  // deleted below.
  auto* probe = new dbTableDescriptor(lastingName(t.name), nullptr, 0, &takePendingFields, outsideChain);
  std::string problem;
  size_t i = 0;
  // The fields are compared in order and the comparison stops at the first mismatch. The totals
  // below catch a side having extra fields.
  for (dbFieldDescriptor* fd = probe->fieldChain; fd != nullptr && i < t.fields.size() && problem.empty();
       fd = fd->nextInTable, i++) {
    const StoredField& f = *t.fields[i];
    if (f.name != fd->pathName || f.offset != fd->recordOffset || f.type != static_cast<uint32_t>(fd->type)) {
      problem = "field \"" + printableName(f.name) + "\" lies at offset " + std::to_string(f.offset) + ", " +
                std::to_string(fd->recordOffset) + " expected";
    }
  }
  if (problem.empty() &&
      (probe->fixedSize != t.fixedSize || probe->nFields != t.fields.size() || probe->nColumns != t.nColumns)) {
    problem = "its stored layout is not one the engine makes (fixed part of " + std::to_string(t.fixedSize) +
              " bytes, " + std::to_string(probe->fixedSize) + " expected)";
  }
  delete probe;
  return problem;
}

// Searches top-level columns only and returns the first one with that name.
const StoredField* column(const StoredTable& t, const std::string& name) {
  for (const StoredField* c : t.columns) {
    if (c->name == name) return c;
  }
  return nullptr;
}

const std::string& referencedTable(const StoredField& f) {
  return f.type == dbField::tpArray ? f.children.front()->refTable : f.refTable;
}

}  // namespace

// Storage is raw memory, so the destructor runs only where a descriptor was actually constructed
// in it, and the memory is freed in either case.
StoredDescriptors::~StoredDescriptors() {
  for (auto& [name, e] : tables) {
    if (e.constructed) e.descriptor->~dbTableDescriptor();
    ::operator delete(e.storage);
  }
}

// One empty, unbound descriptor is kept per unknown table name and reused on later calls. Clearing
// pendingFields gives it no fields.
dbTableDescriptor* StoredDescriptors::placeholderFor(const std::string& name) {
  std::unique_ptr<dbTableDescriptor>& d = unknownTargets[name];
  if (d == nullptr) {
    pendingFields = nullptr;
    d.reset(new dbTableDescriptor(lastingName(name), nullptr, 0, &takePendingFields, outsideChain));
  }
  return d.get();
}

void StoredDescriptors::build(const StoredDatabase& stored, dbDatabase* db) {
  std::map<std::string, const StoredTable*> byName;
  for (const auto& t : stored.tables()) {
    // The metatable is skipped, and of several tables sharing a name only the first is described.
    if (t->id == dbMetatableId || byName.count(t->name) != 0) continue;
    byName[t->name] = t.get();
    Entry& e = tables[t->name];
    // Storage is reserved before anything is constructed, so the lookup below can hand out the
    // addresses of descriptors still to be built.
    e.storage = ::operator new(sizeof(dbTableDescriptor));
    e.descriptor = static_cast<dbTableDescriptor*>(e.storage);
    e.why = structuralProblem(*t);
    if (e.why.empty()) e.why = layoutProblem(*t);
    e.bound = e.why.empty();
  }

  // An inverse reference is bound only with its partner: the engine insists
  // that each side names the other.
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& [name, e] : tables) {
      if (!e.bound) continue;
      const StoredTable& t = *byName[name];
      for (const StoredField* f : t.columns) {
        if (f->inverse.empty()) continue;
        std::string target = referencedTable(*f);
        auto partner = tables.find(target);
        const StoredField* back = partner != tables.end() ? column(*byName[target], f->inverse) : nullptr;
        std::string problem;
        if (back == nullptr) {
          problem = "its field \"" + printableName(f->name) + "\" names the inverse \"" + printableName(target) + "." +
                    printableName(f->inverse) + "\", which does not exist";
        } else if (back->inverse != f->name) {
          problem = "its field \"" + printableName(f->name) + "\" and \"" + printableName(target) + "." +
                    printableName(f->inverse) + "\" do not name each other as inverses";
        } else if (!partner->second.bound) {
          problem = "its inverse partner \"" + printableName(target) + "\" cannot be queried";
        }
        if (!problem.empty()) {
          e.bound = false;
          e.why = problem;
          changed = true;
          // One problem is enough to unbind the table, so its remaining columns are not checked.
          break;
        }
      }
    }
  }

  // Names with no stored table resolve to a placeholder, so every reference gets a descriptor to
  // point at.
  TableLookup lookup = [&](const std::string& name) -> dbTableDescriptor* {
    auto it = tables.find(name);
    return it != tables.end() ? it->second.descriptor : placeholderFor(name);
  };
  for (auto& [name, e] : tables) {
    const StoredTable& t = *byName[name];
    // Unbound tables are still constructed, with no fields, no database and outside the chain.
    // This lets references from bound tables point at a live object and lets the destructor treat
    // every entry alike.
    pendingFields = e.bound ? makeRing(t.columns, nullptr, true, lookup) : nullptr;
    new (e.storage) dbTableDescriptor(lastingName(name), e.bound ? db : nullptr, 0, &takePendingFields,
                                      e.bound ? nullptr : outsideChain);
    e.constructed = true;
  }
}

// An unknown name gives nullptr with an empty why. A table that failed the checks gives nullptr
// with its recorded reason.
dbTableDescriptor* StoredDescriptors::find(const std::string& name, std::string& why) const {
  why.clear();
  auto it = tables.find(name);
  if (it == tables.end()) return nullptr;
  if (!it->second.bound) {
    why = it->second.why;
    return nullptr;
  }
  return it->second.descriptor;
}

}  // namespace varnel::cli
