// HTTP for the tests, on plain sockets to 127.0.0.1: a request is written
// byte for byte as the test gives it (so that a test can send what no
// client library would: a huge URL, a body over the limit, a byte a
// second), and the reply is read until the server closes the connection or
// the reply's Content-Length is in, within a bound.
//
// Thread safety: the functions are reentrant.
#ifndef RTSTAT_TESTS_SUPPORT_RAWHTTP_H
#define RTSTAT_TESTS_SUPPORT_RAWHTTP_H

#include <string>

namespace rtstat_test {

struct HttpReply {
  int status = 0;     // 0: no complete status line came
  std::string head;   // the status line and the headers
  std::string body;
  // The value of header name (case-insensitive), "" when absent.
  std::string header(const std::string& name) const;
};

// The port of an address "HOST:PORT" (as a server's ready line names it).
int portOf(const std::string& address);
// A socket connected to 127.0.0.1:port, or -1.
int connectLoopback(int port);
// Reads a reply from fd, at most timeoutMs.
HttpReply readReply(int fd, int timeoutMs);
// Sends request on a new connection and reads the reply.
HttpReply exchange(int port, const std::string& request, int timeoutMs = 10000);

// GET target with "Connection: close"; extra: more header lines, each
// ending in \r\n.
HttpReply httpGet(int port, const std::string& target, const std::string& extra = "",
                  int timeoutMs = 10000);
HttpReply httpPost(int port, const std::string& target, const std::string& contentType,
                   const std::string& body, const std::string& extra = "", int timeoutMs = 10000);

// Percent-encodes text for a query string.
std::string urlEncoded(const std::string& text);

}  // namespace rtstat_test

#endif
