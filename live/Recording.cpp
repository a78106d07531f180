#include "live/Recording.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <omniORB4/cdrStream.h>

namespace quilmlive {

namespace {

const size_t STAMP_SIZE = 8;
const size_t FIRST_WINDOW = 4096;

}  // namespace

RecordingReader::RecordingReader(const std::string& path) : m_name(path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw RecordingError(path + ": cannot open the recording: " + std::strerror(errno));
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) {
    throw RecordingError(path + ": cannot read the recording");
  }
  m_bytes = bytes.str();
  skipLeadingText();
}

RecordingReader::RecordingReader(const std::string& name, std::string bytes)
    : m_name(name), m_bytes(std::move(bytes)) {
  skipLeadingText();
}

void RecordingReader::skipLeadingText() {
  // A line of at least 8 printable characters: a record does not look like
  // that, as its time stamp is followed by a type code's kind, a small
  // number, not a printable byte nor a line end.
  for (;;) {
    size_t end = m_pos;
    while (end < m_bytes.size() && end - m_pos < 512 &&
           static_cast<unsigned char>(m_bytes[end]) >= 0x20 &&
           static_cast<unsigned char>(m_bytes[end]) < 0x7f) {
      ++end;
    }
    if (end - m_pos < 8 || end >= m_bytes.size() || m_bytes[end] != '\n') return;
    m_pos = end + 1;
  }
}

bool RecordingReader::next(RecordedEvent& out) {
  if (m_pos == m_bytes.size()) return false;
  const size_t record = m_records + 1;
  const std::string where = m_name + ": record " + std::to_string(record) + " at byte " +
                            std::to_string(m_pos) + ": ";
  const size_t left = m_bytes.size() - m_pos;
  if (left < STAMP_SIZE) {
    throw RecordingError(where + "truncated: " + std::to_string(left) +
                         " bytes where a record's time stamp needs 8");
  }
  uint32_t stamp[2];
  std::memcpy(stamp, m_bytes.data() + m_pos, STAMP_SIZE);
  const size_t bodyStart = m_pos + STAMP_SIZE;
  const size_t body = m_bytes.size() - bodyStart;
  if (body == 0) {
    throw RecordingError(where + "truncated: a time stamp without its event");
  }
  // The CDR reader aligns by memory address, so the event is read from an
  // 8-byte aligned copy. Its length is unknown: a window that grows until
  // the event fits keeps the copying proportional to the event's size.
  size_t window = std::min(body, FIRST_WINDOW);
  for (;;) {
    m_scratch.resize((window + 7) / 8);
    std::memcpy(m_scratch.data(), m_bytes.data() + bodyStart, window);
    cdrMemoryStream stream(m_scratch.data(), window);
    CORBA::Any any;
    try {
      any <<= stream;
    } catch (const CORBA::MARSHAL&) {
      if (window < body) {
        window = std::min(body, window * 4);
        continue;
      }
      throw RecordingError(where + "truncated or corrupt: the event does not fit in the " +
                           std::to_string(body) + " bytes left");
    } catch (const CORBA::SystemException& e) {
      throw RecordingError(where + "corrupt: the event cannot be decoded (" +
                           std::string(e._name()) + ")");
    }
    const size_t used =
        static_cast<size_t>(static_cast<const char*>(stream.inPtr()) -
                            reinterpret_cast<const char*>(m_scratch.data()));
    out.seconds = stamp[0];
    out.nanoseconds = stamp[1];
    out.event = any;
    m_pos = bodyStart + used;
    ++m_records;
    return true;
  }
}

}  // namespace quilmlive
