// A reading cursor whose seek stays cheap anywhere in a large table, and
// from one row to the next of a large selection.
//
// In table order the cursor walks the table's row list one record at a
// time from where it stands, so painting the end of a long list right after
// its top would walk the whole table. This cursor starts each walk from the
// nearest known place instead: where it stands, the first or the last row,
// or a row it passed earlier (every `stride`-th position met on a walk is
// remembered). What it remembers is dropped whenever the cursor is reset,
// which the engine does at every select and at the end of every
// transaction, so it never outlives the selection it describes.
#pragma once
#include <cstdint>
#include <vector>

#include "varnel/cursor.h"

template <class T>
class seekableCursor : public varnel::varnelCursor<T> {
  using base = varnel::varnelCursor<T>;

 public:
  static constexpr uint32_t stride = 256;

  using base::base;

  void reset() override {
    marks.clear();
    base::reset();
  }

  // As varnelCursor::seek: the record at `pos` fetched, or null.
  T* seek(uint32_t pos) {
    if (!this->isWholeTable()) return seekInSelection(pos);
    if (pos >= this->rowCount()) return nullptr;
    startNear(pos);
    while (this->getPosition() < pos) {
      if (!varnel::varnelAnyCursor::next()) return nullptr;
      remember();
    }
    while (this->getPosition() > pos) {
      if (!varnel::varnelAnyCursor::prev()) return nullptr;
      remember();
    }
    return base::seek(pos);
  }

  // Positions remembered so far (for tests and benchmarks).
  size_t rememberedCount() const {
    size_t n = 0;
    for (varnel::oid_t id : marks) n += id != 0;
    return n;
  }

 private:
  static uint32_t distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

  // The engine finds a selected row by walking the selection's segments
  // from its head, one cache miss each; a row near the current one (the
  // next row of a list read in order) is a few steps within a segment.
  T* seekInSelection(uint32_t pos) {
    if (this->getOid() == 0 || distance(this->getPosition(), pos) > stride) return base::seek(pos);
    if (pos >= this->rowCount()) return nullptr;
    while (this->getPosition() < pos) {
      if (!varnel::varnelAnyCursor::next()) return nullptr;
    }
    while (this->getPosition() > pos) {
      if (!varnel::varnelAnyCursor::prev()) return nullptr;
    }
    if (this->getAutoFetch()) this->fetch();
    return this->get();
  }

  void remember() {
    const uint32_t position = this->getPosition();
    if (position % stride != 0) return;
    const size_t slot = position / stride;
    if (slot >= marks.size()) marks.resize(slot + 1, 0);
    marks[slot] = this->getOid();
  }

  // Only called in whole-table mode, where the jump is always taken.
  void jump(uint32_t pos, varnel::oid_t id) {
    if (this->jumpTo(id)) this->setPosition(pos);
  }

  void startNear(uint32_t pos) {
    uint32_t best = this->getOid() != 0 ? distance(this->getPosition(), pos) : UINT32_MAX;
    if (pos < best) {
      best = pos;
      jump(0, this->getTableFirstId());
    }
    const uint32_t last = this->rowCount() - 1;
    if (last - pos < best) {
      best = last - pos;
      jump(last, this->getTableLastId());
    }
    // The remembered rows on either side of pos.
    const size_t below = pos / stride;
    for (size_t slot : {below, below + 1}) {
      if (slot < marks.size() && marks[slot] != 0) {
        const uint32_t at = static_cast<uint32_t>(slot * stride);
        if (distance(at, pos) < best) {
          best = distance(at, pos);
          jump(at, marks[slot]);
        }
      }
    }
  }

  std::vector<varnel::oid_t> marks;  // marks[k]: the id at position k * stride, 0 when not met yet
};
