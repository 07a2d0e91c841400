// Hands the index operations to the schema binding, which creates, fills
// and drops indices when the described classes change their index flags.
#include "schema/index_hooks.h"
#include "index/index.h"

namespace varnel {

namespace {

constexpr dbIndexHooks hooks = {createHashIndex, hashInsert, hashDrop, createTree, treeInsertLater, treeDrop};

}  // namespace

bool registerIndexHooks() {
  useIndexHooks(&hooks);
  return true;
}

}  // namespace varnel
