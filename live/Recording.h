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
// Thread safety: none; one thread reads a recording.
#ifndef RTSTAT_LIVE_RECORDING_H
#define RTSTAT_LIVE_RECORDING_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <omniORB4/CORBA.h>

namespace quilmlive {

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

class RecordingReader {
 public:
  // Reads the whole file; throws RecordingError when it cannot be opened
  // or read.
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
  std::string m_name;
  std::string m_bytes;
  void skipLeadingText();

  size_t m_pos = 0;
  size_t m_records = 0;
  std::vector<uint64_t> m_scratch;  // 8-byte aligned copy for the CDR reader
};

}  // namespace quilmlive

#endif
