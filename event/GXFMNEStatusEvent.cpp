/*
 * Extends the event base with two attributes, a time stamp and a status Any, placed right after
 * the base's own. Each constructor records that first position from a freshly built base. Only the
 * default constructor raises the attribute count and sets the type. The received forms replace the
 * fresh body with another event's body.
 */
#include "event/GXFMNEStatusEvent.h"

namespace quilmfm {

namespace {
const char* const STATUS_TIME_STAMP = "StatusTimeStamp";
const char* const NE_STATUS_INFOS = "NEStatusInfos";
}  // namespace

// For example, a base with 5 attributes puts the stamp at position 5 and the infos at 6, and the
// count becomes 7.
GXFMNEStatusEvent::GXFMNEStatusEvent() : m_attrBase(attributeNum()) {
  attributeNum(m_attrBase + 2);
  setEventType("GXFMNEStatusEvent");
}

GXFMNEStatusEvent::GXFMNEStatusEvent(quilmem::EventBase& received) : m_attrBase(attributeNum()) {
  eventBody(received.eventBody());
}

GXFMNEStatusEvent::GXFMNEStatusEvent(quilmem::EventBase* received) : m_attrBase(attributeNum()) {
  if (received != nullptr) {
    eventBody(received->eventBody());
  }
}

GXFMNEStatusEvent::GXFMNEStatusEvent(const GXFMNEStatusEvent& other)
    : quilmem::EventBase(other), m_attrBase(other.m_attrBase) {}

GXFMNEStatusEvent& GXFMNEStatusEvent::operator=(const GXFMNEStatusEvent& other) {
  quilmem::EventBase::operator=(other);
  m_attrBase = other.m_attrBase;
  return *this;
}

void GXFMNEStatusEvent::operator=(quilmem::EventBase& received) { eventBody(received.eventBody()); }

GXFMNEStatusEvent::~GXFMNEStatusEvent() = default;

int GXFMNEStatusEvent::getStatusTimeStamp() const {
  CORBA::Long timeStamp = 0;
  // Extraction fails on an empty Any or on one holding another type.
  if (!(attrValue(m_attrBase) >>= timeStamp)) {
    throw quilmem::EventAttributeTypeMismatch(STATUS_TIME_STAMP, "CORBA::Long");
  }
  return timeStamp;
}

void GXFMNEStatusEvent::setStatusTimeStamp(int timeStamp) {
  attrName(m_attrBase, STATUS_TIME_STAMP);
  attrValue(m_attrBase) <<= static_cast<CORBA::Long>(timeStamp);
}

const CORBA::Any GXFMNEStatusEvent::getNEStatusInfos() const { return attrValue(m_attrBase + 1); }

void GXFMNEStatusEvent::setNEStatusInfos(const CORBA::Any& infos) {
  attrName(m_attrBase + 1, NE_STATUS_INFOS);
  attrValue(m_attrBase + 1) = infos;
}

}  // namespace quilmfm
