// rtstat-watch --once: each server's full query, merged into one view and
// printed as its JSON line. No channel.
//
// Thread safety: none; the main thread.
#ifndef RTSTAT_WATCH_ONCEVIEW_H
#define RTSTAT_WATCH_ONCEVIEW_H

#include <ostream>
#include <string>
#include <vector>

#include "live/Log.h"
#include "watch/Servers.h"

namespace rtstat::watch {

// The exit status: 0 with the view printed; 2 when a server cannot be
// reached or has no statistics to give (not started, or stopped).
int showOnce(Servers& servers, const std::vector<std::string>& names, std::ostream& out,
             live::Log& log);

}  // namespace rtstat::watch

#endif
