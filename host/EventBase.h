// The server's structured events and its event channel.
//
// An EventBase refers to a shared body (event type, source class, partition
// and positional attributes, each a name and a CORBA::Any). Copying an
// EventBase copies the body; eventBody(p) makes an event share another's.
// The channel delivers a deep copy of every sent event to its subscribers,
// synchronously on the sending thread. EventChannel and its fault switches
// belong to the reference host, not to the platform interface.
#ifndef RTSTAT_HOST_EVENTBASE_H
#define RTSTAT_HOST_EVENTBASE_H

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <omniORB4/CORBA.h>

namespace quilmem {

struct EventAttribute {
  std::string name;
  CORBA::Any value;
};

struct EventBody {
  std::string eventType;
  std::string sourceClass;
  int partition = 0;
  std::vector<EventAttribute> attributes;
};

class EventBase {
 public:
  // Attributes every fresh event carries ("EventTime" and "EventSeq").
  static const int BASE_ATTRIBUTES = 2;

  EventBase();
  EventBase(const EventBase& other);  // copies the body
  EventBase& operator=(const EventBase& other);
  virtual ~EventBase();

  void setEventType(const char* type);
  void setSourceClass(const char* sourceClass);
  void setPartition(int partition);
  const std::string& getEventType() const;
  const std::string& getSourceClass() const;
  int getPartition() const;

  int attributeNum() const;
  std::shared_ptr<EventBody> eventBody() const;
  // The value at index; an empty Any for an index outside the body.
  const CORBA::Any& attrValue(int index) const;
  // The name at index; empty outside the body.
  std::string attrNameAt(int index) const;

  // A copy with a body of its own.
  EventBase deepCopy() const;

 protected:
  void attributeNum(int count);
  void eventBody(std::shared_ptr<EventBody> body);
  void attrName(int index, const char* name);
  // Writable value at index; the body grows to hold it.
  CORBA::Any& attrValue(int index);

 private:
  std::shared_ptr<EventBody> m_body;
};

// Thrown when an attribute does not hold the expected type.
class EventAttributeTypeMismatch {
 public:
  EventAttributeTypeMismatch(const char* attribute, const char* expectedType)
      : m_attribute(attribute), m_expected(expectedType) {}
  const std::string& attribute() const { return m_attribute; }
  const std::string& expectedType() const { return m_expected; }

 private:
  std::string m_attribute;
  std::string m_expected;
};

// Thrown by the channel on a failure.
class EventChannelError : public std::runtime_error {
 public:
  explicit EventChannelError(const std::string& what) : std::runtime_error(what) {}
};

enum EventClientType { EVENT_SUPPLIER = 0, EVENT_CONSUMER = 1 };
enum ConnectionMode { CONNECT_PUSH = 0, CONNECT_PULL = 1 };

// A supplier's connection to the event channel. Its construction throws
// EventChannelError while the channel's proxy fault switch is on.
class EventSupplierProxy {
 public:
  EventSupplierProxy(EventClientType type, bool reconnect, ConnectionMode mode);
  ~EventSupplierProxy();
};

// --- reference host controls: not part of the platform interface ---
// The library never calls EventChannel: it sends through CCommonEventSender
// and EventSupplierProxy, which the reference host implements on it.

// The event channel of the reference host.
class EventChannel {
 public:
  typedef std::function<void(const EventBase&)> Subscriber;
  static EventChannel* instance();

  // Carries every delivered event beyond the process (a CORBA event channel,
  // say). Called by deliver() on the sending thread, outside the channel's
  // lock, before the subscribers; an exception from it is a failed send.
  typedef std::function<void(const EventBase&)> BackEnd;

  // Hands event to the back end, if any, then a deep copy to every
  // subscriber; throws EventChannelError while the send fault switch is on
  // or when the back end failed (the subscribers then get nothing).
  void deliver(const EventBase& event, const char* caller);

  // Installs (null: removes) the back end. A deliver() already running may
  // still call the previous one.
  void setBackEnd(BackEnd backEnd);

  int subscribe(Subscriber s);
  void unsubscribe(int id);
  void setSendFails(bool fails);
  void setProxyFails(bool fails);
  bool proxyFails() const;
  long sent() const;  // events delivered so far
  void reset();       // no subscribers, no back end, fault switches off, nothing sent

 private:
  EventChannel() = default;
  mutable std::mutex m_mutex;
  std::map<int, Subscriber> m_subscribers;
  std::shared_ptr<const BackEnd> m_backEnd;
  int m_nextId = 1;
  bool m_sendFails = false;
  bool m_proxyFails = false;
  long m_sent = 0;
};

}  // namespace quilmem

namespace quilmfm {

// Sends events on the server's event channel.
class CCommonEventSender {
 public:
  static CCommonEventSender* instance();
  // Sends on the server's default connection. Returns 0.
  int sendEMEvent(quilmem::EventBase& event, const char* caller);
  // Sends through a supplier proxy. Returns 0.
  static int sendEMEvent(quilmem::EventSupplierProxy* proxy, quilmem::EventBase& event,
                         const char* caller);
};

// The server's notification event (operation id, error code, session id and
// a text), as attributes after the base's own.
class CAlmInfoNotify : public quilmem::EventBase {
 public:
  CAlmInfoNotify();
  // Reads a received notification (shares its body).
  explicit CAlmInfoNotify(const quilmem::EventBase& received);

  void setoperationid(long id);
  void seterrorcode(long code);
  void setsessionid(long id);
  void setaddition(const std::string& text);
  long getoperationid() const;
  long geterrorcode() const;
  long getsessionid() const;
  std::string getaddition() const;

 private:
  long getLong(int offset) const;
};

}  // namespace quilmfm

#endif
