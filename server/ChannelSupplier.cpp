/*
 * Joins the named event channel as a push supplier and pushes encoded events through its proxy.
 * When a push fails, the proxy moves to m_stale and the supplier counts itself out. A thread
 * started by start() wakes every rejoin period; it disconnects the stale proxy, joins again and
 * calls onRejoin. m_mutex guards the proxy and state and is released around every remote call.
 * changed() passes the state to joinedChanged while holding m_changeMutex.
 */
#include "server/ChannelSupplier.h"

#include <omniORB4/omniORB.h>

#include <chrono>

#include "live/EventEncode.h"
#include "live/OrbHelp.h"

namespace rtstat::server {

namespace {

// Longest time a call on the channel may take before it counts as failed.
constexpr CORBA::ULong kCallTimeoutMs = 5000;

std::string seconds(int ms) {
  // Formats a duration for the log: 3000 gives "3 s" and 2500 gives "2500 ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Leaves the channel through proxy; a channel that is gone is left already.
void disconnect(CosEventChannelAdmin::ProxyPushConsumer_ptr proxy) {
  if (CORBA::is_nil(proxy)) return;
  try {
    // Every CORBA exception is swallowed, since a channel that cannot be reached counts as already
    // left.
    proxy->disconnect_push_consumer();
  } catch (const CORBA::Exception&) {
  }
}

}  // namespace

ChannelSupplier::ChannelSupplier(CosNaming::NamingContext_ptr naming, const std::string& channel,
                                 const std::string& server, Hooks hooks, int rejoinPeriodMs)
    : m_naming(CosNaming::NamingContext::_duplicate(naming)),
      m_channel(channel),
      m_server(server),
      m_hooks(std::move(hooks)),
      m_rejoinPeriodMs(rejoinPeriodMs) {}

ChannelSupplier::~ChannelSupplier() { stop(); }

void ChannelSupplier::say(live::LogLevel level, const std::string& line) {
  if (m_hooks.log) m_hooks.log(level, "event channel " + m_channel + ": " + line);
}

void ChannelSupplier::changed() {
  if (!m_hooks.joinedChanged) return;
  // m_changeMutex is held both while the state is read and while the hook runs. Concurrent changes
  // therefore deliver their calls one after another, and each call reads the state as it is at
  // that moment.
  std::lock_guard<std::mutex> order(m_changeMutex);
  bool joined;
  long joins;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    joined = m_joined;
    joins = m_joins;
  }
  m_hooks.joinedChanged(joined, joins);
}

CosEventChannelAdmin::ProxyPushConsumer_ptr ChannelSupplier::join(std::string& why) {
  try {
    CORBA::Object_var object = m_naming->resolve(live::nameOf(m_channel));
    CosEventChannelAdmin::EventChannel_var channel =
        CosEventChannelAdmin::EventChannel::_narrow(object);
    if (CORBA::is_nil(channel)) {
      why = "the name is bound to something that is not an event channel";
      return CosEventChannelAdmin::ProxyPushConsumer::_nil();
    }
    // The time-out is set on the channel reference, which bounds the for_suppliers() call made
    // through it.
    omniORB::setClientCallTimeout(channel, kCallTimeoutMs);
    // Each call may take up to the time-out on a hung channel: a stop
    // request is looked at between them.
    why = "stopping";
    if (stopping()) return CosEventChannelAdmin::ProxyPushConsumer::_nil();
    CosEventChannelAdmin::SupplierAdmin_var admin = channel->for_suppliers();
    if (stopping()) return CosEventChannelAdmin::ProxyPushConsumer::_nil();
    CosEventChannelAdmin::ProxyPushConsumer_var proxy = admin->obtain_push_consumer();
    omniORB::setClientCallTimeout(proxy, kCallTimeoutMs);
    if (stopping()) {
      // The proxy was obtained but never connected, so it is disconnected to release it on the
      // channel's side.
      disconnect(proxy);
      return CosEventChannelAdmin::ProxyPushConsumer::_nil();
    }
    // No supplier object of ours: the channel cannot call us back, and needs not.
    proxy->connect_push_supplier(CosEventComm::PushSupplier::_nil());
    // _retn() hands ownership of the reference to the caller, so the _var does not release it.
    return proxy._retn();
  } catch (const CosNaming::NamingContext::NotFound&) {
    why = "no such name in the naming service";
  } catch (const CORBA::Exception& e) {
    why = live::describe(e);
  }
  return CosEventChannelAdmin::ProxyPushConsumer::_nil();
}

bool ChannelSupplier::stopping() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stopping;
}

