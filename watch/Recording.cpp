#include "watch/Recording.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <omniORB4/cdrStream.h>

#include "live/AnyScan.h"
#include "live/FileRead.h"

namespace rtstat::watch {

namespace {

const size_t STAMP_SIZE = 8;
const size_t READ_CHUNK = 64 * 1024;
const size_t MAX_TEXT_LINE = 512;
// A scratch copy larger than this is released after its record.
const size_t KEEP_SCRATCH = 1u << 20;

}  // namespace

std::string recordTime(uint32_t seconds, uint32_t nanoseconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09uZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                nanoseconds > 999999999u ? 999999999u : nanoseconds);
  return buf;
}

RecordingReader::RecordingReader(const std::string& path) : m_name(path) {
  // A FIFO or a device is refused before an open that could wait on it.
  const std::string notRegular = live::notRegularFile(path);
  if (!notRegular.empty()) throw RecordingError(path + ": cannot open the recording: " + notRegular);
  m_file.open(path, std::ios::binary);
  if (!m_file) {
    throw RecordingError(path + ": cannot open the recording: " + std::strerror(errno));
  }
  skipLeadingText();
}

RecordingReader::RecordingReader(const std::string& name, std::string bytes)
    : m_name(name), m_atEnd(true), m_bytes(std::move(bytes)) {
  skipLeadingText();
}

bool RecordingReader::fill(size_t n) {
  while (available() < n && !m_atEnd) {
    // Bytes before m_start are returned records: dropped once they are at
    // least half of what is held, so each byte is moved at most once more.
    if (m_start > 0 && m_start >= m_bytes.size() - m_start) {
      m_bytes.erase(0, m_start);
      m_offset += m_start;
      m_start = 0;
    }
    const size_t want = std::max(n - available(), READ_CHUNK);
    const size_t held = m_bytes.size();
    m_bytes.resize(held + want);
    m_file.read(&m_bytes[held], static_cast<std::streamsize>(want));
    const size_t got = static_cast<size_t>(m_file.gcount());
    m_bytes.resize(held + got);
    if (m_file.bad()) throw RecordingError(m_name + ": cannot read the recording");
    if (got < want) m_atEnd = true;
  }
  return available() >= n;
}

void RecordingReader::skipLeadingText() {
  // A line of at least 8 printable characters: a record does not look like
  // that, as its time stamp is followed by a type code's kind, a small
  // number, not a printable byte nor a line end.
  for (;;) {
    fill(MAX_TEXT_LINE + 1);
    const char* p = m_bytes.data() + m_start;
    const size_t n = std::min(available(), MAX_TEXT_LINE + 1);
    size_t end = 0;
    while (end < n && end < MAX_TEXT_LINE && static_cast<unsigned char>(p[end]) >= 0x20 &&
           static_cast<unsigned char>(p[end]) < 0x7f) {
      ++end;
    }
    if (end < 8 || end >= n || p[end] != '\n') return;
    m_start += end + 1;
  }
}

bool RecordingReader::next(RecordedEvent& out) {
  if (!fill(1)) return false;
  const size_t record = m_records + 1;
  const uint64_t recordOffset = m_offset + m_start;
  const std::string where = m_name + ": record " + std::to_string(record) + " at byte " +
                            std::to_string(recordOffset) + ": ";
  if (!fill(STAMP_SIZE)) {
    throw RecordingError(where + "truncated: " + std::to_string(available()) +
                         " bytes where a record's time stamp needs 8");
  }
  if (!fill(STAMP_SIZE + 1)) {
    throw RecordingError(where + "truncated: a time stamp without its event");
  }
  // Where the event ends is known only by walking it: the walk asks for
  // more bytes until the event fits, within the size limit.
  size_t length = 0;
  for (;;) {
    const char* body = m_bytes.data() + m_start + STAMP_SIZE;
    const size_t held = available() - STAMP_SIZE;
    try {
      live::AnyScanLimits limits;
      limits.maxDecodedBytes = kMaxEventBytes;
      length = live::scanAny(body, held, limits);
      break;
    } catch (const live::AnyScanShort& s) {
      if (m_atEnd) {
        throw RecordingError(where + "truncated or corrupt: the event does not fit in the " +
                             std::to_string(held) + " bytes left");
      }
      if (s.needed > kMaxEventBytes) {
        throw RecordingError(where + "corrupt or too large: the event would take " +
                             std::to_string(s.needed) + " bytes, more than the " +
                             std::to_string(kMaxEventBytes >> 20) + " MiB a record may hold");
      }
      // Read at least twice what is held, so that a long event is walked a
      // few times, not once per chunk.
      fill(STAMP_SIZE + std::min(kMaxEventBytes, std::max(s.needed, 2 * held)));
    } catch (const live::AnyScanError& e) {
      throw RecordingError(where + "corrupt at byte " +
                           std::to_string(recordOffset + STAMP_SIZE + e.offset()) + ": " +
                           e.what());
    }
  }

  uint32_t stamp[2];
  std::memcpy(stamp, m_bytes.data() + m_start, STAMP_SIZE);
  // The CDR reader aligns by memory address: the event is decoded from an
  // 8-byte aligned copy.
  m_scratch.resize((length + 7) / 8);
  std::memcpy(m_scratch.data(), m_bytes.data() + m_start + STAMP_SIZE, length);
  // The record is consumed: a large window lets its bytes go before the
  // decoded event takes its own memory.
  const size_t consumed = m_start + STAMP_SIZE + length;
  if (m_bytes.capacity() > KEEP_SCRATCH && available() - STAMP_SIZE - length < KEEP_SCRATCH) {
    m_bytes.erase(0, consumed);
    m_bytes.shrink_to_fit();
    m_offset += consumed;
    m_start = 0;
  } else {
    m_start = consumed;
  }
  size_t used = 0;
  {
    cdrMemoryStream stream(m_scratch.data(), length);
    try {
      out.event <<= stream;
    } catch (const CORBA::SystemException& e) {
      throw RecordingError(where + "corrupt: the event cannot be decoded (" +
                           std::string(e._name()) + ")");
    } catch (const omniORB::fatalException& e) {
      // An inconsistency the scan let through: still this record's fault.
      throw RecordingError(where + "corrupt: the event cannot be decoded (" +
                           std::string(e.errmsg()) + ")");
    }
    used = static_cast<size_t>(static_cast<const char*>(stream.inPtr()) -
                               reinterpret_cast<const char*>(m_scratch.data()));
  }
  if (m_scratch.size() * 8 > KEEP_SCRATCH) std::vector<uint64_t>().swap(m_scratch);
  if (used != length) {
    throw RecordingError(where + "corrupt: the event decodes to " + std::to_string(used) +
                         " bytes where its check found " + std::to_string(length));
  }
  out.seconds = stamp[0];
  out.nanoseconds = stamp[1];
  ++m_records;
  return true;
}

}  // namespace rtstat::watch
