/*
 * Finds where a request's head ends and checks the framing rules that must hold before a body is
 * read. headLength scans for the blank line. checkHead then walks the head line by line: it takes
 * the method and the query-less path from the first line and refuses control characters, folded
 * lines and lines without a colon. It also gathers Content-Length and Transfer-Encoding to decide
 * whether a body follows and whether its framing is ambiguous. A refusal keeps the method and path
 * already read, so the answer can still be reported against its path.
 */
#include "live/HttpHead.h"

#include <strings.h>

#include <cstdint>
#include <optional>

namespace rtstat::live {

namespace {

// Bytes of 0x80 and above pass, so UTF-8 in a target is not refused here.
bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The lengths must match first, so a longer name that merely starts with the wanted one is not
// taken for it.
bool named(std::string_view name, const char* wanted) {
  return name.size() == std::char_traits<char>::length(wanted) &&
         ::strncasecmp(name.data(), wanted, name.size()) == 0;
}

// A decimal number, or nothing (empty, not digits, beyond 64 bits).
std::optional<uint64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Overflow is caught before it happens: with value 1844674407370955161, digit 5 still fits
    // (giving UINT64_MAX) but digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

HeadCheck refused(HeadCheck check, int status, std::string error) {
  check.status = status;
  check.error = std::move(error);
  return check;
}

}  // namespace

size_t headLength(std::string_view bytes) {
  for (size_t i = bytes.find('\n'); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
    // Example: "GET / HTTP/1.1\r\n\r\n" has its first LF at 15, followed by CRLF, so the head is
    // 18 bytes.
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
  }
  return 0;
}

HeadCheck checkHead(std::string_view head) {
  HeadCheck check;
  std::optional<uint64_t> length;
  bool transferEncoding = false;
  bool first = true;
  while (!head.empty()) {
    const size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (first) continue;  // an empty line before the request line
      break;
    }
    for (char c : line) {
      if (isControl(static_cast<unsigned char>(c))) {
        return refused(check, 400, "a control character in the request's head");
      }
    }
    if (first) {
      first = false;
      const size_t space = line.find(' ');
      // Example: "GET /metrics?x=1 HTTP/1.1" gives method "GET" and path "/metrics"; a line with
      // no space is all method and leaves the path empty.
      check.method = std::string(line.substr(0, space));
      if (space != std::string_view::npos) {
        std::string_view target = line.substr(space + 1);
        target = target.substr(0, target.find(' '));
        check.path = std::string(target.substr(0, target.find('?')));
      }
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      return refused(check, 400, "a folded header line");
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return refused(check, 400, "a header line without a colon");
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    // Any value counts as a Transfer-Encoding, chunked or not.
    if (named(name, "Transfer-Encoding")) {
      transferEncoding = true;
    } else if (named(name, "Content-Length")) {
      // A list ("5, 5") counts as the same value given twice.
      while (true) {
        const size_t comma = value.find(',');
        // A trailing comma, as in "5,", leaves an empty piece, which is refused as not a number.
        const std::optional<uint64_t> n = decimal(trimmed(value.substr(0, comma)));
        if (!n) return refused(check, 400, "a Content-Length that is not a number");
        if (length && *length != *n) {
          return refused(check, 400, "Content-Length given twice with different values");
        }
        length = n;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    }
  }
  if (length && transferEncoding) {
    return refused(check, 400, "both Content-Length and Transfer-Encoding");
  }
  check.hasBody = transferEncoding || (length && *length > 0);
  if (check.method == "POST" && !length && !transferEncoding) {
    return refused(check, 411,
                   "a POST needs Content-Length (0 for no body) or chunked Transfer-Encoding");
  }
  return check;
}

}  // namespace rtstat::live
