/*
 * Tests a wrapper event that adds two attributes, StatusTimeStamp and NEStatusInfos, after the
 * attributes of a plain EventBase. The helpers build a sender's event and return it as a plain
 * EventBase, as a receiver would hold it. They also pack and unpack status lists as an NEStatusSeq
 * inside a CORBA::Any. The tests cover a fresh event, the setters, wrapping a received body by
 * reference or by pointer, a body lacking the two attributes, a null pointer, assignment and
 * copying.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "event/GXFMNEStatusEvent.h"
#include "host/EventBase.h"
#include "host/NEStatusSeq.h"

using quilmfm::GXFMNEStatusEvent;
using quilmfm::NEStatus_t;

namespace {

// The attribute count of a fresh plain event.
int baseCount() { return quilmem::EventBase().attributeNum(); }

// A plain event filled as a sender's GXFMNEStatusEvent would be, written
// through the sender's class so that positions come from the sender's side.
quilmem::EventBase sentEvent(int timeStamp, const CORBA::Any& infos) {
  // The attributes are written through the sender's class, so the wrappers built later must find
  // them at the same positions.
  GXFMNEStatusEvent sender;
  sender.setEventType("fmNEStatusEvent");
  sender.setStatusTimeStamp(timeStamp);
  sender.setNEStatusInfos(infos);
  return sender.deepCopy();
}

// Builds the value NEStatusInfos holds: the list is converted to an NEStatusSeq and inserted into
// an Any.
CORBA::Any infosOf(std::list<NEStatus_t> statuses) {
  quilmfm::NEStatusSeq seq;
  quilmfm::NeStatusListToStatuSeq(statuses, seq);
  CORBA::Any any;
  any <<= seq;
  return any;
}

// The FDNs of the statuses held by an attribute value; "?" when it holds no
// status sequence.
std::string fdnsOf(const CORBA::Any& any) {
  // Extraction fails when the Any holds no status sequence, such as a fresh event's empty value,
  // and then "?" is returned.
  const quilmfm::NEStatusSeq* seq = nullptr;
  if (!(any >>= seq)) return "?";
  std::list<NEStatus_t> statuses;
  quilmfm::StatuSeqToNeStatusList(*seq, statuses);
  std::string out;
  // Each FDN is followed by ';', so ne1 and ne2 give "ne1;ne2;", and an empty sequence gives "".
  for (const NEStatus_t& s : statuses) out += s.strFDN + ";";
  return out;
}

NEStatus_t status(const std::string& fdn) {
  NEStatus_t s;
  s.lNodeType = 1;
  s.strFDN = fdn;
  return s;
}

// A fresh event holds the base attributes plus two: an empty NEStatusInfos (tk_null), and a time
// stamp whose read throws, naming the attribute and CORBA::Long.
TEST(NEStatusEventTest, FreshEventAppendsTwoEmptyAttributesAfterTheBase) {
  GXFMNEStatusEvent event;
  EXPECT_EQ(baseCount() + 2, event.attributeNum());
  EXPECT_EQ("GXFMNEStatusEvent", event.getEventType());
  EXPECT_EQ(CORBA::tk_null, event.getNEStatusInfos().type()->kind());
  try {
    event.getStatusTimeStamp();
    FAIL() << "no exception for a time stamp never set";
  } catch (const quilmem::EventAttributeTypeMismatch& e) {
    EXPECT_EQ("StatusTimeStamp", e.attribute());
    EXPECT_EQ("CORBA::Long", e.expectedType());
  }
}

TEST(NEStatusEventTest, SettersWriteNameAndValueAtTheirPositions) {
  GXFMNEStatusEvent event;
  // Zero and a negative value are included; each write overwrites the same position, so the count
  // below is still base plus two.
  for (int ts : {0, 7, 2, -1}) {
    SCOPED_TRACE(ts);
    event.setStatusTimeStamp(ts);
    EXPECT_EQ(ts, event.getStatusTimeStamp());
  }
  event.setNEStatusInfos(infosOf({status("ne1"), status("ne2")}));

  EXPECT_EQ(baseCount() + 2, event.attributeNum());
  // The time stamp sits at index baseCount() and the infos right after it.
  EXPECT_EQ("StatusTimeStamp", event.attrNameAt(baseCount()));
  EXPECT_EQ("NEStatusInfos", event.attrNameAt(baseCount() + 1));
  EXPECT_EQ("ne1;ne2;", fdnsOf(event.getNEStatusInfos()));
}

// Both wrappers exist before the overwrite, so the throws show that each read goes to the shared
// body rather than to a value taken at construction.
TEST(NEStatusEventTest, TimeStampOfAnotherTypeThrows) {
  quilmem::EventBase received = sentEvent(5, CORBA::Any());
  GXFMNEStatusEvent byRef(received);
  GXFMNEStatusEvent byPtr(&received);
  // Overwrite the time stamp with a text through the shared body.
  received.eventBody()->attributes[baseCount()].value <<= "five";
  EXPECT_THROW(byRef.getStatusTimeStamp(), quilmem::EventAttributeTypeMismatch);
  EXPECT_THROW(byPtr.getStatusTimeStamp(), quilmem::EventAttributeTypeMismatch);
}

// Both constructors must adopt the received body itself: the same eventBody pointer, the base
// attributes such as the source class kept, and no attributes appended.
TEST(NEStatusEventTest, ReceivedEventIsReadThroughItsSharedBody) {
  quilmem::EventBase received = sentEvent(9, infosOf({status("ne7")}));
  received.setSourceClass("VEMO_EVENT");
  GXFMNEStatusEvent byRef(received);
  GXFMNEStatusEvent byPtr(&received);

  for (GXFMNEStatusEvent* e : {&byRef, &byPtr}) {
    EXPECT_EQ(received.eventBody(), e->eventBody());
    EXPECT_EQ("fmNEStatusEvent", e->getEventType());
    EXPECT_EQ("VEMO_EVENT", e->getSourceClass());
    EXPECT_EQ(baseCount() + 2, e->attributeNum());
    EXPECT_EQ(9, e->getStatusTimeStamp());
    EXPECT_EQ("ne7;", fdnsOf(e->getNEStatusInfos()));
  }
  // One body: a write through one wrapper is seen by the other and the base.
  byRef.setStatusTimeStamp(11);
  EXPECT_EQ(11, byPtr.getStatusTimeStamp());
  EXPECT_EQ(11, GXFMNEStatusEvent(received).getStatusTimeStamp());
}

// A body lacking the two attributes is not extended: the count stays at the base, the time stamp
// throws and the infos read as empty.
TEST(NEStatusEventTest, ReceivedBodyWithoutTheAttributesKeepsItsCount) {
  quilmem::EventBase plain;
  plain.setEventType("other");
  GXFMNEStatusEvent event(plain);
  EXPECT_EQ(baseCount(), event.attributeNum());
  EXPECT_EQ("other", event.getEventType());
  EXPECT_THROW(event.getStatusTimeStamp(), quilmem::EventAttributeTypeMismatch);
  EXPECT_EQ(CORBA::tk_null, event.getNEStatusInfos().type()->kind());
}

// With a null pointer the wrapper keeps a body of its own at the base count; a later setter still
// writes a time stamp that reads back.
TEST(NEStatusEventTest, NullReceivedEventLeavesAFreshBody) {
  GXFMNEStatusEvent event(static_cast<quilmem::EventBase*>(nullptr));
  EXPECT_EQ(baseCount(), event.attributeNum());
  EXPECT_THROW(event.getStatusTimeStamp(), quilmem::EventAttributeTypeMismatch);
  event.setStatusTimeStamp(4);
  EXPECT_EQ(4, event.getStatusTimeStamp());
}

// Assignment drops the time stamp 1 set earlier and reads 3 from the adopted body.
TEST(NEStatusEventTest, AssignmentFromEventBaseAdoptsTheBodyAtTheSamePositions) {
  GXFMNEStatusEvent event;
  event.setStatusTimeStamp(1);
  quilmem::EventBase received = sentEvent(3, infosOf({status("ne3")}));
  event = received;
  EXPECT_EQ(received.eventBody(), event.eventBody());
  EXPECT_EQ(3, event.getStatusTimeStamp());
  EXPECT_EQ("ne3;", fdnsOf(event.getNEStatusInfos()));
}

// Copy construction and assignment from another wrapper must each carry both values.
TEST(NEStatusEventTest, CopyAndAssignmentCarryBothAttributes) {
  GXFMNEStatusEvent original;
  original.setStatusTimeStamp(6);
  original.setNEStatusInfos(infosOf({status("ne6")}));

  GXFMNEStatusEvent copy(original);
  GXFMNEStatusEvent assigned;
  assigned = original;
  for (const GXFMNEStatusEvent* e : {&copy, &assigned}) {
    EXPECT_EQ(6, e->getStatusTimeStamp());
    EXPECT_EQ("ne6;", fdnsOf(e->getNEStatusInfos()));
  }
}

}  // namespace
