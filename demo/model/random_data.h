// Random buyers, products and contracts for the demo, made from four small
// word tables and a per-thread pseudo-random source. Every generator draws
// in a fixed order, so a thread that starts from the initial state (as the
// bulk-insertion thread does) produces the same data in every run.
#pragma once
#include <cstdint>

#include "model/schema.h"
#include "varnel/cursor.h"

struct demoWordTable {
  const char* const* words;
  uint32_t length;
};

extern const demoWordTable colorWords;     // 12 words
extern const demoWordTable materialWords;  // 8 words
extern const demoWordTable garmentWords;   // 24 words
extern const demoWordTable placeWords;     // 32 words

// 0..2147483647. The state belongs to the calling thread and starts at 1.
int32_t random31();
void seedRandom31(uint32_t seed);

// table.words[random31() mod length]; the first word of an empty table.
const char* pickWord(const demoWordTable& table);

// Texts the demo composes and stores: 83 characters and the terminator.
using demoTextBuffer = char[84];
// A password as stored: a salted one-way hash in crypt(3) form.
using demoPasswordBuffer = char[128];

// Hashes a clear-text password with a fresh salt from the system's random
// source (never random31, so the generators' draws are not disturbed).
void hashPassword(const char* clear, demoPasswordBuffer& hash);
// Whether `clear` is the password `hash` was made from.
bool passwordMatches(const char* clear, const char* hash);

// The buyer's texts point into the caller's buffers.
rBuyer makeRandomBuyer(demoTextBuffer& name, demoTextBuffer& email, demoPasswordBuffer& password);
// The name points into the caller's buffer, material and colour into the
// word tables.
rProduct makeRandomProduct(demoTextBuffer& name);
// Moves both cursors (wrapping around at the end of their tables) and
// takes the contract number from `nextContractId`, which it increments.
rContract makeRandomContract(varnel::varnelCursor<rBuyer>& buyers, varnel::varnelCursor<rProduct>& products,
                             int32_t& nextContractId);

// The number the next contract of a batch gets: 1 for an empty table, else
// one more than the number of the table's last row. Selects all rows.
int32_t firstContractIdOfBatch(varnel::varnelCursor<rContract>& contracts);
