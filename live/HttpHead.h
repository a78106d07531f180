// A request's head as the HTTP server's intake sees it before a worker
// takes the request: where the head ends, and the framing rules that must
// hold before anything reads a body. A server behind a proxy must never
// read a request's body differently from the proxy, so any doubt about
// where a body ends is refused, and the connection closed:
//   - Content-Length given more than once with different values, or one
//     that is not a decimal number: 400;
//   - Content-Length together with Transfer-Encoding: 400;
//   - a POST with neither: 411 (its body could be taken for the next
//     request);
//   - a control character (other than a tab) in the request line or a
//     header, a folded header line, a header line without a colon: 400.
// What else a head may get wrong is cpp-httplib's to answer.
//
// Thread safety: functions of their arguments only.
#ifndef RTSTAT_LIVE_HTTPHEAD_H
#define RTSTAT_LIVE_HTTPHEAD_H

#include <cstddef>
#include <string>
#include <string_view>

namespace rtstat::live {

// The length of the head at the start of bytes, through the empty line that
// ends it (CRLF or a bare LF); 0 while it has not all come.
size_t headLength(std::string_view bytes);

struct HeadCheck {
  int status = 0;     // 0: the request may be served; otherwise its answer
  std::string error;  // why, for the answer's body
  std::string method;
  std::string path;      // the target without its query
  bool hasBody = false;  // Content-Length above 0, or Transfer-Encoding
};

// Checks a whole head (as headLength() delimits it).
HeadCheck checkHead(std::string_view head);

}  // namespace rtstat::live

#endif
