// Runs arbitrary query texts with bound values through compilation and
// select on a small database; shared by the libFuzzer target and the
// deterministic robustness test.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace varnel::test {

// Input layout: 24 bytes of values (int64, double, int32, reference
// selector; shorter inputs leave them 0), one control byte (bits 0-2 the
// row limit; bits 5-7 all set: the owners, goods and deals linked by inverse
// references, bits 3-4 choosing the table 0, 1 or else 2; otherwise bit 4
// the indexed rows, else bit 3 the graph, else the items), then the query
// text. Selects on the indexed rows and on the linked tables are compared
// with the evaluator's answer row by row. In the text, the byte 0x01
// followed by a kind byte binds a parameter there (see the support source
// for the kinds). Returns an empty string, or a description of a broken
// invariant.
std::string runSelectInput(const uint8_t* data, size_t size);

}  // namespace varnel::test
