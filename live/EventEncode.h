// The library's events as they travel on a CORBA event channel: a
// CosNotification::StructuredEvent inside a CORBA::Any.
//
//   header.fixed_header.event_type.domain_name  "FaultManagement"
//   header.fixed_header.event_type.type_name    the event type ("fmNEStatusEvent")
//   header.fixed_header.event_name              the source class ("VEMO_EVENT")
//   header.variable_header                      one property "Server": the server's name
//   filterable_data                             the event's attributes, in order,
//                                               names and values as held
//   remainder_of_body                           empty
//
// Thread safety: a pure function; call from any thread (the process's ORB
// must be initialised, as for any Any of strings).
#ifndef RTSTAT_LIVE_EVENTENCODE_H
#define RTSTAT_LIVE_EVENTENCODE_H

#include <omniORB4/CORBA.h>

#include <string>

#include "host/EventBase.h"

namespace rtstat::live {

// The domain of every event of ours.
extern const char* const kEventDomain;  // "FaultManagement"
// The name of the variable-header property that names the sending server.
extern const char* const kServerProperty;  // "Server"

// The names a reader looks for in the events the library sends: the NE
// status event and its two attributes, and the start-up notification with
// the attribute and value that mark it.
extern const char* const kStatusEventType;  // "fmNEStatusEvent"
extern const char* const kStatusTimeStamp;  // "StatusTimeStamp"
extern const char* const kStatusInfos;      // "NEStatusInfos"
extern const char* const kNotifyEventType;  // "fmOtherNotify"
extern const char* const kNotifyAddition;   // "addition"
extern const char* const kStartAddition;    // "FMSTART"

// Fills out with the structured event that carries event for server.
void encodeEvent(const quilmem::EventBase& event, const std::string& server, CORBA::Any& out);

}  // namespace rtstat::live

#endif
