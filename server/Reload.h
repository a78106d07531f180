// What SIGHUP changes in a running rtstatd. The daemon reads its command
// line and --config file again and hands the settings it had and the new
// ones to each reload hook; a hook applies what it owns (the log's level and
// format, the audit period, the HTTP token file, ...) and says what it did.
// A setting that differs and that no hook owns keeps its running value and
// is named as needing a restart.
//
// A part that can take new settings while it runs adds a hook, with the
// configuration keys it owns ("log-level", the long option's name without
// its dashes). Every option of rtstatd has an entry in optionValues(), so
// that a change of it is seen.
//
// Thread safety: hooks are added while the daemon starts, before any reload;
// run() is called by one thread at a time (the daemon's signal thread).
#ifndef RTSTAT_SERVER_RELOAD_H
#define RTSTAT_SERVER_RELOAD_H

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server/ServerOptions.h"

namespace rtstat::server {

// Each option's current value as text, by configuration key.
std::map<std::string, std::string> optionValues(const ServerOptions& options);

struct ReloadOutcome {
  std::vector<std::string> reloaded;  // "log level debug", "token file FILE read again"
  std::vector<std::string> failed;    // why a setting could not be taken; the old one stays
  std::vector<std::string> restart;   // keys changed that only a restart applies
};

class ReloadHooks {
 public:
  // Applies what it owns from after (before: the settings in use); adds
  // what it did to outcome.reloaded, or why it could not to outcome.failed.
  using Hook = std::function<void(const ServerOptions& before, const ServerOptions& after,
                                  ReloadOutcome& outcome)>;

  void add(std::vector<std::string> keys, Hook hook);

  // Runs every hook in the order added; outcome.restart: the keys whose
  // value differs between started (the settings rtstatd started with) and
  // after, that no hook owns.
  ReloadOutcome run(const ServerOptions& started, const ServerOptions& before,
                    const ServerOptions& after) const;

 private:
  mutable std::mutex m_mutex;
  std::set<std::string> m_keys;  // guarded by m_mutex
  std::vector<Hook> m_hooks;     // guarded by m_mutex
};

}  // namespace rtstat::server

#endif
