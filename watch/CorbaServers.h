// The watch's connections: the naming service, the statistics service of
// each server (looked up by name at each use, so that a restarted server is
// found again), and the event channel joined as a push consumer. Every call
// is bounded by the ORB's call time-out; failures come back as messages.
//
// Thread safety: the watch's main thread alone uses it, except probe(),
// which the liveness checker's thread calls once connectNaming() has
// returned (it reads only the naming context, whose calls the ORB makes
// safe from any thread).
#ifndef RTSTAT_WATCH_CORBASERVERS_H
#define RTSTAT_WATCH_CORBASERVERS_H

#include <COS/CosEventChannelAdmin.hh>
#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <string>

#include "StatisticService.hh"
#include "watch/Servers.h"

namespace rtstat::watch {

class CorbaServers : public Servers {
 public:
  // naming: the naming service's URI; channel: the channel's name in it.
  CorbaServers(CORBA::ORB_ptr orb, const std::string& naming, const std::string& channel);

  // Reaches the naming service; false with a message when it cannot.
  bool connectNaming(std::string& error);
  // True when server is bound and its service answers.
  bool serverAnswers(const std::string& server, std::string& error);
  // serverAnswers() with every call of this thread bounded by timeoutMs:
  // the liveness check.
  bool probe(const std::string& server, std::string& error, unsigned long timeoutMs);
  // The consumer that joinChannel() connects.
  void setConsumer(CosEventComm::PushConsumer_ptr consumer);
  // Leaves the channel (a channel that is gone is left already).
  void leaveChannel();

  bool fetchAll(const std::string& server, quilmfm::NEStatusSeq_var& statuses, long& rc,
                std::string& error) override;
  bool requestFullRefresh(const std::string& server, std::string& error) override;
  bool channelAlive() override;
  bool joinChannel(std::string& error) override;

 private:
  // The statistics service bound under name, or nil with a message.
  quilmfm::StatisticService_ptr server(const std::string& name, std::string& error);

  CORBA::ORB_var m_orb;
  const std::string m_namingUri;
  const std::string m_channel;
  CosNaming::NamingContext_var m_naming;
  CosEventComm::PushConsumer_var m_consumer;
  CosEventChannelAdmin::ProxyPushSupplier_var m_proxy;
};

}  // namespace rtstat::watch

#endif
