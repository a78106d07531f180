// rtstatd's life around the library: the ORB with the live stack's
// defaults, the naming service (retried), the statistics service bound
// under its name, the event channel joined as the back end of the host's
// event channel, and the shutdown in its documented order.
//
// Start-up, in this order, each step false with a message for the operator
// (rtstatd then exits 2): startOrb, findNaming, bindService; then
// joinChannel, which never fails (a channel that cannot be joined is an
// outage that the channel supplier waits out), or keepEventsLocal.
//
// Shutdown: the service object goes once the requests in progress have
// ended; then the library is stopped (under the gate held exclusively);
// then the channel is left and the ORB shut down. A runtime destroyed
// without shutdown() (a failed start) destroys its ORB.
//
// Thread safety: the main thread calls every member. The servant runs on
// the ORB's threads, the channel supplier on the library's publishing
// thread and a thread of its own; they reach the library through the gate.
#ifndef RTSTAT_SERVER_SERVERRUNTIME_H
#define RTSTAT_SERVER_SERVERRUNTIME_H

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "live/Log.h"
#include "live/OrbHelp.h"
#include "server/ChannelSupplier.h"
#include "server/LibraryGate.h"
#include "server/RuntimeState.h"
#include "server/StatisticServant.h"
#include "server/StopSignal.h"

namespace rtstat::server {

// How long the naming service is tried at start before rtstatd gives up.
constexpr int kNamingRetrySeconds = 10;

// The most requests rtstatd's ORB serves at once.
constexpr int kServerThreads = 4;

// The ORB defaults of rtstatd: those of the live stack, and requests served
// by a pool of kServerThreads threads instead of a thread per connection, so
// that many clients sending large requests at once cannot make the server
// hold more than kServerThreads of them in memory (the others wait on
// their connections, unread).
std::vector<live::OrbDefault> serverOrbDefaults();

class ServerRuntime {
 public:
  ServerRuntime(live::Log& log, RuntimeState& state, const StopSignal& stop);
  ~ServerRuntime();
  ServerRuntime(const ServerRuntime&) = delete;
  ServerRuntime& operator=(const ServerRuntime&) = delete;

  // The ORB, with the live stack's defaults before the caller's -ORB
  // options (which win). It comes first: the library's events need it.
  bool startOrb(const std::string& argv0, const std::vector<std::string>& orbArgs,
                std::string& error);
  // Resolves the naming service, retrying for kNamingRetrySeconds.
  bool findNaming(const std::string& uri, std::string& error);
  // Activates the service object and (re)binds it under name.
  bool bindService(const std::string& name, LibraryGate& gate, std::string& error);
  // Every event the library sends is shown to tap (when set) before it
  // leaves the process, on the sending thread. Set it before joinChannel
  // or keepEventsLocal.
  using EventTap = std::function<void(const quilmem::EventBase&)>;
  void setEventTap(EventTap tap) { m_tap = std::move(tap); }
  // An HA node publishes only while it acts: events sent while mayPublish()
  // is false are dropped (not pushed on the channel). Before joinChannel.
  void setPublishGate(std::function<bool()> mayPublish) { m_mayPublish = std::move(mayPublish); }
  // Joins channel as a push supplier for server's events, and makes it the
  // back end of the host's event channel.
  void joinChannel(const std::string& channel, const std::string& server, LibraryGate& gate);
  // Without a channel (--no-channel): events stay in the process; the tap
  // still sees them.
  void keepEventsLocal();

  // The documented shutdown; stopLibrary stops the library in its order.
  void shutdown(LibraryGate& gate, const std::function<void()>& stopLibrary);

 private:
  live::Log& m_log;
  RuntimeState& m_state;
  const StopSignal& m_stop;
  std::vector<std::string> m_orbArgs;  // kept for the ORB's life
  std::string m_namingUri;
  CORBA::ORB_var m_orb;
  CosNaming::NamingContext_var m_naming;
  PortableServer::POA_var m_poa;
  PortableServer::Servant_var<StatisticServant> m_servant;
  std::unique_ptr<ChannelSupplier> m_supplier;
  EventTap m_tap;
  std::function<bool()> m_mayPublish;
  bool m_down = false;
};

}  // namespace rtstat::server

#endif
