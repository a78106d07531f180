// The count cells of a node: a sequence of long, read and written like a
// std::vector<long>, that keeps up to INLINE_CELLS cells inside the node
// itself (3 statuses by 4 levels, the usual matrix) and only a longer
// sequence on the heap. Counting an alarm up a chain of nodes then reads
// each node's cells where the node lies, not from a block of their own.
//
// It converts to std::vector<long> and compares with one; a vector is
// assigned to it (a conversion the other way is explicit, so that a choice
// between the two types always ends at the vector).
//
// Thread safety: none; the node's owner guards it.
#ifndef RTSTAT_MODEL_COUNTCELLS_H
#define RTSTAT_MODEL_COUNTCELLS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quilmfm {

class CountCells {
 public:
  static constexpr size_t INLINE_CELLS = 12;

  using value_type = long;
  using size_type = size_t;
  using iterator = long*;
  using const_iterator = const long*;
  using reference = long&;
  using const_reference = const long&;

  CountCells() = default;
  CountCells(size_t n, long value) { assign(n, value); }
  explicit CountCells(const std::vector<long>& cells) { *this = cells; }
  CountCells(const CountCells& other) { copyFrom(other.data(), other.m_size); }
  CountCells(CountCells&& other) noexcept { take(other); }
  CountCells& operator=(const CountCells& other) {
    if (this != &other) {
      copyFrom(other.data(), other.m_size);
    }
    return *this;
  }
  CountCells& operator=(CountCells&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  CountCells& operator=(const std::vector<long>& cells) {
    copyFrom(cells.data(), cells.size());
    return *this;
  }
  ~CountCells() { release(); }

  operator std::vector<long>() const { return std::vector<long>(begin(), end()); }

  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  long* data() { return onHeap() ? m_cells.heap : m_cells.inline_; }
  const long* data() const { return onHeap() ? m_cells.heap : m_cells.inline_; }
  long& operator[](size_t i) { return data()[i]; }
  const long& operator[](size_t i) const { return data()[i]; }
  long* begin() { return data(); }
  long* end() { return data() + m_size; }
  const long* begin() const { return data(); }
  const long* end() const { return data() + m_size; }

  // n cells of value.
  void assign(size_t n, long value) {
    reserveExactly(n);
    std::fill(data(), data() + n, value);
  }
  // Keeps the first n cells (as many as there are); new ones are value.
  void resize(size_t n, long value = 0) {
    if (n == m_size) {
      return;
    }
    CountCells grown;
    grown.reserveExactly(n);
    const size_t kept = std::min(n, size());
    std::copy(data(), data() + kept, grown.data());
    std::fill(grown.data() + kept, grown.data() + n, value);
    *this = std::move(grown);
  }
  void clear() { reserveExactly(0); }

  friend bool operator==(const CountCells& a, const CountCells& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator!=(const CountCells& a, const CountCells& b) { return !(a == b); }
  friend bool operator==(const CountCells& a, const std::vector<long>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const std::vector<long>& a, const CountCells& b) { return b == a; }
  friend bool operator!=(const CountCells& a, const std::vector<long>& b) { return !(a == b); }
  friend bool operator!=(const std::vector<long>& a, const CountCells& b) { return !(b == a); }

 private:
  bool onHeap() const { return m_size > INLINE_CELLS; }

  // Room for exactly n cells, their values unset.
  void reserveExactly(size_t n) {
    if (n == m_size) {
      return;
    }
    release();
    if (n > INLINE_CELLS) {
      m_cells.heap = new long[n];
    }
    m_size = static_cast<uint32_t>(n);
  }
  void copyFrom(const long* cells, size_t n) {
    if (cells == data()) {
      return;  // itself
    }
    reserveExactly(n);
    std::copy(cells, cells + n, data());
  }
  void take(CountCells& other) noexcept {
    m_size = other.m_size;
    if (other.onHeap()) {
      m_cells.heap = other.m_cells.heap;
    } else {
      std::copy(other.m_cells.inline_, other.m_cells.inline_ + other.m_size, m_cells.inline_);
    }
    other.m_size = 0;
  }
  void release() {
    if (onHeap()) {
      delete[] m_cells.heap;
    }
    m_size = 0;
  }

  union Cells {
    long inline_[INLINE_CELLS];
    long* heap;
  } m_cells;
  uint32_t m_size = 0;
};

}  // namespace quilmfm

#endif
