// Reading a recording made by the event service's `events` tool.
//
// A recording is a sequence of records, each an 8-byte time stamp (seconds,
// then nanoseconds, 4 bytes each in the host's byte order) followed by the
// event as a CORBA::Any in CDR of the host's byte order. Nothing in the file
// gives a record's length: only decoding the Any finds where the next record
// starts, so a damaged record ends the reading.
//
// `events -n NAME` also writes a line of its own ("find EventChannel in
// NameService") to its standard output, so such a recording begins with it:
// lines of text before the first record are skipped.
//
// The file is read as a stream: only the record being read is held, and each
// record's event is checked (live/AnyScan.h) before the ORB decodes it, so a
// damaged or hostile recording is an error at the record where it goes
// wrong, never a crash nor an unbounded amount of memory. A record's event
// may take at most kMaxEventBytes in the file.
//
// Thread safety: none; one thread reads a recording.
#ifndef RTSTAT_WATCH_RECORDING_H
#define RTSTAT_WATCH_RECORDING_H

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <omniORB4/CORBA.h>

namespace rtstat::watch {

// A recording that cannot be read on: what() names the file, the record and
// its byte offset, and what is wrong, in words for an operator.
class RecordingError : public std::runtime_error {
 public:
  explicit RecordingError(const std::string& what) : std::runtime_error(what) {}
};

struct RecordedEvent {
  uint32_t seconds = 0;
  uint32_t nanoseconds = 0;
  CORBA::Any event;
};

// A record's time in RFC 3339, UTC, to the nanosecond:
// "2026-03-01T12:00:05.250000000Z". Nanoseconds beyond a second (a damaged
// stamp) are shown as 999999999.
std::string recordTime(uint32_t seconds, uint32_t nanoseconds);

class RecordingReader {
 public:
  // The largest event a record may hold, in bytes in the file and in the
  // estimated memory of its decoded value: a full event of 110 000 nodes
  // with FDNs of 36 characters and all twelve cells each fits, or of 200 000
  // nodes with short FDNs and a few cells. The watch shows the largest
  // within some 150 MB.
  static constexpr size_t kMaxEventBytes = 24u << 20;

  // Opens the file; throws RecordingError when it cannot be opened or read.
  explicit RecordingReader(const std::string& path);
  // Reads a recording held in memory; name is used in messages.
  RecordingReader(const std::string& name, std::string bytes);

  // The next record into out: false at the end of the recording. Throws
  // RecordingError for a truncated or corrupt record; the records before it
  // have been returned.
  bool next(RecordedEvent& out);

  // Records returned so far.
  size_t records() const { return m_records; }

 private:
  void skipLeadingText();
  // Makes at least n bytes available from m_start; false when the recording
  // ends first. Throws RecordingError on a read error.
  bool fill(size_t n);
  size_t available() const { return m_bytes.size() - m_start; }

  std::string m_name;
  std::ifstream m_file;  // not open for a recording held in memory
  bool m_atEnd = false;  // nothing more to read into m_bytes
  std::string m_bytes;   // read but not yet returned, from m_start
  size_t m_start = 0;
  uint64_t m_offset = 0;  // file offset of m_bytes[0]
  size_t m_records = 0;
  std::vector<uint64_t> m_scratch;  // 8-byte aligned copy for the CDR reader
};

}  // namespace rtstat::watch

#endif
