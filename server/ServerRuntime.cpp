/*
 * Runs rtstatd's CORBA side: the ORB starts, the naming context is resolved with retries, the
 * servant is activated in the root POA and rebound by name, and the host's event channel is
 * pointed either at a ChannelSupplier or at a local tap. The calls depend on each other's members:
 * findNaming needs m_orb, and bindService and joinChannel need m_naming. Hooks running on the
 * ORB's and the supplier's threads write into the shared RuntimeState and its metrics. shutdown
 * tears these down in reverse and sets m_down, so the destructor only cleans up after a failed
 * start.
 */
#include "server/ServerRuntime.h"

#include <chrono>

#include "host/EventBase.h"
#include "live/OrbHelp.h"
#include "server/AlarmGauges.h"

namespace rtstat::server {

std::vector<live::OrbDefault> serverOrbDefaults() {
  // The server's defaults follow the live stack's: one thread pool of kServerThreads instead of a
  // thread per connection.
  std::vector<live::OrbDefault> defaults = live::liveOrbDefaults();
  defaults.push_back({"-ORBthreadPerConnectionPolicy", "0"});
  defaults.push_back({"-ORBmaxServerThreadPoolSize", std::to_string(kServerThreads)});
  return defaults;
}

ServerRuntime::ServerRuntime(live::Log& log, RuntimeState& state, const StopSignal& stop)
    : m_log(log), m_state(state), m_stop(stop) {}

ServerRuntime::~ServerRuntime() {
  // Nothing to do when shutdown already ran or the ORB never started. The naming reference is
  // released before the ORB is destroyed.
  if (m_down || CORBA::is_nil(m_orb)) return;
  m_naming = CosNaming::NamingContext::_nil();
  try {
    m_orb->destroy();
  } catch (const CORBA::Exception&) {
  }
}

bool ServerRuntime::startOrb(const std::string& argv0, const std::vector<std::string>& orbArgs,
                             std::string& error) {
  m_orbArgs = live::orbArguments(argv0, serverOrbDefaults(), orbArgs);
  try {
    m_orb = live::initOrb(m_orbArgs);
    return true;
  } catch (const CORBA::Exception& e) {
    error = "cannot start the ORB (" + live::describe(e) + "); check the -ORB options";
    return false;
  }
}

bool ServerRuntime::findNaming(const std::string& uri, std::string& error) {
  m_namingUri = uri;
  // The deadline is fixed once; with 250 ms pauses between attempts, the loop pauses at most about
  // 40 times in 10 s.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kNamingRetrySeconds);
  std::string why;
  for (;;) {
    try {
      CORBA::Object_var object = m_orb->string_to_object(uri.c_str());
      m_naming = CosNaming::NamingContext::_narrow(object);
      if (!CORBA::is_nil(m_naming)) return true;
      why = "it is not a naming context";
    } catch (const CORBA::BAD_PARAM&) {
      error = "--naming " + uri + " is not a valid object URI (corbaloc::HOST:PORT/NameService)";
      return false;
    } catch (const CORBA::Exception& e) {
      why = live::describe(e);
    }
    if (std::chrono::steady_clock::now() >= end) break;
    // pause returns false when a stop signal arrives, which ends the retries early with that
    // reason.
    if (!m_stop.pause(250)) {
      why = "stopped by a signal";
      break;
    }
  }
  error = "the naming service at " + uri + " does not answer (" + why + ") after " +
          std::to_string(kNamingRetrySeconds) + " s of retries; " + live::namingServiceHint();
  return false;
}

bool ServerRuntime::bindService(const std::string& name, LibraryGate& gate, std::string& error) {
  RuntimeState& state = m_state;
  // The servant's callbacks capture gate and state by reference, so both must outlive it; its
  // request timings are recorded under "corba".
  m_servant = new StatisticServant(
      [&gate] { gate.fullRefresh(); }, &gate.mutex(),
      [&state](const char* operation, long code, double seconds) {
        state.metrics.request("corba", operation, std::to_string(code), seconds);
      });
  try {
    CORBA::Object_var object = m_orb->resolve_initial_references("RootPOA");
    m_poa = PortableServer::POA::_narrow(object);
    PortableServer::POAManager_var poaManager = m_poa->the_POAManager();
    PortableServer::ObjectId_var id = m_poa->activate_object(m_servant);
    CORBA::Object_var ref = m_poa->id_to_reference(id.in());
    // The POA manager accepts requests before the name is rebound, and serviceBound is set only
    // after the rebind succeeds.
    poaManager->activate();
    m_naming->rebind(live::nameOf(name), ref);
    m_state.serviceBound = true;
    return true;
  } catch (const CORBA::Exception& e) {
    error = "cannot bind the service as " + name + " in the naming service at " + m_namingUri +
            " (" + live::describe(e) + ")";
    return false;
  }
}

void ServerRuntime::joinChannel(const std::string& channel, const std::string& server,
                                LibraryGate& gate) {
  RuntimeState& state = m_state;
  live::Log& log = m_log;
  ChannelSupplier::Hooks hooks;
  hooks.onRejoin = [&gate] { gate.fullRefresh(); };
  // "event channel NAME: ..." in text; the channel a field of its own in JSON.
  hooks.log = [&log, channel](live::LogLevel level, const std::string& line) {
    const std::string about = "event channel " + channel;
    // A line such as "event channel RtStatEvents: lost" is logged as "lost", with the channel
    // passed as a field of its own.
    if (line.rfind(about + ": ", 0) == 0) {
      log.write(level, about, {{"channel", channel}}, line.substr(about.size() + 2));
    } else {
      log.write(level, line);
    }
  };
  hooks.joinedChanged = [&state](bool joined, long joins) {
    state.channelJoined = joined;
    state.channelJoins = static_cast<uint64_t>(joins);
    state.metrics.channelJoined.Add({}).Set(joined ? 1 : 0);
  };
  // The gauge reads 0 from the start, before the supplier first reports a join.
  state.metrics.channelJoined.Add({}).Set(0);
  m_supplier = std::make_unique<ChannelSupplier>(m_naming, channel, server, hooks);
  ChannelSupplier* supplier = m_supplier.get();
  // The back end keeps copies of the tap and the gate, so setting either later has no effect. Its
  // raw supplier pointer stays valid because shutdown clears the back end before resetting
  // m_supplier.
  const EventTap tap = m_tap;
  const std::function<bool()> mayPublish = m_mayPublish;
  quilmem::EventChannel::instance()->setBackEnd([supplier, &state, tap,
                                                 mayPublish](const quilmem::EventBase& e) {
    if (tap) tap(e);
    if (mayPublish && !mayPublish()) return;
    try {
      supplier->push(e);
    } catch (...) {
      state.metrics.eventSendFailures.Increment();
      throw;
    }
    state.metrics.eventsSent.Add({{"type", e.getEventType()}}).Increment();
    bool full = false;
    size_t statuses = 0;
    if (readStatusEvent(e, full, statuses)) {
      state.metrics.eventStatuses.Increment(static_cast<double>(statuses));
    }
  });
  m_supplier->start();
}

void ServerRuntime::keepEventsLocal() {
  const EventTap tap = m_tap;
  quilmem::EventChannel::instance()->setBackEnd([tap](const quilmem::EventBase& e) {
    if (tap) tap(e);
  });
}

void ServerRuntime::shutdown(LibraryGate& gate, const std::function<void()>& stopLibrary) {
  try {
    // destroy(false, true) waits for the requests in progress before the POA goes, and it runs
    // before the library is stopped under the gate.
    if (!CORBA::is_nil(m_poa)) m_poa->destroy(false, true);
  } catch (const CORBA::Exception&) {
  }
  gate.close(stopLibrary);
  // The back end is cleared before the supplier stops, so no event reaches a supplier that is
  // being destroyed.
  quilmem::EventChannel::instance()->setBackEnd(nullptr);
  if (m_supplier) m_supplier->stop();
  m_supplier.reset();
  m_naming = CosNaming::NamingContext::_nil();
  m_servant = nullptr;
  m_down = true;
  try {
    m_orb->shutdown(true);
    m_orb->destroy();
  } catch (const CORBA::Exception&) {
  }
}

}  // namespace rtstat::server
