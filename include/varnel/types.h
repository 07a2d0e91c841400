// The few plain types an application shares with the engine.
#pragma once
#include <cstdint>

namespace varnel {

// A record's object id: what references store; 0 is the null reference.
using oid_t = uint32_t;

// A lock timeout that never runs out.
constexpr uint32_t dbWaitForever = 0xFFFFFFFF;

}  // namespace varnel
