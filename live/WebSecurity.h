// What an HTTP endpoint's web configuration puts in force: the TLS context
// for new connections, the users, the extra headers. It is read once at
// start and again on demand (SIGHUP) or when one of its files changes.
//
// A reload reads every file again (the configuration, the certificate, the
// key, the client CA) and swaps the whole state at once; connections in
// flight keep the context they began with, requests already checked are not
// checked again. A reload that fails keeps what is in force and says why;
// so does one that would turn TLS on or off (the program must be restarted
// for that: what it serves, and what its start-up line said, stay true).
//
// reloadIfChanged() looks at the files' stamps (live/FileRead.h), a stat()
// each, cheap enough for a timer of a few seconds. After a failed attempt
// it tries again only once a file changes again: a certificate renewed
// before its key fails once, then loads when the key follows.
//
// Thread safety: load() once, before the object is shared; then every
// member from any thread. Reloads run one at a time (m_reloadMutex);
// m_mutex guards the state and the stamps and is held for copies only.
// Order: m_reloadMutex, then m_mutex.
#ifndef RTSTAT_LIVE_WEBSECURITY_H
#define RTSTAT_LIVE_WEBSECURITY_H

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "live/BasicAuth.h"
#include "live/FileRead.h"
#include "live/TlsContext.h"
#include "live/WebConfig.h"

namespace rtstat::live {

class WebSecurity {
 public:
  struct State {
    WebConfig config;
    TlsContextPtr tls;                  // null: plain HTTP
    std::shared_ptr<BasicAuth> auth;    // null: no users, no authentication
    // "PATH: ..." lines worth logging: an expired certificate, a setting
    // this OpenSSL cannot honour in full, users without TLS.
    std::vector<std::string> warnings;
  };
  using Stamps = std::vector<std::pair<std::string, FileStamp>>;

  // Reads the configuration at path and what it names; false with
  // "PATH: reason" when anything is refused.
  bool load(const std::string& path, std::string& error);

  // The state in force: take it once per connection (its TLS context) or
  // per request (the users, the headers).
  std::shared_ptr<const State> current() const;

  // Reads everything again; on failure (error: "PATH: reason") the state in
  // force stays.
  bool reload(std::string& error);

  enum class Reload { kUnchanged, kReloaded, kFailed };
  // Reloads when a file changed since the last load or attempt.
  Reload reloadIfChanged(std::string& error);

 private:
  // Reads path into state; stamps gets each file's stamp taken before it
  // was read, as far as reading went.
  static bool read(const std::string& path, State& state, Stamps& stamps, std::string& error);
  bool attempt(std::string& error);

  std::string m_path;  // fixed by load()
  std::mutex m_reloadMutex;
  mutable std::mutex m_mutex;
  std::shared_ptr<const State> m_state;  // GUARDED_BY(m_mutex)
  Stamps m_stamps;                       // GUARDED_BY(m_mutex): of the last load or attempt
};

}  // namespace rtstat::live

#endif
