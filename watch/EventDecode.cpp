/*
 * Decodes the Any pushed by the event channel as a CosNotification::StructuredEvent and checks its
 * domain, type and properties against the names from live/EventEncode.h. The two public functions
 * wrap decoders in an anonymous namespace and catch CORBA and standard exceptions, so a malformed
 * event becomes a false result instead of an exception out of ChannelConsumer::push. decodeStatus
 * fills the caller's StatusEvent only after every check passes and explains each failure in
 * reason; decodeStart gives no reason. Properties are found by a linear name search in the
 * variable header or the filterable data.
 */
#include "watch/EventDecode.h"

#include <cstring>

#include <COS/CosNotification.hh>
#include <omniORB4/cdrStream.h>

#include "live/EventEncode.h"

namespace rtstat::watch {

namespace {

// The property named name, or null.
const CosNotification::Property* findProperty(const CosNotification::PropertySeq& props,
                                              const char* name) {
  // Linear scan where the first match wins: with a duplicated property name the earliest one is
  // used. A null name is skipped rather than handed to strcmp.
  for (CORBA::ULong i = 0; i < props.length(); ++i) {
    const char* n = props[i].name.in();
    if (n != nullptr && std::strcmp(n, name) == 0) {
      return &props[i];
    }
  }
  return nullptr;
}

// Null becomes the empty string so that comparisons against the constants need no null check of
// their own.
std::string text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// Reads the value of any into out when its type is equivalent to type;
// false for another type. The value is decoded into the caller's object:
// a value that does not decode throws CORBA::MARSHAL and leaves nothing
// behind, where omniORB's own >>= would lose the copy it was filling.
template <typename T>
bool extract(const CORBA::Any& any, CORBA::TypeCode_ptr type, T& out) {
  CORBA::TypeCode_var held = any.type();
  if (!held->equivalent(type)) return false;
  // Re-marshals the held value into a memory stream and unmarshals it into out with the generated
  // <<= operator, which throws on bytes that do not fit the type.
  cdrMemoryStream stream;
  any.NP_marshalDataOnly(stream);
  out <<= stream;
  return true;
}

bool decodeStatus(const CORBA::Any& any, StatusEvent& event, std::string& reason) {
  CosNotification::StructuredEvent structured;
  if (!extract(any, CosNotification::_tc_StructuredEvent, structured)) {
    reason = "not a structured event";
    return false;
  }
  const CosNotification::StructuredEvent* se = &structured;
  const CosNotification::EventType& type = se->header.fixed_header.event_type;
  const std::string domain = text(type.domain_name.in());
  const std::string typeName = text(type.type_name.in());
  // The domain is checked first so a foreign event is described by domain and type; the server
  // name is required before the type check, so a non-status event of ours still names its server
  // in reason.
  if (domain != live::kEventDomain) {
    reason = "an event of domain \"" + domain + "\", type \"" + typeName + "\"";
    return false;
  }

  const CosNotification::Property* server =
      findProperty(se->header.variable_header, live::kServerProperty);
  const char* serverName = nullptr;
  // Extracting into const char* leaves the string owned by the property inside structured, which
  // lives until the function returns; it is copied into event.server only at the end.
  if (server == nullptr || !(server->value >>= serverName) || serverName == nullptr) {
    reason =
        "an event of type \"" + typeName + "\" without a \"" + live::kServerProperty + "\" name";
    return false;
  }
  if (typeName != live::kStatusEventType) {
    reason = "an event of type \"" + typeName + "\" from server \"" + serverName + "\"";
    return false;
  }

  const CosNotification::Property* stamp =
      findProperty(se->filterable_data, live::kStatusTimeStamp);
  CORBA::Long timeStamp = 0;
  // The time stamp must be held as a CORBA long: another integer type fails >>= and the event is
  // skipped with this reason.
  if (stamp == nullptr || !(stamp->value >>= timeStamp)) {
    reason = std::string("a status event from server \"") + serverName + "\" without a long \"" +
             live::kStatusTimeStamp + "\"";
    return false;
  }
  const CosNotification::Property* infos = findProperty(se->filterable_data, live::kStatusInfos);
  quilmfm::NEStatusSeq statuses;
  // The sequence goes through extract() rather than >>=, so bytes that do not match throw MARSHAL
  // into decodeStatusEvent's catch.
  if (infos == nullptr || !extract(infos->value, quilmfm::_tc_NEStatusSeq, statuses)) {
    reason = std::string("a status event from server \"") + serverName +
             "\" without an NE status sequence in \"" + live::kStatusInfos + "\"";
    return false;
  }

  // Reached only when every field decoded, so a skipped event leaves the caller's event as it was.
  event.server = serverName;
  event.eventType = typeName;
  event.statusTimeStamp = timeStamp;
  event.statuses = statuses;
  return true;
}

// Same layout checks as decodeStatus but silent: false for anything that is not a notify event of
// our domain with a server name and the start addition.
bool decodeStart(const CORBA::Any& any, std::string& server) {
  CosNotification::StructuredEvent structured;
  if (!extract(any, CosNotification::_tc_StructuredEvent, structured)) return false;
  const CosNotification::StructuredEvent* se = &structured;
  const CosNotification::EventType& type = se->header.fixed_header.event_type;
  if (text(type.domain_name.in()) != live::kEventDomain ||
      text(type.type_name.in()) != live::kNotifyEventType) {
    return false;
  }
  const CosNotification::Property* name =
      findProperty(se->header.variable_header, live::kServerProperty);
  const char* serverName = nullptr;
  if (name == nullptr || !(name->value >>= serverName) || serverName == nullptr) return false;
  const CosNotification::Property* addition =
      findProperty(se->filterable_data, live::kNotifyAddition);
  const char* what = nullptr;
  // The addition must be a string equal to the start marker; any other notification of ours is not
  // a start.
  if (addition == nullptr || !(addition->value >>= what) || what == nullptr ||
      std::strcmp(what, live::kStartAddition) != 0) {
    return false;
  }
  server = serverName;
  return true;
}

}  // namespace

// The values inside an Any received are decoded when first extracted: bytes
// that do not match their type code show up there, as a CORBA exception.
bool decodeStatusEvent(const CORBA::Any& any, StatusEvent& event, std::string& reason) {
  try {
    return decodeStatus(any, event, reason);
  } catch (const CORBA::Exception& e) {
    // _name() gives the exception's type name, such as MARSHAL, which the skip warning then shows.
    reason = std::string("an event that cannot be decoded (") + e._name() + ")";
  } catch (const std::exception& e) {
    reason = std::string("an event that cannot be decoded (") + e.what() + ")";
  }
  return false;
}

bool decodeServerStart(const CORBA::Any& any, std::string& server) {
  try {
    // Failures are dropped without a reason: ChannelConsumer::push tries this only after
    // decodeStatusEvent refused the event, and reports that function's reason.
    return decodeStart(any, server);
  } catch (const CORBA::Exception&) {
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace rtstat::watch
