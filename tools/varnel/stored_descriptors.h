// Table and field descriptors made from a file's stored table definitions,
// so that the engine's compiler and select can run queries on a database
// whose application classes the tool does not have.
//
// Every stored table gets a descriptor, so references and inverse paths
// resolve; the ones whose definitions the engine will find identical join
// the program-wide chain bound to one database, and opening that database
// binds them without rewriting anything. A table that cannot be described
// faithfully (a layout the descriptors would not reproduce, a one-sided
// inverse reference...) gets an empty, unbound stand-in and a reason.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stored_schema.h"
#include "varnel/class.h"

namespace varnel::cli {

class StoredDescriptors {
 public:
  StoredDescriptors() = default;
  // The database must be closed first: it unlinks what it bound.
  ~StoredDescriptors();
  StoredDescriptors(const StoredDescriptors&) = delete;
  StoredDescriptors& operator=(const StoredDescriptors&) = delete;

  // Describes every table of `stored` except the Metatable; the usable ones
  // are bound to `db` (which must not be open yet).
  void build(const StoredDatabase& stored, dbDatabase* db);

  // The bound descriptor of a table, or null; `why` then says why (an
  // unknown name leaves it empty).
  dbTableDescriptor* find(const std::string& name, std::string& why) const;

 private:
  struct Entry {
    dbTableDescriptor* descriptor = nullptr;  // placement-constructed in `storage`
    void* storage = nullptr;
    bool bound = false;
    bool constructed = false;
    std::string why;
  };
  dbTableDescriptor* placeholderFor(const std::string& name);

  std::map<std::string, Entry> tables;
  // Empty stand-ins for names that references give but no table has.
  std::map<std::string, std::unique_ptr<dbTableDescriptor>> unknownTargets;
};

}  // namespace varnel::cli
