// The NE status event: the structured event in which the library publishes
// NE and link statuses on the server's event channel.
//
// Two attributes follow the base event's own, by position: "StatusTimeStamp"
// (a CORBA::Long, 0 for a full refresh, otherwise the sequence number of an
// incremental event) and "NEStatusInfos" (a CORBA::Any holding an
// NEStatusSeq). A receiver wraps a received EventBase in this class to read
// them: both sides take the first position from a fresh base, so they agree.
//
// Thread safety: none of its own. An event and every event sharing its body
// (the EventBase forms of construction and assignment) must be used by one
// thread at a time.
#ifndef RTSTAT_EVENT_GXFMNESTATUSEVENT_H
#define RTSTAT_EVENT_GXFMNESTATUSEVENT_H

#include <omniORB4/CORBA.h>

#include "host/EventBase.h"

namespace quilmfm {

class GXFMNEStatusEvent : public quilmem::EventBase {
 public:
  // A fresh event of type "GXFMNEStatusEvent" with room for both attributes.
  GXFMNEStatusEvent();
  // Shares the body of a received event; its attribute count and event type
  // stay those of the received body. A null pointer leaves a fresh body.
  explicit GXFMNEStatusEvent(quilmem::EventBase& received);
  explicit GXFMNEStatusEvent(quilmem::EventBase* received);
  GXFMNEStatusEvent(const GXFMNEStatusEvent& other);
  GXFMNEStatusEvent& operator=(const GXFMNEStatusEvent& other);
  // Adopts the body of a received event; the attribute positions stay.
  void operator=(quilmem::EventBase& received);
  ~GXFMNEStatusEvent() override;

  // Throws quilmem::EventAttributeTypeMismatch("StatusTimeStamp",
  // "CORBA::Long") when the attribute is missing or of another type.
  int getStatusTimeStamp() const;
  void setStatusTimeStamp(int timeStamp);
  // A copy of the status attribute, whatever it holds.
  const CORBA::Any getNEStatusInfos() const;
  void setNEStatusInfos(const CORBA::Any& infos);

 private:
  // Position of "StatusTimeStamp": the attribute count of a fresh base.
  int m_attrBase;
};

}  // namespace quilmfm

#endif
