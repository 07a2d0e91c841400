// The few plain types an application shares with the engine.
#pragma once
#include <cstdint>

namespace varnel {

// A record's object id: what references store; 0 is the null reference.
using oid_t = uint32_t;

// A lock timeout that never runs out.
constexpr uint32_t dbWaitForever = 0xFFFFFFFF;

// Field type codes (dbFieldDescriptor::type); stored in table definitions,
// so part of the file format.
namespace dbField {
enum FieldType : int {
  tpLogical = 0,
  tpInteger1 = 1,
  tpInteger2 = 2,
  tpInteger4 = 3,
  tpInteger8 = 4,
  tpFloat4 = 5,
  tpReal8 = 6,
  tpString = 7,
  tpReference = 8,
  tpArray = 9,
  tpMethodLogical = 10,
  tpMethodInteger1 = 11,
  tpMethodInteger2 = 12,
  tpMethodInteger4 = 13,
  tpMethodInteger8 = 14,
  tpMethodFloat4 = 15,
  tpMethodReal8 = 16,
  tpMethodString = 17,
  tpMethodReference = 18,
  tpComposite = 19,
  tpBytes = 20,
  tpAbsent = 22,
};
}  // namespace dbField

}  // namespace varnel
