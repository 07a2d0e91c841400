// Damage met while reading stored structures: reported through the error
// handler, then unwound to the call that entered the engine, which ends the
// transaction without its changes. Nothing outside the file is read first.
#include <cstdio>
#include <exception>

#include "storage/storage_failure.h"
#include "storage/sync_objects.h"
#include "storage/engine.h"

namespace varnel {

namespace {
const char* const tagNames[] = {"internal object", "bitmap page", "T-tree root", "T-tree node", "hash header", "hash item"};
}

void dbEngine::reportDamage(const std::string& what) const {
  std::string text = "database is damaged: " + what;
  reportError(ErrDatabaseDamaged, text.c_str(), 0);
  throw dbDatabaseDamaged{};
}

void dbEngine::recordDamaged(oid_t oid) const {
  char text[160];
  if (oid >= usedHandles) {
    std::snprintf(text, sizeof text, "record id %u is beyond the %u ids in use", oid, usedHandles);
  } else {
    std::snprintf(text, sizeof text, "id %u (index entry 0x%08x) is not a record within the file", oid,
                  currIndex[oid]);
  }
  reportDamage(text);
}

void dbEngine::objectDamaged(oid_t oid, uint32_t tag) const {
  char text[160];
  const char* name = tagNames[tag <= tagHashItem ? tag : 0];
  if (oid >= usedHandles) {
    std::snprintf(text, sizeof text, "%s id %u is beyond the %u ids in use", name, oid, usedHandles);
  } else {
    std::snprintf(text, sizeof text, "id %u (index entry 0x%08x) is not a %s within the file", oid, currIndex[oid],
                  name);
  }
  reportDamage(text);
}

void dbEngine::abandonTransaction() { endTransactionAfterFailure(threadSlot.get()); }

void dbEngine::reportFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const dbDatabaseDamaged&) {
    // reported where it was met
  } catch (const dbStorageFailure&) {
    // likewise
  } catch (const dbAssertionFailure& e) {
    reportError(ErrInternal, e.text.c_str());
  } catch (const std::exception& e) {
    reportError(ErrInternal, e.what());
  } catch (...) {
    reportError(ErrInternal, "unknown internal failure");
  }
}

void dbEngine::abandonTransactionQuietly() {
  try {
    abandonTransaction();
  } catch (...) {
    reportFailure(std::current_exception());
  }
}

}  // namespace varnel
