// A bounded check of a CORBA::Any in CDR before the ORB decodes it.
//
// A recording holds Anys written by another program and read back from a
// file that may be damaged. The ORB's own decoding trusts the lengths and
// counts it finds (a struct type claiming four billion members, type codes
// nested thousands deep) and can crash or take gigabytes on such input. The
// scan below walks the type code and the value with every length checked
// against the bytes that remain, the nesting depth bounded and the memory
// the decoded value would take estimated and bounded, and finds where the
// Any ends. Only an Any that passes is handed to the ORB.
//
// Accepted type codes: the basic types, string, fixed, enum, struct,
// sequence, array, alias, any and TypeCode, with indirections to a type code
// met earlier in the same type code (as the ORB writes a type it repeats, or
// a recursive one). Unions, exceptions, object references, value types and
// wide characters are refused: no event of ours carries them.
//
// Thread safety: a pure function.
#ifndef RTSTAT_LIVE_ANYSCAN_H
#define RTSTAT_LIVE_ANYSCAN_H

#include <cstddef>
#include <stdexcept>
#include <string>

namespace rtstat::live {

struct AnyScanLimits {
  // Levels of nesting, in the value (struct in sequence in any ...) and in
  // each type code (counted separately). An event of ours nests about ten.
  size_t maxDepth = 32;
  // Bytes of nested type code descriptions, each counted once per level that
  // encloses it (what the ORB's decoding of nested type codes costs). An
  // event of ours needs a few kilobytes.
  size_t maxTypeCodeWeight = 4u << 20;
  // Type code descriptions, all type codes of the Any together.
  size_t maxTypeCodes = 100000;
  // The estimated memory of the decoded value (its bytes plus the cost of
  // each string, sequence, any and type code).
  size_t maxDecodedBytes = 64u << 20;
};

// The Any does not end within the bytes given: more bytes may complete it.
// needed is how many bytes it needs at least.
struct AnyScanShort {
  size_t needed;
};

// The bytes are not a sound Any, or exceed a limit: offset is where, from
// the start of the Any.
class AnyScanError : public std::runtime_error {
 public:
  AnyScanError(size_t offset, const std::string& what)
      : std::runtime_error(what), m_offset(offset) {}
  size_t offset() const { return m_offset; }

 private:
  size_t m_offset;
};

// Scans the Any at data[0, size) in CDR of the host's byte order, aligned as
// if data started on an 8-byte boundary. Returns the Any's length in bytes.
// Throws AnyScanShort when the bytes end inside the Any (and not inside a
// length-delimited part that they hold whole), AnyScanError otherwise.
size_t scanAny(const char* data, size_t size, const AnyScanLimits& limits = AnyScanLimits());

}  // namespace rtstat::live

#endif
