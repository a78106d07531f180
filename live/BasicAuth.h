// HTTP basic authentication against the users of a web configuration
// (live/WebConfig.h): user names with bcrypt hashes, checked with the
// system's crypt (libxcrypt).
//
// Timing: a name that is no user's costs the same bcrypt as a user's (a
// dummy hash of the users' highest cost is checked), so the time of a
// refusal does not tell whether the name exists; hashes are compared in
// constant time.
//
// Cache: bcrypt is slow on purpose (tens of milliseconds at cost 10), too
// slow for a browser's every request. A success is remembered, for
// cacheSeconds, as a keyed hash (HMAC-SHA-256 under a random key made for
// this object) of the user name and password: neither is kept in memory,
// and the key dies with the object (a reload of the users makes a new
// one). At most cacheEntries successes are held (the oldest go first).
// Refusals are never remembered: every wrong password costs a bcrypt.
//
// Nothing here logs; the result carries the user's name on success only
// (a name sent with a wrong password may be a password typed in the wrong
// field) and never the password.
//
// Thread safety: check() from any thread; the cache's mutex is held for
// lookups and insertions only, never during a bcrypt.
#ifndef RTSTAT_LIVE_BASICAUTH_H
#define RTSTAT_LIVE_BASICAUTH_H

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace rtstat::live {

class BasicAuth {
 public:
  enum class Outcome {
    kGranted,
    kMissing,    // no Authorization header
    kMalformed,  // not "Basic" with base64 of "user:password"
    kRefused,    // no such user, or a wrong password
  };
  struct Result {
    Outcome outcome;
    std::string user;  // on kGranted only
  };

  // users: name and bcrypt hash, as the web configuration's reader checked
  // them.
  explicit BasicAuth(std::vector<std::pair<std::string, std::string>> users,
                     size_t cacheEntries = 256, int cacheSeconds = 300);
  BasicAuth(const BasicAuth&) = delete;
  BasicAuth& operator=(const BasicAuth&) = delete;

  // authorization: the Authorization header's value, null when the
  // request has none.
  Result check(const std::string* authorization);

  // The challenge for a 401 answer's WWW-Authenticate header.
  static const char kChallenge[];

  // bcrypt computations done so far (a cached success needs none).
  uint64_t hashed() const { return m_hashed.load(); }

 private:
  using Key = std::array<unsigned char, 32>;

  bool verify(const std::string& password, const std::string& hash);
  Key keyOf(const std::string& user, const std::string& password) const;
  bool cached(const Key& key);
  void remember(const Key& key);

  const std::vector<std::pair<std::string, std::string>> m_users;
  std::string m_dummyHash;                   // fixed after construction
  std::array<unsigned char, 32> m_secret{};  // fixed after construction
  size_t m_cacheEntries;                     // fixed after construction
  const std::chrono::steady_clock::duration m_cacheFor;
  std::atomic<uint64_t> m_hashed{0};

  std::mutex m_mutex;
  std::map<Key, std::chrono::steady_clock::time_point>
      m_cache;  // GUARDED_BY(m_mutex): key -> until
};

}  // namespace rtstat::live

#endif
