// The CORBA back end of the host's event channel: a push supplier on a
// CosEventChannelAdmin::EventChannel found by name in the naming service.
//
// push() encodes an event (see EventEncode.h) and pushes it through the
// proxy push consumer. A push that throws, or that does not return within
// the ORB's client call time-out (5 s in rtstatd), is a failed send: push()
// throws quilmem::EventChannelError and the supplier counts itself out of
// the channel. (An event that cannot be marshalled, one too large for a
// message-size limit say, is a failed send that leaves the channel joined.)
// From then on, and when the channel could not be joined at start, a thread
// of its own tries to join again every rejoin period; after such a join it
// calls onRejoin (rtstatd asks for a full refresh there), so that the next
// cycle gives every consumer the whole state again. While out of the
// channel, push() fails at once.
//
// Thread safety: push() may be called from any thread, also concurrently
// with the rejoin thread. m_mutex guards the joined state and the proxy; it
// is never held across a remote call, nor while a hook runs. Hooks run on
// the thread that saw the change (the caller of start() or push(), or the
// rejoin thread).
#ifndef RTSTAT_SERVER_CHANNELSUPPLIER_H
#define RTSTAT_SERVER_CHANNELSUPPLIER_H

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>
#include <COS/CosEventChannelAdmin.hh>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "host/EventBase.h"
#include "live/Log.h"

namespace rtstat::server {

class ChannelSupplier {
 public:
  // What the supplier tells its owner; any of them may be empty.
  struct Hooks {
    std::function<void()> onRejoin;  // joined again after a loss or a failed start
    // One line per change of state ("event channel NAME: joined", ...).
    std::function<void(live::LogLevel, const std::string&)> log;
    // The channel was joined or left: the state now, and the joins so far.
    // Calls are serialised and read the state when made, so the last call
    // always tells the state that holds.
    std::function<void(bool joined, long joins)> joinedChanged;
  };

  // channel: the channel's name in naming (one component, empty kind);
  // server: the server name carried by every event.
  ChannelSupplier(CosNaming::NamingContext_ptr naming, const std::string& channel,
                  const std::string& server, Hooks hooks, int rejoinPeriodMs = 3000);
  ~ChannelSupplier();  // stop()
  ChannelSupplier(const ChannelSupplier&) = delete;
  ChannelSupplier& operator=(const ChannelSupplier&) = delete;

  // Tries to join once, then starts the rejoin thread. False when the first
  // join failed (an outage: the thread keeps trying).
  bool start();
  // Ends the rejoin thread (waiting for an attempt in progress) and leaves
  // the channel. Idempotent.
  void stop();

  // Pushes event; throws quilmem::EventChannelError on a failed send.
  void push(const quilmem::EventBase& event);

  bool joined() const;
  long joins() const;  // successful joins so far

 private:
  // One attempt; the proxy on success, nil with why filled in on failure.
  CosEventChannelAdmin::ProxyPushConsumer_ptr join(std::string& why);
  void lost(CosEventChannelAdmin::ProxyPushConsumer_ptr proxy, const std::string& why);
  void rejoinLoop();
  bool stopping() const;
  void say(live::LogLevel level, const std::string& line);
  void changed();

  CosNaming::NamingContext_var m_naming;
  const std::string m_channel;
  const std::string m_server;
  const Hooks m_hooks;
  const int m_rejoinPeriodMs;

  std::mutex m_changeMutex;  // serialises joinedChanged; taken before m_mutex
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  CosEventChannelAdmin::ProxyPushConsumer_var m_proxy;  // nil while out
  CosEventChannelAdmin::ProxyPushConsumer_var m_stale;  // lost, to disconnect
  bool m_joined = false;
  bool m_stopping = false;
  bool m_started = false;
  long m_joins = 0;
  std::thread m_thread;
};

}  // namespace rtstat::server

#endif
