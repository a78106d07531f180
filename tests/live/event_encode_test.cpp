// The structured event that carries a library event on the channel, field by
// field, also after the trip through CDR that every push makes.
#include <COS/CosNotification.hh>
#include <gtest/gtest.h>
#include <omniORB4/cdrStream.h>

#include <list>
#include <string>

#include "event/GXFMNEStatusEvent.h"
#include "host/EventBase.h"
#include "host/NEStatusSeq.h"
#include "live/EventEncode.h"

namespace {

// An event with attributes of several types after the base's own.
class MixedEvent : public quilmem::EventBase {
 public:
  // The base's own attributes take the indices below BASE_ATTRIBUTES, and this event adds three
  // more after them. The test reads these three at filterable_data 2, 3 and 4, and a bare
  // EventBase carries 2 fields, so those indices rely on BASE_ATTRIBUTES being 2.
  MixedEvent() {
    setEventType("fmNEStatusEvent");
    setSourceClass("VEMO_EVENT");
    // The count is set before the three slots after the base's are named and filled below.
    attributeNum(BASE_ATTRIBUTES + 3);
    attrName(BASE_ATTRIBUTES, "StatusTimeStamp");
    attrValue(BASE_ATTRIBUTES) <<= static_cast<CORBA::Long>(7);
    attrName(BASE_ATTRIBUTES + 1, "NEStatusInfos");
    std::list<quilmfm::NEStatus_t> statuses;
    quilmfm::NEStatus_t s;
    s.lNodeType = 1;
    s.strFDN = "ne1";
    s.lstAlmStat.push_back({3, 1, 2});
    statuses.push_back(s);
    quilmfm::NEStatusSeq seq;
    // The list becomes the IDL sequence that an Any can carry: one status for "ne1" with one
    // alarm-status entry, whose first member, lNum, is 3, as the test checks.
    quilmfm::NeStatusListToStatuSeq(statuses, seq);
    attrValue(BASE_ATTRIBUTES + 1) <<= seq;
    attrName(BASE_ATTRIBUTES + 2, "note");
    // A plain string in an Any, read back at index 4 as a const char*.
    attrValue(BASE_ATTRIBUTES + 2) <<= "text";
  }
};

// The Any as a consumer in another process receives it.
CORBA::Any throughCdr(const CORBA::Any& any) {
  cdrMemoryStream stream;
  any >>= stream;
  // The read pointer goes back to the start, so the extraction below reads the bytes just written
  // rather than starting past them.
  stream.rewindInputPtr();
  CORBA::Any out;
  out <<= stream;
  return out;
}

TEST(EventEncode, CarriesTypeSourceServerAndEveryAttributeInOrder) {
  MixedEvent event;
  CORBA::Any encoded;
  rtstat::live::encodeEvent(event, "Server-A", encoded);

  // Each check runs twice: on the Any as encoded in this process, then on the copy decoded from
  // CDR.
  for (const CORBA::Any& any : {encoded, throughCdr(encoded)}) {
    const CosNotification::StructuredEvent* s = nullptr;
    // The extracted pointer stays owned by the Any it came from.
    ASSERT_TRUE(any >>= s);
    const CosNotification::FixedEventHeader& fixed = s->header.fixed_header;
    EXPECT_STREQ(fixed.event_type.domain_name.in(), "FaultManagement");
    EXPECT_STREQ(fixed.event_type.type_name.in(), "fmNEStatusEvent");
    EXPECT_STREQ(fixed.event_name.in(), "VEMO_EVENT");

    // The variable header holds only the server name given to encodeEvent.
    ASSERT_EQ(s->header.variable_header.length(), 1u);
    EXPECT_STREQ(s->header.variable_header[0].name.in(), "Server");
    const char* server = nullptr;
    ASSERT_TRUE(s->header.variable_header[0].value >>= server);
    EXPECT_STREQ(server, "Server-A");

    // There is one filterable field for each attribute, with its name and in the same order.
    ASSERT_EQ(s->filterable_data.length(), static_cast<CORBA::ULong>(event.attributeNum()));
    for (int i = 0; i < event.attributeNum(); ++i) {
      EXPECT_EQ(std::string(s->filterable_data[static_cast<CORBA::ULong>(i)].name.in()),
                event.attrNameAt(i));
    }
    CORBA::Long stamp = 0;
    ASSERT_TRUE(s->filterable_data[2].value >>= stamp);
    EXPECT_EQ(stamp, 7);
    const quilmfm::NEStatusSeq* seq = nullptr;
    ASSERT_TRUE(s->filterable_data[3].value >>= seq);
    ASSERT_EQ(seq->length(), 1u);
    EXPECT_STREQ((*seq)[0].strFDN.in(), "ne1");
    ASSERT_EQ((*seq)[0].lstAlmStat.length(), 1u);
    EXPECT_EQ((*seq)[0].lstAlmStat[0].lNum, 3);
    const char* note = nullptr;
    ASSERT_TRUE(s->filterable_data[4].value >>= note);
    EXPECT_STREQ(note, "text");

    // Nothing goes in the body: an Any with no value has a tk_null TypeCode.
    CORBA::TypeCode_var body = s->remainder_of_body.type();
    EXPECT_EQ(body->kind(), CORBA::tk_null);
  }
}

TEST(EventEncode, StartNotificationAndEmptyEventKeepTheirOwnShape) {
  // The start-up notification travels the same way, with its own type.
  quilmfm::CAlmInfoNotify notify;
  notify.setEventType("fmOtherNotify");
  notify.setSourceClass("VEMO_EVENT");
  notify.setaddition("FMSTART");
  CORBA::Any encoded;
  rtstat::live::encodeEvent(notify, "RtStat", encoded);
  const CosNotification::StructuredEvent* s = nullptr;
  ASSERT_TRUE(encoded >>= s);
  EXPECT_STREQ(s->header.fixed_header.event_type.type_name.in(), "fmOtherNotify");
  // Six fields, with "addition", the field setaddition fills, last at index 5.
  ASSERT_EQ(s->filterable_data.length(), 6u);
  EXPECT_STREQ(s->filterable_data[5].name.in(), "addition");

  // An attribute never set travels as the empty Any it is.
  quilmem::EventBase bare;
  CORBA::Any bareAny;
  // An empty server name and an event with no type set are both encoded.
  rtstat::live::encodeEvent(bare, "", bareAny);
  const CORBA::Any received = throughCdr(bareAny);  // s points into it
  ASSERT_TRUE(received >>= s);
  EXPECT_STREQ(s->header.fixed_header.event_type.type_name.in(), "");
  // These are only the base's two attributes, never assigned, but still sent as fields.
  EXPECT_EQ(s->filterable_data.length(), 2u);
}

}  // namespace
