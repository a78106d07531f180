// An index from list id to a small value, kept in one array: open addressing
// with linear probing. A lookup reads the slot the id hashes to and, as a
// rule, the few that follow it in the same or the next cache line; nothing is
// allocated per entry. It reads like the subset of std::unordered_map that
// the alarm status map uses: find, end, emplace, erase, clear, reserve and
// size, with iterators that are pointers to slots (->first, ->second).
//
// An insertion may move every entry (when the array grows), an erasure may
// move entries that follow the erased one (they shift back into its place):
// an iterator is valid until the next emplace or erase. At most 3/4 of the
// slots are in use; the array grows by half when an insertion would pass
// that. Value must be default-constructible and copyable.
//
// Thread safety: none; the owner's lock guards it.
#ifndef RTSTAT_PROCESS_LISTIDINDEX_H
#define RTSTAT_PROCESS_LISTIDINDEX_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace quilmfm {

template <class Value>
class ListIdIndex {
 public:
  struct Slot {
    long first = EMPTY;
    Value second{};
  };
  using iterator = Slot*;

  ListIdIndex() = default;
  ListIdIndex(const ListIdIndex&) = delete;
  ListIdIndex& operator=(const ListIdIndex&) = delete;

  size_t size() const { return m_size; }
  iterator end() const { return nullptr; }

  iterator find(long key) { return const_cast<iterator>(std::as_const(*this).find(key)); }
  const Slot* find(long key) const {
    if (key == EMPTY) {
      return m_emptyKeyUsed ? &m_emptyKeySlot : nullptr;
    }
    if (m_capacity == 0) {
      return nullptr;
    }
    for (size_t i = home(key);; i = next(i)) {
      const Slot& slot = m_slots[i];
      if (slot.first == key) {
        return &slot;
      }
      if (slot.first == EMPTY) {
        return nullptr;
      }
    }
  }

  // Asks the memory for the slot where a lookup of key starts.
  void prefetch(long key) const {
    if (m_capacity != 0 && key != EMPTY) {
      __builtin_prefetch(&m_slots[home(key)]);
    }
  }

  // Inserts (key, Value(args...)) unless key is in the index; the entry of
  // key, and whether it was inserted.
  template <class... Args>
  std::pair<iterator, bool> emplace(long key, Args&&... args) {
    if (key == EMPTY) {
      if (m_emptyKeyUsed) {
        return {&m_emptyKeySlot, false};
      }
      m_emptyKeySlot.first = key;
      m_emptyKeySlot.second = Value(std::forward<Args>(args)...);
      m_emptyKeyUsed = true;
      ++m_size;
      return {&m_emptyKeySlot, true};
    }
    const iterator found = find(key);
    if (found != end()) {
      return {found, false};
    }
    if (4 * (m_used + 1) > 3 * m_capacity) {
      rehash(m_capacity < 16 ? 16 : m_capacity + m_capacity / 2);
    }
    size_t i = home(key);
    while (m_slots[i].first != EMPTY) {
      i = next(i);
    }
    m_slots[i].first = key;
    m_slots[i].second = Value(std::forward<Args>(args)...);
    ++m_used;
    ++m_size;
    return {&m_slots[i], true};
  }

  void erase(iterator at) {
    if (at == &m_emptyKeySlot) {
      m_emptyKeySlot = Slot();
      m_emptyKeyUsed = false;
      --m_size;
      return;
    }
    // The entries after the hole that may not lie before their home slot
    // move back into it, so that every lookup still meets its entry before
    // an empty slot.
    size_t hole = static_cast<size_t>(at - m_slots.get());
    for (size_t j = next(hole); m_slots[j].first != EMPTY; j = next(j)) {
      const size_t want = home(m_slots[j].first);
      const bool staysBehindHole =
          hole <= j ? (hole < want && want <= j) : (hole < want || want <= j);
      if (!staysBehindHole) {
        m_slots[hole] = m_slots[j];
        hole = j;
      }
    }
    m_slots[hole] = Slot();
    --m_used;
    --m_size;
  }

  // Empties the index; the array stays.
  void clear() {
    for (size_t i = 0; i < m_capacity; ++i) {
      m_slots[i] = Slot();
    }
    m_emptyKeySlot = Slot();
    m_emptyKeyUsed = false;
    m_used = 0;
    m_size = 0;
  }

  // Room for n entries without growing, with a little to spare.
  void reserve(size_t n) {
    const size_t wanted = n + n / 2 + 1;
    if (wanted > m_capacity) {
      rehash(wanted);
    }
  }

 private:
  static constexpr long EMPTY = LONG_MIN;  // marks a free slot; the key itself lives apart

  size_t home(long key) const {
    // A multiplicative hash, mapped onto the array by its high bits.
    const uint64_t h = static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ULL;
    return static_cast<size_t>((static_cast<unsigned __int128>(h) * m_capacity) >> 64);
  }
  size_t next(size_t i) const { return i + 1 == m_capacity ? 0 : i + 1; }

  void rehash(size_t capacity) {
    std::unique_ptr<Slot[]> old(new Slot[capacity]);
    old.swap(m_slots);
    const size_t oldCapacity = m_capacity;
    m_capacity = capacity;
    for (size_t i = 0; i < oldCapacity; ++i) {
      if (old[i].first != EMPTY) {
        size_t j = home(old[i].first);
        while (m_slots[j].first != EMPTY) {
          j = next(j);
        }
        m_slots[j] = old[i];
      }
    }
  }

  std::unique_ptr<Slot[]> m_slots;
  size_t m_capacity = 0;
  size_t m_used = 0;  // slots of m_slots in use
  size_t m_size = 0;  // entries, the one under EMPTY included
  Slot m_emptyKeySlot;
  bool m_emptyKeyUsed = false;
};

}  // namespace quilmfm

#endif
