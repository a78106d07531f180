/*
 * Builds a CosNotification::StructuredEvent from a library event and stores it in a CORBA::Any:
 * fixed header from the event's type and source class, one variable-header property naming the
 * server, and one filterable property per attribute, in attribute order.
 */
#include "live/EventEncode.h"

#include <COS/CosNotification.hh>

namespace rtstat::live {

const char* const kEventDomain = "FaultManagement";
const char* const kServerProperty = "Server";
const char* const kStatusEventType = "fmNEStatusEvent";
const char* const kStatusTimeStamp = "StatusTimeStamp";
const char* const kStatusInfos = "NEStatusInfos";
const char* const kNotifyEventType = "fmOtherNotify";
const char* const kNotifyAddition = "addition";
const char* const kStartAddition = "FMSTART";

void encodeEvent(const quilmem::EventBase& event, const std::string& server, CORBA::Any& out) {
  CosNotification::StructuredEvent structured;
  CosNotification::FixedEventHeader& fixed = structured.header.fixed_header;
  fixed.event_type.domain_name = kEventDomain;
  fixed.event_type.type_name = event.getEventType().c_str();
  fixed.event_name = event.getSourceClass().c_str();

  // Exactly one variable-header property is set, the server's name, inserted as a string Any.
  structured.header.variable_header.length(1);
  structured.header.variable_header[0].name = kServerProperty;
  structured.header.variable_header[0].value <<= server.c_str();

  const int count = event.attributeNum();
  // The sequence is sized from attributeNum before filling, so index i addresses the ith attribute
  // directly.
  structured.filterable_data.length(static_cast<CORBA::ULong>(count));
  for (int i = 0; i < count; ++i) {
    CosNotification::Property& p = structured.filterable_data[static_cast<CORBA::ULong>(i)];
    p.name = event.attrNameAt(i).c_str();
    p.value = event.attrValue(i);  // a copy of the value, whatever its type
  }
  // remainder_of_body stays an empty Any (type tk_null).
  out <<= structured;
}

}  // namespace rtstat::live
