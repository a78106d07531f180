/*
 * Wraps the ORB calls the watch makes: a naming context resolved once from its URI, per-call
 * lookups of each server's statistics service by name, and a proxy push supplier that connects the
 * consumer given to setConsumer() to the named event channel. connectNaming() must succeed before
 * server(), fetchAll(), requestFullRefresh(), joinChannel() or probe() use m_naming, and
 * setConsumer() must come before joinChannel(). Each method shown catches CORBA exceptions and
 * reports them as a message in error with a false or nil result, so callers branch on the return
 * value alone. m_proxy is the only channel state: nil when not joined or after leaving.
 */
#include "watch/CorbaServers.h"

#include "live/OrbHelp.h"

namespace rtstat::watch {

using live::describe;
using live::nameOf;

Servers::~Servers() = default;

CorbaServers::CorbaServers(CORBA::ORB_ptr orb, const std::string& naming,
                           const std::string& channel)
    : m_orb(CORBA::ORB::_duplicate(orb)), m_namingUri(naming), m_channel(channel) {}

bool CorbaServers::connectNaming(std::string& error) {
  try {
    CORBA::Object_var obj = m_orb->string_to_object(m_namingUri.c_str());
    m_naming = CosNaming::NamingContext::_narrow(obj);
    // _narrow may not have called out: make sure it answers.
    if (CORBA::is_nil(m_naming) || m_naming->_non_existent()) {
      // Both a nil narrow and a context that does not answer end here, with the naming service
      // hint appended so the message says where to look.
      error = "no naming service at " + m_namingUri + "; " + live::namingServiceHint();
      return false;
    }
    return true;
  } catch (const CORBA::Exception& e) {
    error = "cannot reach the naming service at " + m_namingUri + ": " + describe(e) + "; " +
            live::namingServiceHint();
    return false;
  }
}

// Resolves name afresh on every call instead of keeping a reference, so a server that rebound
// after a restart is found again. NotFound is caught before the general CORBA::Exception so the
// message says the name is unbound rather than quoting the exception.
quilmfm::StatisticService_ptr CorbaServers::server(const std::string& name, std::string& error) {
  try {
    CORBA::Object_var obj = m_naming->resolve(nameOf(name));
    quilmfm::StatisticService_var service = quilmfm::StatisticService::_narrow(obj);
    if (CORBA::is_nil(service)) {
      error = "\"" + name + "\" in the naming service is not a statistics service";
      return quilmfm::StatisticService::_nil();
    }
    // _retn() takes ownership out of the _var so the reference survives the return; the caller
    // must hold it in a _var of its own.
    return service._retn();
  } catch (const CosNaming::NamingContext::NotFound&) {
    error = "no server named \"" + name + "\" in the naming service at " + m_namingUri;
  } catch (const CORBA::Exception& e) {
    error = "cannot look up server \"" + name + "\": " + describe(e);
  }
  return quilmfm::StatisticService::_nil();
}

bool CorbaServers::serverAnswers(const std::string& name, std::string& error) {
  quilmfm::StatisticService_var service = server(name, error);
  if (CORBA::is_nil(service)) return false;
  try {
    // _non_existent() makes a remote call even where _narrow did not, so a name still bound to a
    // dead service fails here and not at the first real call.
    if (!service->_non_existent()) return true;
    error = "server \"" + name + "\" is bound in the naming service but its service is gone";
  } catch (const CORBA::Exception& e) {
    error = "server \"" + name + "\" does not answer: " + describe(e);
  }
  return false;
}

namespace {

// The ORB keeps a thread's call time-out with its own record of the thread:
// a thread it did not start gets one for the length of a call.
class OrbThread {
 public:
  // A thread the ORB did not start gets a dummy record for this scope, so the time-out set in
  // probe() has a thread record to live on; the destructor releases only a dummy this object made.
  OrbThread() {
    if (omni_thread::self() == nullptr) m_dummy = omni_thread::create_dummy();
  }
  ~OrbThread() {
    if (m_dummy != nullptr) omni_thread::release_dummy();
  }
  OrbThread(const OrbThread&) = delete;
  OrbThread& operator=(const OrbThread&) = delete;

