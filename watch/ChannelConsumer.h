// The watch's push consumer on the event channel: decodes what the channel
// pushes and hands it to the inbox, nothing else. Events that are not ours
// are counted by the skip reporter.
//
// Thread safety: push() and disconnect_push_consumer() run on the ORB's
// threads; takeDisconnected() on the main thread.
#ifndef RTSTAT_WATCH_CHANNELCONSUMER_H
#define RTSTAT_WATCH_CHANNELCONSUMER_H

#include <COS/CosEventComm.hh>

#include <atomic>

#include "watch/Inbox.h"
#include "watch/Warnings.h"

namespace rtstat::watch {

class ChannelConsumer : public POA_CosEventComm::PushConsumer {
 public:
  ChannelConsumer(Inbox& inbox, SkipReporter& skips);

  void push(const CORBA::Any& data) override;
  void disconnect_push_consumer() override { m_disconnected = true; }

  // True once since the channel last disconnected this consumer.
  bool takeDisconnected() { return m_disconnected.exchange(false); }

 private:
  Inbox& m_inbox;
  SkipReporter& m_skips;
  std::atomic<bool> m_disconnected{false};
};

}  // namespace rtstat::watch

#endif
