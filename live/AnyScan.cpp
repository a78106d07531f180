// The scan walks the Any as the ORB would decode it, without building
// anything but a small description of each type code met.
//
// CDR in brief: primitive values are aligned on their size, relative to the
// start of the stream; a complex type code's parameters are an encapsulation
// (a length, then a byte-order octet, then the parameters aligned relative
// to that octet); an indirection (kind 0xffffffff) is a negative offset,
// from the offset itself, to a type code earlier in the same outermost type
// code.
#include "live/AnyScan.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <vector>

namespace rtstat::live {

namespace {

enum Kind : uint32_t {
  TK_NULL = 0,
  TK_VOID = 1,
  TK_SHORT = 2,
  TK_LONG = 3,
  TK_USHORT = 4,
  TK_ULONG = 5,
  TK_FLOAT = 6,
  TK_DOUBLE = 7,
  TK_BOOLEAN = 8,
  TK_CHAR = 9,
  TK_OCTET = 10,
  TK_ANY = 11,
  TK_TYPECODE = 12,
  TK_PRINCIPAL = 13,
  TK_OBJREF = 14,
  TK_STRUCT = 15,
  TK_UNION = 16,
  TK_ENUM = 17,
  TK_STRING = 18,
  TK_SEQUENCE = 19,
  TK_ARRAY = 20,
  TK_ALIAS = 21,
  TK_EXCEPT = 22,
  TK_LONGLONG = 23,
  TK_ULONGLONG = 24,
  TK_LONGDOUBLE = 25,
  TK_WCHAR = 26,
  TK_WSTRING = 27,
  TK_FIXED = 28,
};
constexpr uint32_t INDIRECTION = 0xffffffffu;

// Rough costs of decoded items, in bytes (heap block and bookkeeping).
constexpr size_t STRING_COST = 32;
constexpr size_t SEQUENCE_COST = 32;
constexpr size_t ANY_COST = 160;
constexpr size_t TYPECODE_COST = 128;

const bool HOST_LITTLE = [] {
  const uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}();

size_t mulSat(size_t a, size_t b) {
  if (a != 0 && b > std::numeric_limits<size_t>::max() / a) return std::numeric_limits<size_t>::max();
  return a * b;
}
size_t addSat(size_t a, size_t b) {
  return b > std::numeric_limits<size_t>::max() - a ? std::numeric_limits<size_t>::max() : a + b;
}

struct Type {
  uint32_t kind = TK_NULL;
  uint32_t count = 0;                // string/sequence bound, array length, enum size, fixed digits
  std::vector<const Type*> members;  // struct members; the element or aliased type in [0]
  // Lazily computed sizes: the fewest bytes a value takes on the wire, and
  // what it takes in place once decoded. A type met again while being
  // computed (a recursive type) counts as 0.
  mutable size_t minWire = 0;
  mutable size_t inPlace = 0;
  mutable int state = 0;  // 0 not computed, 1 computing, 2 done
};

const char* refusedKind(uint32_t kind) {
  switch (kind) {
    case TK_PRINCIPAL: return "a principal";
    case TK_OBJREF: return "an object reference";
    case TK_UNION: return "a union";
    case TK_EXCEPT: return "an exception";
    case TK_WCHAR: return "a wide character";
    case TK_WSTRING: return "a wide string";
    default: return nullptr;
  }
}

class Scanner {
 public:
  Scanner(const char* data, size_t size, const AnyScanLimits& limits)
      : m_data(reinterpret_cast<const unsigned char*>(data)), m_end(size), m_limits(limits) {}