 private:
  omni_thread* m_dummy = nullptr;
};

}  // namespace

bool CorbaServers::probe(const std::string& name, std::string& error, unsigned long timeoutMs) {
  // The guard must exist before the time-out is set, because the time-out is kept per thread; it
  // then bounds both the lookup and the _non_existent() call inside serverAnswers().
  const OrbThread thread;
  omniORB::setClientThreadCallTimeout(static_cast<CORBA::ULong>(timeoutMs));
  return serverAnswers(name, error);
}

bool CorbaServers::fetchAll(const std::string& name, quilmfm::NEStatusSeq_var& statuses, long& rc,
                            std::string& error) {
  quilmfm::StatisticService_var service = server(name, error);
  if (CORBA::is_nil(service)) return false;
  try {
    CORBA::LongLong timestamp = 0;
    // statuses.out() releases any sequence the _var held before the call; the server's timestamp
    // is discarded and only the return code reaches rc.
    rc = service->getNEStatus(statuses.out(), timestamp);
    return true;
  } catch (const CORBA::Exception& e) {
    error = "cannot query server \"" + name + "\": " + describe(e);
    return false;
  }
}

bool CorbaServers::requestFullRefresh(const std::string& name, std::string& error) {
  quilmfm::StatisticService_var service = server(name, error);
  if (CORBA::is_nil(service)) return false;
  try {
    service->requestFullRefresh();
    return true;
  } catch (const CORBA::Exception& e) {
    error = "cannot ask server \"" + name + "\" for a full refresh: " + describe(e);
    return false;
  }
}

void CorbaServers::setConsumer(CosEventComm::PushConsumer_ptr consumer) {
  // _duplicate gives m_consumer a reference of its own, so the caller keeps ownership of consumer;
  // a later call replaces the consumer joinChannel() will connect.
  m_consumer = CosEventComm::PushConsumer::_duplicate(consumer);
}

bool CorbaServers::joinChannel(std::string& error) {
  try {
    // A proxy whose object still exists is kept and the call returns true without reconnecting;
    // one whose object is gone is dropped and a new one obtained from the channel.
    if (!CORBA::is_nil(m_proxy)) {
      if (!m_proxy->_non_existent()) return true;
      m_proxy = CosEventChannelAdmin::ProxyPushSupplier::_nil();
    }
    CORBA::Object_var obj = m_naming->resolve(nameOf(m_channel));
    CosEventChannelAdmin::EventChannel_var channel =
        CosEventChannelAdmin::EventChannel::_narrow(obj);
    if (CORBA::is_nil(channel)) {
      error = "\"" + m_channel + "\" in the naming service is not an event channel";
      return false;
    }
    CosEventChannelAdmin::ConsumerAdmin_var admin = channel->for_consumers();
    CosEventChannelAdmin::ProxyPushSupplier_var proxy = admin->obtain_push_supplier();
    // Connecting before storing means a throw from connect_push_consumer leaves m_proxy nil, so
    // the next call starts over from the lookup.
    proxy->connect_push_consumer(m_consumer);
    m_proxy = proxy._retn();
    return true;
  } catch (const CosNaming::NamingContext::NotFound&) {
    error = "no event channel named \"" + m_channel + "\" in the naming service at " + m_namingUri;
  } catch (const CORBA::Exception& e) {
    error = "cannot join the event channel \"" + m_channel + "\": " + describe(e);
  }
  return false;
}

bool CorbaServers::channelAlive() {
  // A nil proxy means never joined or left; an exception from the remote check counts as a dead
  // channel instead of propagating.
  if (CORBA::is_nil(m_proxy)) return false;
  try {
    return !m_proxy->_non_existent();
  } catch (const CORBA::Exception&) {
    return false;
  }
}

void CorbaServers::leaveChannel() {
  if (CORBA::is_nil(m_proxy)) return;
  try {
    m_proxy->disconnect_push_supplier();
  } catch (const CORBA::Exception&) {
    // Gone already: nothing to leave.
  }
  // Cleared whether or not the disconnect reached the channel, so channelAlive() then reports
  // false and joinChannel() obtains a new proxy.
  m_proxy = CosEventChannelAdmin::ProxyPushSupplier::_nil();
}

}  // namespace rtstat::watch
