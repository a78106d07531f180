// The reference host's structured events and event channel.
#include "host/EventBase.h"

#include <atomic>

#include "host/Clock.h"
#include "host/NEStatusSeq.h"

namespace quilmem {

namespace {

// Atomic, so concurrent constructors get distinct numbers. The pre-increment below gives the first
// event 1.
std::atomic<CORBA::Long> g_eventSeq{0};

// A null body yields a fresh empty one, so a copy never holds null and never shares its source's
// body.
std::shared_ptr<EventBody> copyOf(const std::shared_ptr<EventBody>& body) {
  return body ? std::make_shared<EventBody>(*body) : std::make_shared<EventBody>();
}

}  // namespace

// Defined here as well, for callers that bind it to a reference.
const int EventBase::BASE_ATTRIBUTES;

EventBase::EventBase() : m_body(std::make_shared<EventBody>()) {
  // Called before any CORBA::Any of the body is filled. The body starts with exactly the two base
  // slots.
  quilmcommon::ensureOrb();
  m_body->attributes.resize(BASE_ATTRIBUTES);
  m_body->attributes[0].name = "EventTime";
  m_body->attributes[0].value <<=
      static_cast<CORBA::Long>(static_cast<uint32_t>(quilmcommon::Clock::current().now()));
  m_body->attributes[1].name = "EventSeq";
  m_body->attributes[1].value <<= static_cast<CORBA::Long>(++g_eventSeq);
}

EventBase::EventBase(const EventBase& other) : m_body(copyOf(other.m_body)) {}

EventBase& EventBase::operator=(const EventBase& other) {
  // On self-assignment the current body is kept.
  if (this != &other) m_body = copyOf(other.m_body);
  return *this;
}

EventBase::~EventBase() = default;

// A null pointer becomes an empty string, since constructing a std::string from null is undefined.
void EventBase::setEventType(const char* type) { m_body->eventType = type != nullptr ? type : ""; }

void EventBase::setSourceClass(const char* sourceClass) {
  m_body->sourceClass = sourceClass != nullptr ? sourceClass : "";
}

void EventBase::setPartition(int partition) { m_body->partition = partition; }

const std::string& EventBase::getEventType() const { return m_body->eventType; }

const std::string& EventBase::getSourceClass() const { return m_body->sourceClass; }

int EventBase::getPartition() const { return m_body->partition; }

int EventBase::attributeNum() const { return static_cast<int>(m_body->attributes.size()); }

// Hands out the shared body itself. Changes made through it are seen by this event.
std::shared_ptr<EventBody> EventBase::eventBody() const { return m_body; }

const CORBA::Any& EventBase::attrValue(int index) const {
  if (index < 0 || index >= attributeNum()) {
    // Out-of-range reads return one shared, never-deleted empty Any. Unlike the non-const
    // overload, reading never grows the body.
    static const CORBA::Any* const empty = new CORBA::Any;
    return *empty;
  }
  return m_body->attributes[static_cast<size_t>(index)].value;
}

std::string EventBase::attrNameAt(int index) const {
  if (index < 0 || index >= attributeNum()) return std::string();
  return m_body->attributes[static_cast<size_t>(index)].name;
}

EventBase EventBase::deepCopy() const { return EventBase(*this); }

void EventBase::attributeNum(int count) {
  // A negative count means zero. Shrinking below BASE_ATTRIBUTES drops the time and sequence slots
  // too.
  m_body->attributes.resize(count > 0 ? static_cast<size_t>(count) : 0);
}

void EventBase::eventBody(std::shared_ptr<EventBody> body) {
  // A null body is replaced, keeping m_body non-null for every other member.
  m_body = body ? std::move(body) : std::make_shared<EventBody>();
}

void EventBase::attrName(int index, const char* name) {
  // In this non-const member the writable overload is chosen, so a negative index throws before
  // the name is written.
  attrValue(index);  // grows the body
  m_body->attributes[static_cast<size_t>(index)].name = name != nullptr ? name : "";
}

CORBA::Any& EventBase::attrValue(int index) {
  if (index < 0) throw std::out_of_range("negative event attribute index");
  // Growing fills new slots with empty names and values. For example, 2 attributes and index 5
  // give 6.
  if (index >= attributeNum()) m_body->attributes.resize(static_cast<size_t>(index) + 1);
  return m_body->attributes[static_cast<size_t>(index)].value;
}

// --- EventSupplierProxy ---

EventSupplierProxy::EventSupplierProxy(EventClientType /*type*/, bool /*reconnect*/,
                                       ConnectionMode /*mode*/) {
  // Only the proxy fault switch is checked. The constructor's arguments have no effect.
  if (EventChannel::instance()->proxyFails()) {
    throw EventChannelError("event channel: supplier proxy unavailable");
  }
}

EventSupplierProxy::~EventSupplierProxy() = default;

// --- EventChannel ---

EventChannel* EventChannel::instance() {
  // Never destroyed: the library's worker may still send while the process exits.
  static EventChannel* const channel = new EventChannel;
  return channel;
}

void EventChannel::deliver(const EventBase& event, const char* caller) {
  // The back end is snapshotted under the lock. The shared_ptr keeps it alive even if setBackEnd
  // replaces it during the call.
  std::shared_ptr<const BackEnd> backEnd;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A failing send throws before the back end runs. m_sent stays unchanged and no subscriber is
    // called.
    if (m_sendFails) {
      throw EventChannelError(std::string("event channel: send failed for ") +
                              (caller != nullptr ? caller : "?"));
    }
    backEnd = m_backEnd;
  }
  if (backEnd) {
    // Outside the lock: the back end may block for as long as its own
    // time-out. Whatever it throws reaches the sender as a channel error.
    try {
      (*backEnd)(event);
    } catch (const EventChannelError&) {
      // A channel error passes through unchanged. Any other exception is wrapped with the caller's
      // name, or "?" for a null caller.
      throw;
    } catch (const std::exception& e) {
      throw EventChannelError(std::string("event channel: send failed for ") +
                              (caller != nullptr ? caller : "?") + ": " + e.what());
    } catch (...) {
      throw EventChannelError(std::string("event channel: send failed for ") +
                              (caller != nullptr ? caller : "?"));
    }
  }
  std::vector<Subscriber> subscribers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted only after the back end succeeded. Subscribers are snapshotted in id order.
    ++m_sent;
    subscribers.reserve(m_subscribers.size());
    for (const auto& entry : m_subscribers) subscribers.push_back(entry.second);
  }
  // Outside the lock: a subscriber may subscribe, unsubscribe or send.
  for (const Subscriber& s : subscribers) {
    // Each subscriber gets its own body, so one subscriber writing through eventBody() cannot
    // reach another or the sender. A subscriber's exception reaches the sender, after counting,
    // and later subscribers are skipped.
    const EventBase copy = event.deepCopy();
    s(copy);
  }
}