  size_t scan() {
    anyValue(0);
    return m_pos;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const { throw AnyScanError(m_pos, what); }

  // n more bytes must be there: beyond the end of the bytes given the Any
  // may go on (short), beyond the end of an encapsulation it is damaged.
  void need(size_t n) {
    if (n <= m_end - m_pos) return;
    if (m_inEncapsulation) fail("a type code's parameters run past their stated length");
    throw AnyScanShort{addSat(m_pos, n)};
  }
  void align(size_t a) {
    const size_t rel = (m_pos - m_base) % a;
    if (rel != 0) {
      need(a - rel);
      m_pos += a - rel;
    }
  }
  void skip(size_t n) {
    need(n);
    m_pos += n;
  }
  uint8_t octet() {
    need(1);
    return m_data[m_pos++];
  }
  // An unsigned number of T's size, aligned on it, in the current byte order.
  template <typename T>
  T number() {
    align(sizeof(T));
    need(sizeof(T));
    T v;
    std::memcpy(&v, m_data + m_pos, sizeof(T));
    m_pos += sizeof(T);
    if (!m_swap) return v;
    if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(v));
    return static_cast<T>(__builtin_bswap32(v));
  }
  uint16_t ushort() { return number<uint16_t>(); }
  uint32_t ulong() { return number<uint32_t>(); }
  // A string: its length with the terminating NUL, the bytes, the NUL.
  uint32_t string() {
    const uint32_t len = ulong();
    if (len == 0) fail("a string of length 0 (without its terminating NUL)");
    need(len);
    if (m_data[m_pos + len - 1] != 0) fail("a string without its terminating NUL");
    m_pos += len;
    return len;
  }
  void cost(size_t bytes) {
    m_decoded = addSat(m_decoded, bytes);
    if (m_decoded > m_limits.maxDecodedBytes) {
      fail("the event would take more than " + std::to_string(m_limits.maxDecodedBytes >> 20) +
           " MiB decoded");
    }
  }
  void deeper(size_t depth) const {
    if (depth > m_limits.maxDepth) {
      fail("values or type codes nested deeper than " + std::to_string(m_limits.maxDepth) +
           " levels");
    }
  }
  // The items of a count that each take at least min bytes must fit in the
  // bytes left.
  void fits(size_t count, size_t min, const char* what) {
    if (min == 0 || count <= (m_end - m_pos) / min) return;
    if (m_inEncapsulation) {
      fail(std::to_string(count) + " " + what + " in " + std::to_string(m_end - m_pos) + " bytes");
    }
    need(mulSat(count, min));
  }

  // A type code that begins a scope of its own (the type of an any, a
  // TypeCode value): indirections inside it reach only into it.
  const Type* outermostTypeCode() {
    std::map<size_t, const Type*> outer;
    outer.swap(m_starts);
    const Type* t = typeCode(0);
    outer.swap(m_starts);
    return t;
  }

  const Type* typeCode(size_t depth) {
    deeper(depth);
    align(4);
    const size_t at = m_pos;
    const uint32_t kind = ulong();
    if (kind == INDIRECTION) {
      const size_t from = m_pos;
      const int32_t offset = static_cast<int32_t>(ulong());
      const auto target = m_starts.find(from + static_cast<size_t>(static_cast<int64_t>(offset)));
      if (offset >= -4 || static_cast<size_t>(-static_cast<int64_t>(offset)) > from ||
          target == m_starts.end()) {
        m_pos = at;
        fail("a type code indirection that points to no earlier type code");
      }
      return target->second;
    }
    if (const char* refused = refusedKind(kind)) {
      m_pos = at;
      fail(std::string("a type code of ") + refused + ", which an event of ours never holds");
    }
    if (kind > TK_FIXED) {
      m_pos = at;
      fail("a type code of unknown kind " + std::to_string(kind));
    }
    if (++m_typeCodes > m_limits.maxTypeCodes) {
      fail("more than " + std::to_string(m_limits.maxTypeCodes) + " type codes");
    }
    cost(TYPECODE_COST);
    Type& t = m_types.emplace_back();
    t.kind = kind;
    m_starts[at] = &t;
    switch (kind) {
      case TK_STRING:
        t.count = ulong();
        break;
      case TK_FIXED: {
        t.count = ushort();
        const int16_t scale = static_cast<int16_t>(ushort());
        if (t.count == 0 || t.count > 31 || scale < 0 || scale > static_cast<int16_t>(t.count)) {
          fail("a fixed type of " + std::to_string(t.count) + " digits and scale " +
               std::to_string(scale));
        }
        break;
      }
      case TK_STRUCT:
      case TK_ENUM:
      case TK_SEQUENCE:
      case TK_ARRAY:
      case TK_ALIAS:
        encapsulation([&] { parameters(t, depth); });
        break;
      default:
        break;  // no parameters
    }
    return &t;
  }

