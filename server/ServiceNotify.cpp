#include "server/ServiceNotify.h"

#include <systemd/sd-daemon.h>

namespace rtstat::server {

// The environment is kept (unset_environment 0): STOPPING=1 goes to the
// same socket later. A failed send changes nothing for the server.
void notifyReady(const std::string& status) {
  const std::string message = "READY=1\nSTATUS=" + status;
  sd_notify(0, message.c_str());
}

void notifyStopping() { sd_notify(0, "STOPPING=1\nSTATUS=shutting down"); }

}  // namespace rtstat::server
