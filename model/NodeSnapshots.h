// Compact copies of count nodes for the queries that report many nodes: taken
// under a holder's lock and read after it is released, as copies in a list of
// nodes would be, but without three allocations per node.
//
// Copies are packed one after another into blocks of 1 MB mapped straight
// from the system: the oid's text, the node type and the cells. The blocks
// stay out of the heap on purpose: a request of the heap that its caches of
// small chunks cannot serve makes it merge every small chunk freed since
// (after a large answer was freed, most of the time of a query), and the
// statuses built next, all small, then find no freed chunk to reuse. A copy
// larger than a block gets a block of its own.
//
// A copy keeps what a status is made of: the oid, the node type and the
// cells, read back through Copy::count exactly as ObjectStatNode::count
// reads a node (0 for a cell outside the node's vector).
//
// Thread safety: none; one thread fills and reads a snapshot.
#ifndef RTSTAT_MODEL_NODESNAPSHOTS_H
#define RTSTAT_MODEL_NODESNAPSHOTS_H

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "model/ObjectStatNode.h"

namespace quilmfm {

class NodeSnapshots {
 public:
  // One copied node, as read back.
  struct Copy {
    std::string_view oid;
    char nodeType;
    const long* cells;
    size_t cellCount;

    long count(int status, int level) const {
      const long levels = ObjectStatNode::getLevelCount();
      if (status < 1 || level < 1 || level > levels) {
        return 0;
      }
      return validCount(status, level, levels);
    }
    // count for a status of at least 1 and a level from 1 to levels, the
    // level count read by the caller.
    long validCount(int status, int level, long levels) const {
      const long index = (status - 1) * levels + (level - 1);
      return index < static_cast<long>(cellCount) ? cells[index] : 0;
    }
  };

  NodeSnapshots() = default;
  NodeSnapshots(const NodeSnapshots&) = delete;
  NodeSnapshots& operator=(const NodeSnapshots&) = delete;
  ~NodeSnapshots() { clear(); }

  void clear() {
    while (m_first != nullptr) {
      Block* next = m_first->next;
      ::munmap(m_first, sizeof(Block) + m_first->capacity);
      m_first = next;
    }
    m_last = nullptr;
    m_size = 0;
  }

  void add(const ObjectStatNode& node) {
    const size_t cells = node._counts.size();
    const size_t bytes = recordSize(node._oid.size(), cells);
    char* at = room(bytes);
    Header header{static_cast<uint32_t>(node._oid.size()), static_cast<uint32_t>(cells),
                  node._nodeType};
    std::memcpy(at, &header, sizeof(header));
    if (cells != 0) {
      std::memcpy(at + sizeof(Header), node._counts.data(), cells * sizeof(long));
    }
    std::memcpy(at + sizeof(Header) + cells * sizeof(long), node._oid.data(), node._oid.size());
    ++m_size;
  }

  size_t size() const { return m_size; }

  // Calls visit(const Copy&) for every copy, in the order they were added.
  template <class Visit>
  void forEach(Visit visit) const {
    for (const Block* block = m_first; block != nullptr; block = block->next) {
      for (size_t at = 0; at < block->used;) {
        const char* record = block->data() + at;
        Header header;
        std::memcpy(&header, record, sizeof(header));
        const long* cells = reinterpret_cast<const long*>(record + sizeof(Header));
        const char* text = record + sizeof(Header) + header.cells * sizeof(long);
        visit(Copy{std::string_view(text, header.oidLength), header.nodeType, cells,
                   header.cells});
        at += recordSize(header.oidLength, header.cells);
      }
    }
  }

 private:
  struct alignas(long) Header {
    uint32_t oidLength;
    uint32_t cells;
    char nodeType;
  };
  static_assert(sizeof(Header) % alignof(long) == 0, "cells follow the header aligned");

  struct Block {
    Block* next;
    size_t used;
    size_t capacity;
    char* data() { return reinterpret_cast<char*>(this + 1); }
    const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  };
  static constexpr size_t BLOCK_BYTES = (size_t{1} << 20) - sizeof(Block);

  // Header, cells, text; rounded so that the next record's cells are aligned.
  static size_t recordSize(size_t oidLength, size_t cells) {
    const size_t bytes = sizeof(Header) + cells * sizeof(long) + oidLength;
    return (bytes + alignof(long) - 1) & ~(alignof(long) - 1);
  }

  char* room(size_t bytes) {
    if (m_last == nullptr || m_last->capacity - m_last->used < bytes) {
      const size_t capacity = bytes > BLOCK_BYTES ? bytes : BLOCK_BYTES;
      void* memory = ::mmap(nullptr, sizeof(Block) + capacity, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED) {
        throw std::bad_alloc();
      }
      Block* block = new (memory) Block{nullptr, 0, capacity};
      (m_last == nullptr ? m_first : m_last->next) = block;
      m_last = block;
    }
    char* at = m_last->data() + m_last->used;
    m_last->used += bytes;
    return at;
  }

  Block* m_first = nullptr;
  Block* m_last = nullptr;
  size_t m_size = 0;
};

}  // namespace quilmfm

#endif
