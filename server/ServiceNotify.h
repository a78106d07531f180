// rtstatd's word to the service manager: when systemd started it as a
// Type=notify service (NOTIFY_SOCKET set), READY=1 once the service is bound
// and the ready line printed, STOPPING=1 when it starts to shut down.
// Without NOTIFY_SOCKET nothing is sent.
//
// Thread safety: the main thread calls it; sd_notify itself is reentrant.
#ifndef RTSTAT_SERVER_SERVICENOTIFY_H
#define RTSTAT_SERVER_SERVICENOTIFY_H

#include <string>

namespace rtstat::server {

// READY=1, with status as the unit's status text.
void notifyReady(const std::string& status);
// STOPPING=1.
void notifyStopping();

}  // namespace rtstat::server

#endif