  template <typename Body>
  void encapsulation(Body body) {
    const uint32_t len = ulong();
    if (len == 0) fail("a type code with empty parameters");
    need(len);
    m_weight = addSat(m_weight, len);
    if (m_weight > m_limits.maxTypeCodeWeight) {
      fail("type codes nested too deeply for their size (" + std::to_string(m_weight) +
           " bytes of nested parameters)");
    }
    const size_t start = m_pos;
    const size_t savedEnd = m_end;
    const size_t savedBase = m_base;
    const bool savedSwap = m_swap;
    const bool savedInside = m_inEncapsulation;
    m_end = start + len;
    m_base = start;
    m_inEncapsulation = true;
    const uint8_t order = octet();
    if (order > 1) fail("a type code's parameters in byte order " + std::to_string(order));
    m_swap = (order == 1) != HOST_LITTLE;
    body();
    m_pos = start + len;
    m_end = savedEnd;
    m_base = savedBase;
    m_swap = savedSwap;
    m_inEncapsulation = savedInside;
  }

  void parameters(Type& t, size_t depth) {
    switch (t.kind) {
      case TK_STRUCT: {
        string();  // repository id
        string();  // name
        const uint32_t n = ulong();
        fits(n, 9, "members of a struct type");  // a name (5 bytes at least) and a type code
        t.members.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
          string();
          t.members.push_back(typeCode(depth + 1));
        }
        break;
      }
      case TK_ENUM: {
        string();
        string();
        t.count = ulong();
        fits(t.count, 5, "names of an enum type");
        for (uint32_t i = 0; i < t.count; ++i) string();
        break;
      }
      case TK_SEQUENCE:
      case TK_ARRAY:
        t.members.push_back(typeCode(depth + 1));
        t.count = ulong();  // bound or length
        break;
      case TK_ALIAS:
        string();
        string();
        t.members.push_back(typeCode(depth + 1));
        break;
      default:
        break;
    }
  }

  static size_t primitiveSize(uint32_t kind) {
    switch (kind) {
      case TK_SHORT:
      case TK_USHORT:
        return 2;
      case TK_LONG:
      case TK_ULONG:
      case TK_FLOAT:
        return 4;
      case TK_DOUBLE:
      case TK_LONGLONG:
      case TK_ULONGLONG:
        return 8;
      case TK_CHAR:
      case TK_OCTET:
        return 1;
      default:
        return 0;
    }
  }

  static void sizes(const Type& t) {
    if (t.state != 0) return;  // done, or a recursive type: 0 so far
    t.state = 1;
    size_t wire = 0;
    size_t place = 0;
    switch (t.kind) {
      case TK_NULL:
      case TK_VOID:
        break;
      case TK_BOOLEAN:
        wire = place = 1;
        break;
      case TK_ENUM:
        wire = place = 4;
        break;
      case TK_LONGDOUBLE:
        wire = place = 16;
        break;
      case TK_FIXED:
        wire = (t.count + 2) / 2;
        place = 24;
        break;
      case TK_STRING:
        wire = 5;
        place = 8;
        break;
      case TK_SEQUENCE:
        wire = 4;
        place = SEQUENCE_COST;
        break;
      case TK_ANY:
        wire = 4;
        place = 48;
        break;
      case TK_TYPECODE:
        wire = 4;
        place = 8;
        break;
      case TK_STRUCT:
        for (const Type* m : t.members) {
          sizes(*m);
          wire = addSat(wire, m->minWire);
          place = addSat(place, m->inPlace);
        }
        break;
      case TK_ARRAY:
        sizes(*t.members[0]);
        wire = mulSat(t.count, t.members[0]->minWire);
        place = mulSat(t.count, t.members[0]->inPlace);
        break;
      case TK_ALIAS:
        sizes(*t.members[0]);
        wire = t.members[0]->minWire;
        place = t.members[0]->inPlace;
        break;
      default:
        wire = place = primitiveSize(t.kind);
        break;
    }
    t.minWire = wire;
    t.inPlace = place;
    t.state = 2;
  }

