// A pool for the nodes of one node container (the NE tree's map): nodes of
// one size, each on a cache line of its own start, packed in blocks, freed
// slots reused. Counting an alarm up a chain touches the first lines of each
// node (ObjectStatNode keeps what it counts there); a node from the heap
// would start anywhere inside a line and spread the same bytes over one line
// more.
//
// The first allocation fixes the slot size (its size, rounded up to a line);
// a larger request, or one for several objects, goes to the heap. When the
// last node is given back the blocks go too, so that an emptied container
// holds no memory. Under AddressSanitizer every node comes from the heap, so
// that a node used after its release is still reported.
//
// PoolAllocator<T> hands a container's allocations to one pool; copies (and
// rebound copies) share it.
//
// Thread safety: none; the container's owner guards the pool with it.
#ifndef RTSTAT_MODEL_NODEPOOL_H
#define RTSTAT_MODEL_NODEPOOL_H

#include <cstddef>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define RTSTAT_NODE_POOL_BYPASS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RTSTAT_NODE_POOL_BYPASS 1
#endif
#endif

namespace quilmfm {

class NodePool {
 public:
  static constexpr size_t LINE = 64;
  static constexpr size_t SLOTS_PER_BLOCK = 256;

  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool() { releaseBlocks(); }

  void* allocate(size_t bytes) {
#ifdef RTSTAT_NODE_POOL_BYPASS
    return ::operator new(bytes);
#else
    if (m_slot == 0) {
      m_slot = (bytes + LINE - 1) / LINE * LINE;
    }
    if (bytes > m_slot) {
      return ::operator new(bytes);
    }
    void* slot;
    if (m_free != nullptr) {
      slot = m_free;
      m_free = m_free->next;
    } else {
      if (m_blocks.empty() || m_used == SLOTS_PER_BLOCK) {
        m_blocks.reserve(m_blocks.size() + 1);
        m_blocks.push_back(
            static_cast<char*>(::operator new(m_slot * SLOTS_PER_BLOCK, std::align_val_t(LINE))));
        m_used = 0;
      }
      slot = m_blocks.back() + m_slot * m_used++;
    }
    ++m_live;
    return slot;
#endif
  }

  void deallocate(void* p, size_t bytes) {
#ifdef RTSTAT_NODE_POOL_BYPASS
    ::operator delete(p);
    (void)bytes;
#else
    if (bytes > m_slot) {
      ::operator delete(p);
      return;
    }
    m_free = new (p) FreeSlot{m_free};
    if (--m_live == 0) {
      releaseBlocks();
    }
#endif
  }

  // Bytes taken from the heap for slots, in use or free.
  size_t reserved() const { return m_blocks.size() * m_slot * SLOTS_PER_BLOCK; }

 private:
  struct FreeSlot {
    FreeSlot* next;
  };

  void releaseBlocks() {
    for (char* block : m_blocks) {
      ::operator delete(block, std::align_val_t(LINE));
    }
    m_blocks.clear();
    m_blocks.shrink_to_fit();
    m_free = nullptr;
    m_used = 0;
  }

  size_t m_slot = 0;            // bytes per slot, a multiple of LINE; 0 until the first node
  std::vector<char*> m_blocks;  // SLOTS_PER_BLOCK slots each
  size_t m_used = 0;            // slots handed out of the last block
  FreeSlot* m_free = nullptr;   // slots given back
  [[maybe_unused]] size_t m_live = 0;  // slots in use (not counted when the pool is bypassed)
};

template <class T>
class PoolAllocator {
 public:
  using value_type = T;

  explicit PoolAllocator(NodePool* pool) : m_pool(pool) {}
  template <class U>
  PoolAllocator(const PoolAllocator<U>& other) : m_pool(other.pool()) {}  // rebinding

  T* allocate(size_t n) {
    if (n != 1) {
      return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    return static_cast<T*>(m_pool->allocate(sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n != 1) {
      ::operator delete(p);
      return;
    }
    m_pool->deallocate(p, sizeof(T));
  }

  NodePool* pool() const { return m_pool; }

  template <class U>
  bool operator==(const PoolAllocator<U>& other) const {
    return m_pool == other.pool();
  }
  template <class U>
  bool operator!=(const PoolAllocator<U>& other) const {
    return m_pool != other.pool();
  }

 private:
  NodePool* m_pool;
};

}  // namespace quilmfm

#endif
