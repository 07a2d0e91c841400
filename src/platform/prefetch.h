// Asking the processor early for a cache line.
#pragma once

namespace varnel {

// Starts loading the cache line at `address` (never faults, whatever the
// address). Written as an instruction on x86: GCC 12 drops a built-in
// prefetch whose address is computed under a range check, leaving nothing.
inline void prefetchLine(const void* address) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#else
  __builtin_prefetch(address);
#endif
}

}  // namespace varnel