  static const Type* unaliased(const Type* t) {
    for (int i = 0; t->kind == TK_ALIAS && i < 64; ++i) t = t->members[0];
    return t;
  }

  void anyValue(size_t depth) {
    deeper(depth);
    cost(ANY_COST);
    const Type* t = outermostTypeCode();
    value(*t, depth + 1);
  }

  // count elements of type t, in a sequence or an array.
  void elements(const Type& t, size_t count, size_t depth) {
    sizes(t);
    fits(count, t.minWire, "elements of a sequence or array");
    cost(mulSat(count, std::max<size_t>(t.inPlace, 1)));
    const Type* base = unaliased(&t);
    const size_t size = primitiveSize(base->kind);
    if (size != 0) {
      if (count == 0) return;
      align(size);
      skip(count * size);  // fits() has bounded count by the bytes left
      return;
    }
    for (size_t i = 0; i < count; ++i) value(t, depth);
  }

  void value(const Type& t, size_t depth) {
    deeper(depth);
    switch (t.kind) {
      case TK_NULL:
      case TK_VOID:
        return;
      case TK_BOOLEAN:
        if (octet() > 1) fail("a boolean that is neither 0 nor 1");
        return;
      case TK_ENUM:
        if (ulong() >= t.count) fail("an enum value out of its range");
        return;
      case TK_LONGDOUBLE:
        align(8);
        skip(16);
        return;
      case TK_FIXED: {
        // Packed decimal: a digit per half byte, the last half byte the sign
        // (C or D), a leading 0 when the digits are even.
        const size_t bytes = (t.count + 2) / 2;
        need(bytes);
        for (size_t i = 0; i < bytes; ++i) {
          const uint8_t b = m_data[m_pos + i];
          const bool last = i + 1 == bytes;
          if ((b >> 4) > 9 || (!last && (b & 0xf) > 9) || (last && (b & 0xf) != 0xc && (b & 0xf) != 0xd)) {
            fail("a fixed value that is not packed decimal");
          }
        }
        m_pos += bytes;
        return;
      }
      case TK_STRING: {
        const uint32_t len = string();
        if (t.count != 0 && len - 1 > t.count) fail("a string longer than its type's bound");
        cost(STRING_COST + len);
        return;
      }
      case TK_ANY:
        anyValue(depth);
        return;
      case TK_TYPECODE:
        outermostTypeCode();
        return;
      case TK_STRUCT:
        for (const Type* m : t.members) value(*m, depth + 1);
        return;
      case TK_ALIAS:
        value(*t.members[0], depth + 1);
        return;
      case TK_SEQUENCE: {
        const uint32_t n = ulong();
        if (t.count != 0 && n > t.count) fail("a sequence longer than its type's bound");
        cost(SEQUENCE_COST);
        elements(*t.members[0], n, depth + 1);
        return;
      }
      case TK_ARRAY:
        elements(*t.members[0], t.count, depth + 1);
        return;
      default: {
        const size_t size = primitiveSize(t.kind);
        align(size);
        skip(size);
        return;
      }
    }
  }

  const unsigned char* m_data;
  size_t m_end;
  const AnyScanLimits& m_limits;
  size_t m_pos = 0;
  size_t m_base = 0;  // where alignment counts from
  bool m_swap = false;
  bool m_inEncapsulation = false;
  size_t m_weight = 0;
  size_t m_typeCodes = 0;
  size_t m_decoded = 0;
  std::deque<Type> m_types;                // stable addresses
  std::map<size_t, const Type*> m_starts;  // type codes of the current scope by position
};

}  // namespace

size_t scanAny(const char* data, size_t size, const AnyScanLimits& limits) {
  return Scanner(data, size, limits).scan();
}

}  // namespace rtstat::live
