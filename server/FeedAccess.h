// Who may post feed lines over HTTP. With a token (--http-token-file), a
// request must carry "Authorization: Bearer TOKEN", compared in constant
// time, from any peer, loopback included (401 otherwise). Without one, only
// peers on a loopback address may post (403 to the others).
//
// The token file holds one token: printable ASCII without spaces, on its
// first line (a final newline is allowed), at most kMaxTokenBytes. The file
// must be a regular file that neither its group nor others may read or
// write, as with an ssh key: otherwise rtstatd refuses to start.
//
// A reload (SIGHUP) may read the token file again, or drop the token.
//
// Thread safety: every member may be called from any thread; a load that
// fails leaves the token that was there.
#ifndef RTSTAT_SERVER_FEEDACCESS_H
#define RTSTAT_SERVER_FEEDACCESS_H

#include <cstddef>
#include <mutex>
#include <string>

namespace rtstat::server {

// True for an IPv4 address in 127.0.0.0/8, ::1, or an IPv4-mapped IPv6
// address of the former.
bool isLoopbackAddress(const std::string& address);

// True when given equals secret; the time taken depends on given's length
// alone, never on how much of secret it matches.
bool sameSecret(const std::string& secret, const std::string& given);

class FeedAccess {
 public:
  static constexpr size_t kMaxTokenBytes = 4096;

  // Reads the token from path; false with the message for the operator.
  bool loadTokenFile(const std::string& path, std::string& error);
  // No token any more: loopback peers only.
  void clearToken();

  enum Verdict { ALLOWED, UNAUTHORIZED, FORBIDDEN };
  // authorization: the request's Authorization header ("" when none);
  // peer: its remote address.
  Verdict check(const std::string& authorization, const std::string& peer) const;

 private:
  std::string token() const;

  mutable std::mutex m_mutex;
  std::string m_token;  // guarded by m_mutex
};

}  // namespace rtstat::server

#endif
