/*
 * A small blocking HTTP/1.1 client for tests against a server on 127.0.0.1. Each request carries
 * "Connection: close" and goes over its own socket. The request is written with sendAll, and the
 * reply is read until Content-Length is satisfied, the peer closes or a deadline passes. The
 * status and headers are parsed from the raw head, and a failure to connect yields an empty
 * HttpReply.
 */
#include "support/RawHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace rtstat_test {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE; EINTR
// retries the same chunk.
void sendAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the server closed: its reply says why
    at += static_cast<size_t>(n);
  }
}

}  // namespace

// Starts after the first CRLF, so the status line is never matched. Names compare
// case-insensitively with the colon included, so "content-length: 12" yields "12" and
// "Content-Length-X" does not match. The first match wins, and an absent header gives "".
std::string HttpReply::header(const std::string& name) const {
  const std::string wanted = lower(name) + ":";
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const size_t end = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, end == std::string::npos ? end : end - at - 2);
    if (lower(line).rfind(wanted, 0) == 0) {
      std::string value = line.substr(wanted.size());
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
    at = end;
  }
  return "";
}

int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// SOCK_CLOEXEC keeps the socket out of any program a test spawns; -1 on failure.
int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The head is parsed once, when the blank line first arrives. With a head of 40 bytes and a
// Content-Length of 5, the loop stops at 49 bytes. Without Content-Length it reads until close or
// the deadline, and without a head the reply keeps its defaults.
HttpReply readReply(int fd, int timeoutMs) {
  HttpReply reply;
  std::string data;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t headEnd = std::string::npos;
  long length = -1;
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        reply.head = data.substr(0, headEnd);
        std::sscanf(reply.head.c_str(), "HTTP/%*s %d", &reply.status);
        const std::string l = reply.header("Content-Length");
        if (!l.empty()) length = std::stol(l);
      }
    }
    if (headEnd != std::string::npos && length >= 0 &&
        data.size() >= headEnd + 4 + static_cast<size_t>(length)) {
      break;
    }
    const long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p = {fd, POLLIN, 0};
    // A poll timeout or error goes back to recompute the time left, which ends the loop once the
    // deadline has passed.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  if (headEnd != std::string::npos) {
    reply.body = data.substr(headEnd + 4);
    if (length >= 0 && reply.body.size() > static_cast<size_t>(length)) reply.body.resize(length);
  }
  return reply;
}

HttpReply exchange(int port, const std::string& request, int timeoutMs) {
  const int fd = connectLoopback(port);
  if (fd < 0) return {};
  // A server that reads nothing cannot hold the send beyond the bound.
  timeval bound{};
  bound.tv_sec = timeoutMs / 1000;
  bound.tv_usec = (timeoutMs % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sendAll(fd, request);
  HttpReply reply = readReply(fd, timeoutMs);
  ::close(fd);
  return reply;
}

// extra must be whole header lines, each ending in CRLF; the final CRLF ends the head.
HttpReply httpGet(int port, const std::string& target, const std::string& extra, int timeoutMs) {
  return exchange(port,
                  "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                      extra + "\r\n",
                  timeoutMs);
}

HttpReply httpPost(int port, const std::string& target, const std::string& contentType,
                   const std::string& body, const std::string& extra, int timeoutMs) {
  std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!contentType.empty()) request += "Content-Type: " + contentType + "\r\n";
  // Content-Length is always sent, even for an empty body, so the server need not wait for more.
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
  return exchange(port, request, timeoutMs);
}

// Keeps the unreserved characters and percent-encodes every other byte in upper-case hex: a space
// becomes %20, not "+", and a two-byte UTF-8 character becomes two escapes.
std::string urlEncoded(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace rtstat_test
