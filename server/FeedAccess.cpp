/*
 * Guards the HTTP feed and audit endpoints with a bearer token read from a private file.
 * loadTokenFile checks the file and its content and stores the token under a mutex, and clearToken
 * empties it. check compares an Authorization header against a copy taken under the same mutex.
 * With no token, only loopback peers pass. The comparison runs over every byte of the given value
 * rather than stopping at the first difference.
 */
#include "server/FeedAccess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace rtstat::server {

bool isLoopbackAddress(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // Byte 12 of an IPv4-mapped address is the first byte of the IPv4 address.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool sameSecret(const std::string& secret, const std::string& given) {
  // Every byte of given is compared, with a byte of secret or, past its
  // end, with itself; the lengths are compared the same way.
  unsigned char differ = secret.size() == given.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i) {
    const unsigned char s = i < secret.size() ? static_cast<unsigned char>(secret[i])
                                              : static_cast<unsigned char>(given[i]) ^ 0xff;
    differ |= static_cast<unsigned char>(s ^ static_cast<unsigned char>(given[i]));
  }
  // An empty secret never matches, whatever is given. For example, secret "abc" against "abd"
  // differs in the last byte, and against "ab" in length.
  return differ == 0 && !secret.empty();
}

bool FeedAccess::loadTokenFile(const std::string& path, std::string& error) {
  // Opened without waiting for a writer should it be a FIFO (then refused).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot read the token file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  std::string text;
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    error = "cannot read the token file " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    ok = false;
    error = "the token file " + path + " is not a regular file";
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ok = false;
    error = "the token file " + path +
            " may be read or written by others than its owner; make it private (chmod 600)";
  } else {
    // The buffer holds one byte more than a token plus a line end, so an overlong token is read
    // far enough to be detected.
    char buffer[kMaxTokenBytes + 2];
    ssize_t n = 0;
    while (ok && text.size() <= kMaxTokenBytes + 1) {
      n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        error = "cannot read the token file " + path + ": " + std::strerror(errno);
      }
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!ok) return false;

  // One "\n" and then one "\r" are removed, so "tok\r\n" gives "tok".
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) {
    error = "the token file " + path + " holds no token";
    return false;
  }
  if (text.size() > kMaxTokenBytes) {
    error = "the token in " + path + " is longer than " + std::to_string(kMaxTokenBytes) + " bytes";
    return false;
  }
  // Every byte outside '!' to '~' is refused, spaces, control characters and non-ASCII bytes among
  // them.
  for (char c : text) {
    if (c <= ' ' || c > '~') {
      error = "the token file " + path +
              " must hold one token of printable characters without spaces, on one line";
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_token = text;
  return true;
}

void FeedAccess::clearToken() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_token.clear();
}

std::string FeedAccess::token() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_token;
}

FeedAccess::Verdict FeedAccess::check(const std::string& authorization,
                                      const std::string& peer) const {
  const std::string secret = token();
  // Without a token a non-loopback peer is FORBIDDEN, not UNAUTHORIZED, since no credentials could
  // admit it.
  if (secret.empty()) return isLoopbackAddress(peer) ? ALLOWED : FORBIDDEN;
  // "Bearer" in any case, then spaces, then the token.
  static const char kScheme[] = "bearer";
  const size_t schemeBytes = sizeof kScheme - 1;
  // At least one character must follow the six of the scheme.
  if (authorization.size() <= schemeBytes) return UNAUTHORIZED;
  for (size_t i = 0; i < schemeBytes; ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) {
      return UNAUTHORIZED;
    }
  }
  size_t at = schemeBytes;
  // At least one space must follow the scheme, and all of them are skipped, so "Bearer   tok"
  // gives "tok"; trailing spaces stay in the compared value.
  if (authorization[at] != ' ') return UNAUTHORIZED;
  while (at < authorization.size() && authorization[at] == ' ') ++at;
  return sameSecret(secret, authorization.substr(at)) ? ALLOWED : UNAUTHORIZED;
}

}  // namespace rtstat::server