bool ChannelSupplier::start() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second call does not join again; it only reports the current state.
    if (m_started) return m_joined;
    m_started = true;
  }
  std::string why;
  CosEventChannelAdmin::ProxyPushConsumer_var proxy = join(why);
  bool joined = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!CORBA::is_nil(proxy)) {
      m_proxy = proxy._retn();
      m_joined = true;
      ++m_joins;
      joined = true;
    }
    // The rejoin thread is started whether or not the first join succeeded. While joined, each of
    // its wakes does nothing.
    m_thread = std::thread([this] { rejoinLoop(); });
  }
  if (joined) {
    changed();
    say(live::LogLevel::Info, "joined");
  } else {
    say(live::LogLevel::Warning,
        "cannot join (" + why + "); trying again every " + seconds(m_rejoinPeriodMs));
  }
  return joined;
}

void ChannelSupplier::stop() {
  CosEventChannelAdmin::ProxyPushConsumer_var proxy;
  CosEventChannelAdmin::ProxyPushConsumer_var stale;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  // The thread is joined before the proxies are taken out. This keeps the rejoin loop from
  // installing a new proxy after stop() has cleared it.
  if (m_thread.joinable()) m_thread.join();
  bool wasJoined;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The proxies are taken out while the lock is held and disconnected after it is released,
    // because a disconnect is a remote call.
    proxy = m_proxy._retn();
    stale = m_stale._retn();
    wasJoined = m_joined;
    m_joined = false;
  }
  disconnect(proxy);
  disconnect(stale);
  if (wasJoined) changed();
}

bool ChannelSupplier::joined() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_joined;
}

long ChannelSupplier::joins() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_joins;
}

void ChannelSupplier::push(const quilmem::EventBase& event) {
  CosEventChannelAdmin::ProxyPushConsumer_var proxy;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_joined) {
      throw quilmem::EventChannelError("event channel " + m_channel + ": not joined");
    }
    // The duplicate keeps the proxy alive for this push even if lost() or stop() releases m_proxy
    // meanwhile.
    proxy = CosEventChannelAdmin::ProxyPushConsumer::_duplicate(m_proxy);
  }
  CORBA::Any any;
  live::encodeEvent(event, m_server, any);
  try {
    proxy->push(any);
  } catch (const CORBA::MARSHAL& e) {
    // This event cannot travel (too large for a limit of either side); the
    // channel itself is fine, and joining again would not help.
    say(live::LogLevel::Warning,
        "push failed (" + live::describe(e) + "); the event is dropped, the channel kept");
    throw quilmem::EventChannelError("event channel " + m_channel +
                                     ": push failed: " + live::describe(e));
  } catch (const CORBA::Exception& e) {
    const std::string why = live::describe(e);
    // Every other CORBA failure, a time-out included, marks the channel as lost. Only the supplier
    // that made this push can do that, and only if that proxy is still the current one.
    lost(proxy, why);
    throw quilmem::EventChannelError("event channel " + m_channel + ": push failed: " + why);
  }
}

void ChannelSupplier::lost(CosEventChannelAdmin::ProxyPushConsumer_ptr proxy,
                           const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Another push may have reported the same loss, or a rejoin replaced it.
    if (!m_joined || m_proxy.in() != proxy) return;
    m_stale = m_proxy._retn();
    m_joined = false;
  }
  m_wake.notify_all();
  changed();
  say(live::LogLevel::Warning,
      "push failed (" + why + "); joining again every " + seconds(m_rejoinPeriodMs));
}

void ChannelSupplier::rejoinLoop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stopping) {
    // Waits the full rejoin period unless stop() sets m_stopping.
    m_wake.wait_for(lock, std::chrono::milliseconds(m_rejoinPeriodMs),
                    [this] { return m_stopping; });
    if (m_stopping || m_joined) continue;
    // The stale proxy is taken out while the lock is held and disconnected after unlocking, so at
    // most one attempt ever disconnects it.
    CosEventChannelAdmin::ProxyPushConsumer_var stale = m_stale._retn();
    lock.unlock();
    // The proxy of a channel that timed out may still exist over there.
    disconnect(stale);
    std::string why;
    CosEventChannelAdmin::ProxyPushConsumer_var proxy = join(why);
    lock.lock();
    if (CORBA::is_nil(proxy)) continue;
    // If a stop came during the join, the new proxy is left at once instead of being installed.
    if (m_stopping) {
      lock.unlock();
      disconnect(proxy);
      lock.lock();
      break;
    }
    m_proxy = proxy._retn();
    m_joined = true;
    ++m_joins;
    lock.unlock();
    changed();
    say(live::LogLevel::Info, "joined again; asking for a full refresh");
    // onRejoin runs only after a join made on this thread, never after the first join in start().
    if (m_hooks.onRejoin) m_hooks.onRejoin();
    lock.lock();
  }
}

}  // namespace rtstat::server
