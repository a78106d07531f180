// Reading NE status events received from the event channel.
//
// rtstatd pushes every event as a CORBA::Any holding a
// CosNotification::StructuredEvent: domain "FaultManagement", the event type
// as type_name, the server's name in the variable header's "Server"
// property, and the event's attributes as filterable data. A status event
// ("fmNEStatusEvent") carries "StatusTimeStamp" (long: 0 for a full event,
// otherwise its number) and "NEStatusInfos" (the NE status sequence).
//
// Events come from other processes: nothing here trusts their shape. Every
// value is extracted with >>= and checked; anything else is reported as a
// reason for skipping the event, never a crash.
//
// Thread safety: the functions are reentrant.
#ifndef RTSTAT_WATCH_EVENTDECODE_H
#define RTSTAT_WATCH_EVENTDECODE_H

#include <string>

#include <omniORB4/CORBA.h>

#include "host/NEStatus.hh"

namespace rtstat::watch {

// The fields of a received NE status event that a watch needs.
struct StatusEvent {
  std::string server;     // the "Server" property
  std::string eventType;  // type_name
  CORBA::Long statusTimeStamp = 0;
  quilmfm::NEStatusSeq statuses;
};

// Decodes any into event. Returns true for an NE status event of ours. For
// any other content returns false and sets reason to a short text for the
// warning: what was found instead (not a structured event, another domain or
// type, a missing or mistyped attribute). The event name of a skipped event
// of ours is in reason as well, so that the warning names it.
bool decodeStatusEvent(const CORBA::Any& any, StatusEvent& event, std::string& reason);

// True when any is the start-up notification of one of our servers (type
// "fmOtherNotify", "addition" "FMSTART"): the server's statistics were just
// built anew. Sets server to its "Server" name.
bool decodeServerStart(const CORBA::Any& any, std::string& server);

}  // namespace rtstat::watch

#endif
