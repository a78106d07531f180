#include "watch/ChannelConsumer.h"

#include <string>
#include <utility>

namespace rtstat::watch {

// Not inlined: GCC's -Warray-bounds misreads the virtual bases of the
// generated servant class when it sees the allocation's size as well (with
// the sanitizers on).
__attribute__((noinline)) ChannelConsumer::ChannelConsumer(Inbox& inbox, SkipReporter& skips)
    : m_inbox(inbox), m_skips(skips) {}

void ChannelConsumer::push(const CORBA::Any& data) {
  InboxItem item;
  std::string reason;
  if (decodeStatusEvent(data, item.event, reason)) {
    m_inbox.put(std::move(item));
  } else if (decodeServerStart(data, item.event.server)) {
    item.serverStart = true;
    m_inbox.put(std::move(item));
  } else {
    m_inbox.touch();
    m_skips.skipped(reason);
  }
}

}  // namespace rtstat::watch