void EventChannel::setBackEnd(BackEnd backEnd) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // An empty function is stored as null, which deliver() treats as having no back end.
  m_backEnd = backEnd ? std::make_shared<const BackEnd>(std::move(backEnd)) : nullptr;
}

int EventChannel::subscribe(Subscriber s) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Ids start at 1 and are never reused, because reset() leaves m_nextId alone.
  const int id = m_nextId++;
  m_subscribers.emplace(id, std::move(s));
  return id;
}

void EventChannel::unsubscribe(int id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // An unknown id is ignored.
  m_subscribers.erase(id);
}

void EventChannel::setSendFails(bool fails) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sendFails = fails;
}

void EventChannel::setProxyFails(bool fails) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_proxyFails = fails;
}

bool EventChannel::proxyFails() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_proxyFails;
}

long EventChannel::sent() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sent;
}

void EventChannel::reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_subscribers.clear();
  m_backEnd.reset();
  m_sendFails = false;
  m_proxyFails = false;
  m_sent = 0;
}

}  // namespace quilmem

namespace quilmfm {

// --- CCommonEventSender ---

CCommonEventSender* CCommonEventSender::instance() {
  // Built once and never deleted.
  static CCommonEventSender* const sender = new CCommonEventSender;
  return sender;
}

int CCommonEventSender::sendEMEvent(quilmem::EventBase& event, const char* caller) {
  // Always returns 0. A failure arrives as EventChannelError from deliver().
  quilmem::EventChannel::instance()->deliver(event, caller);
  return 0;
}

int CCommonEventSender::sendEMEvent(quilmem::EventSupplierProxy* /*proxy*/,
                                    quilmem::EventBase& event, const char* caller) {
  // The proxy is ignored, and the event goes to the same channel.
  quilmem::EventChannel::instance()->deliver(event, caller);
  return 0;
}

// --- CAlmInfoNotify ---

namespace {
// These indices sit after the two base attributes, at 2 to 5.
constexpr int kOperationId = quilmem::EventBase::BASE_ATTRIBUTES + 0;
constexpr int kErrorCode = quilmem::EventBase::BASE_ATTRIBUTES + 1;
constexpr int kSessionId = quilmem::EventBase::BASE_ATTRIBUTES + 2;
constexpr int kAddition = quilmem::EventBase::BASE_ATTRIBUTES + 3;
}  // namespace

CAlmInfoNotify::CAlmInfoNotify() {
  // The body is sized to 6 first, so each attrName below lands in an existing slot.
  attributeNum(BASE_ATTRIBUTES + 4);
  attrName(kOperationId, "operationId");
  attrName(kErrorCode, "errorCode");
  attrName(kSessionId, "sessionId");
  attrName(kAddition, "addition");
}

CAlmInfoNotify::CAlmInfoNotify(const quilmem::EventBase& received) {
  // The base default constructor has already run and used up an EventSeq number. The fresh body is
  // then replaced by the received one, so setters here also write into the received event.
  eventBody(received.eventBody());
}

void CAlmInfoNotify::setoperationid(long id) {
  attrValue(kOperationId) <<= static_cast<CORBA::Long>(id);
}

void CAlmInfoNotify::seterrorcode(long code) {
  attrValue(kErrorCode) <<= static_cast<CORBA::Long>(code);
}

void CAlmInfoNotify::setsessionid(long id) {
  attrValue(kSessionId) <<= static_cast<CORBA::Long>(id);
}

void CAlmInfoNotify::setaddition(const std::string& text) {
  attrValue(kAddition) <<= text.c_str();  // the Any keeps its own copy
}

long CAlmInfoNotify::getoperationid() const { return getLong(0); }

long CAlmInfoNotify::geterrorcode() const { return getLong(1); }

long CAlmInfoNotify::getsessionid() const { return getLong(2); }

std::string CAlmInfoNotify::getaddition() const {
  const char* text = nullptr;
  // A missing attribute or a non-string value yields an empty string. The extracted pointer stays
  // owned by the Any, so it is copied out.
  if (attrValue(kAddition) >>= text) return text != nullptr ? text : "";
  return std::string();
}

long CAlmInfoNotify::getLong(int offset) const {
  CORBA::Long value = 0;
  // The const attrValue is used here, so a short received body or a non-Long value gives 0 instead
  // of throwing or growing the body.
  if (attrValue(BASE_ATTRIBUTES + offset) >>= value) return value;
  return 0;
}

}  // namespace quilmfm
