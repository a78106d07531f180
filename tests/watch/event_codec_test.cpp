// Status events through the channel's encoding and back: the round trip,
// also through CDR as on the wire, and events that a watch must skip.
#include <functional>
#include <string>
#include <vector>

#include <COS/CosNotification.hh>
#include <gtest/gtest.h>
#include <omniORB4/cdrStream.h>

#include "event/GXFMNEStatusEvent.h"
#include "host/EventBase.h"
#include "host/NEStatusSeq.h"
#include "live/EventEncode.h"
#include "watch/EventDecode.h"

namespace rtstat::watch {
namespace {

// Two nodes: one with two alarm cells and one with none, so the round trip covers both a non-empty
// and an empty cell list.
quilmfm::NEStatusSeq sampleStatuses() {
  quilmfm::NEStatusSeq seq;
  seq.length(2);
  seq[0].lNodeType = 1;
  seq[0].strFDN = "NE=1";
  seq[0].lstAlmStat.length(2);
  seq[0].lstAlmStat[0].lNum = 4;
  seq[0].lstAlmStat[0].cStatus = 1;
  seq[0].lstAlmStat[0].cLevel = 2;
  seq[0].lstAlmStat[1].lNum = 1;
  seq[0].lstAlmStat[1].cStatus = 3;
  seq[0].lstAlmStat[1].cLevel = 4;
  seq[1].lNodeType = 3;
  seq[1].strFDN = "NE=1,L=2";  // no cells: a node that left
  return seq;
}

// The statuses go into an Any of their own, which becomes the event's NEStatusInfos; encodeEvent
// then wraps the event with "RtStat" as its server name.
CORBA::Any encodedStatusEvent(int timeStamp,
                              const quilmfm::NEStatusSeq& statuses = sampleStatuses()) {
  quilmfm::GXFMNEStatusEvent event;
  event.setEventType("fmNEStatusEvent");
  event.setSourceClass("VEMO_EVENT");
  event.setStatusTimeStamp(timeStamp);
  CORBA::Any infos;
  infos <<= statuses;
  event.setNEStatusInfos(infos);
  CORBA::Any any;
  live::encodeEvent(event, "RtStat", any);
  return any;
}

// The Any as a receiver gets it: marshalled and read back.
CORBA::Any throughCdr(const CORBA::Any& any) {
  cdrMemoryStream out;
  any >>= out;
  cdrMemoryStream in(out.bufPtr(), out.bufSize());
  CORBA::Any received;
  received <<= in;
  return received;
}

// The Any as a receiver gets it, with bytes of its CDR form changed first.
CORBA::Any throughCdrChanged(const CORBA::Any& any, const std::string& from, const std::string& to) {
  cdrMemoryStream out;
  any >>= out;
  std::string bytes(static_cast<const char*>(out.bufPtr()), out.bufSize());
  const size_t at = bytes.find(from);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) bytes.replace(at, from.size(), to);
  cdrMemoryStream in(static_cast<CORBA::ULong>(bytes.size()));
  in.put_octet_array(reinterpret_cast<const CORBA::Octet*>(bytes.data()),
                     static_cast<int>(bytes.size()));
  CORBA::Any received;
  received <<= in;
  return received;
}

class EventCodec : public ::testing::Test {
 protected:
  // The ORB must exist before any Any or typecode is built, once for the whole suite.
  static void SetUpTestSuite() { quilmcommon::ensureOrb(); }
};

TEST_F(EventCodec, StatusEventRoundTrip) {
  // Each time stamp, 0 included, is checked both on the sent Any and after a CDR round trip.
  for (int timeStamp : {0, 2, 12345}) {
    for (bool wire : {false, true}) {
      const CORBA::Any sent = encodedStatusEvent(timeStamp);
      StatusEvent got;
      std::string reason;
      ASSERT_TRUE(decodeStatusEvent(wire ? throughCdr(sent) : sent, got, reason)) << reason;
      EXPECT_EQ(got.server, "RtStat");
      EXPECT_EQ(got.eventType, "fmNEStatusEvent");
      EXPECT_EQ(got.statusTimeStamp, timeStamp);
      // Both sides go through the same list conversion, so cells compare field by field in order.
      std::list<quilmfm::NEStatus_t> decoded, expected;
      quilmfm::StatuSeqToNeStatusList(got.statuses, decoded);
      quilmfm::StatuSeqToNeStatusList(sampleStatuses(), expected);
      ASSERT_EQ(decoded.size(), 2u);
      auto a = decoded.begin();
      auto b = expected.begin();
      for (; a != decoded.end(); ++a, ++b) {
        EXPECT_EQ(a->lNodeType, b->lNodeType);
        EXPECT_EQ(a->strFDN, b->strFDN);
        ASSERT_EQ(a->lstAlmStat.size(), b->lstAlmStat.size());
        auto c = a->lstAlmStat.begin();
        auto d = b->lstAlmStat.begin();
        for (; c != a->lstAlmStat.end(); ++c, ++d) {
          EXPECT_EQ(c->lNum, d->lNum);
          EXPECT_EQ(c->cStatus, d->cStatus);
          EXPECT_EQ(c->cLevel, d->cLevel);
        }
      }
    }
  }
  // A full event of a server without alarms carries no status at all.
  StatusEvent empty;
  std::string reason;
  // The empty sequence goes through CDR as well and must decode as success with zero statuses.
  ASSERT_TRUE(decodeStatusEvent(throughCdr(encodedStatusEvent(0, quilmfm::NEStatusSeq())), empty,
                                reason))
      << reason;
  EXPECT_EQ(empty.statusTimeStamp, 0);
  EXPECT_EQ(empty.statuses.length(), 0u);
}

// A status event of ours, changed by edit, then put back into an Any.
CORBA::Any edited(const std::function<void(CosNotification::StructuredEvent&)>& edit) {
  const CORBA::Any original = encodedStatusEvent(7);
  const CosNotification::StructuredEvent* se = nullptr;
  EXPECT_TRUE(original >>= se);
  CosNotification::StructuredEvent copy = *se;
  edit(copy);
  CORBA::Any any;
  any <<= copy;
  return any;
}

// Finds the first property of that name; when none matches it records a test failure and falls
// back to the first property.
CosNotification::Property& property(CosNotification::PropertySeq& props, const char* name) {
  for (CORBA::ULong i = 0; i < props.length(); ++i) {
    if (std::string(props[i].name.in()) == name) return props[i];
  }
  ADD_FAILURE() << "no property " << name;
  return props[0];
}

TEST_F(EventCodec, ForeignAndMistypedEventsAreSkippedWithAReason) {
  typedef CosNotification::StructuredEvent SE;
  struct Case {
    const char* name;
    CORBA::Any any;
    const char* reasonPart;
  };
  CORBA::Any notStructured;
  notStructured <<= static_cast<CORBA::Long>(5);
  CORBA::Any text;
  text <<= "fmNEStatusEvent";

  quilmfm::CAlmInfoNotify notify;
  notify.setEventType("fmOtherNotify");
  notify.setSourceClass("VEMO_EVENT");
  notify.setaddition("FMSTART");
  CORBA::Any start;
  live::encodeEvent(notify, "RtStat", start);

  std::vector<Case> cases;
  // A default-constructed Any, a long and a string are all rejected as not structured events.
  cases.push_back({"empty any", CORBA::Any(), "not a structured event"});
  cases.push_back({"a long", notStructured, "not a structured event"});
  cases.push_back({"a string", text, "not a structured event"});
  // A structured event of ours with another event type; its reason names that type.
  cases.push_back({"our start-up notice", start, "fmOtherNotify"});
  cases.push_back({"other domain",
                   edited([](SE& e) { e.header.fixed_header.event_type.domain_name = "Billing"; }),
                   "domain \"Billing\""});
  // Emptying the variable header removes the "Server" property.
  cases.push_back({"no server", edited([](SE& e) { e.header.variable_header.length(0); }),
                   "without a \"Server\""});
  cases.push_back({"server not a string",
                   edited([](SE& e) {
                     property(e.header.variable_header, "Server").value <<= CORBA::Long(1);
                   }),
                   "without a \"Server\""});
  cases.push_back({"time stamp a string",
                   edited([](SE& e) {
                     // A string or a short in place of the time stamp's integer type is rejected,
                     // and the reason names the attribute.
                     property(e.filterable_data, "StatusTimeStamp").value <<= "7";
                   }),
                   "StatusTimeStamp"});
  cases.push_back({"time stamp a short",
                   edited([](SE& e) {
                     property(e.filterable_data, "StatusTimeStamp").value <<= CORBA::Short(7);
                   }),
                   "StatusTimeStamp"});
  cases.push_back({"statuses a long",
                   edited([](SE& e) {
                     property(e.filterable_data, "NEStatusInfos").value <<= CORBA::Long(7);
                   }),
                   "NEStatusInfos"});
  cases.push_back({"statuses wrapped in another any",
                   edited([](SE& e) {
                     // The NEStatusInfos Any is nested one level deeper, so its value is an Any
                     // rather than the sequence.
                     CORBA::Any inner = property(e.filterable_data, "NEStatusInfos").value;
                     property(e.filterable_data, "NEStatusInfos").value <<= inner;
                   }),
                   "NEStatusInfos"});
  cases.push_back({"no attributes", edited([](SE& e) { e.filterable_data.length(0); }),
                   "StatusTimeStamp"});
  // decodeServerStart accepts the start-up notice, whose addition is "FMSTART", also after CDR,
  // and yields the server name; other notices, status events and non-structured values are
  // refused.
  std::string server;
  EXPECT_TRUE(decodeServerStart(throughCdr(start), server));
  EXPECT_EQ(server, "RtStat");
  notify.setaddition("something else");
  CORBA::Any otherNotice;
  live::encodeEvent(notify, "RtStat", otherNotice);
  EXPECT_FALSE(decodeServerStart(otherNotice, server));
  EXPECT_FALSE(decodeServerStart(encodedStatusEvent(2), server));
  EXPECT_FALSE(decodeServerStart(notStructured, server));

  // Bytes that pass as the value's extent but do not decode: an FDN whose
  // terminating zero was overwritten.
  {
    StatusEvent got;
    std::string reason;
    const CORBA::Any damaged =
        throughCdrChanged(encodedStatusEvent(7), std::string("NE=1\0", 5), "NE=1X");
    EXPECT_FALSE(decodeStatusEvent(damaged, got, reason));
    EXPECT_NE(reason.find("cannot be decoded"), std::string::npos) << reason;
    EXPECT_FALSE(decodeServerStart(damaged, server));
  }

  for (const Case& c : cases) {
    for (bool wire : {false, true}) {
      StatusEvent got;
      // -99 is a sentinel: a skipped event must leave got's time stamp as it was.
      got.statusTimeStamp = -99;
      std::string reason;
      // Each case is tried on the Any as built and after a CDR round trip.
      EXPECT_FALSE(decodeStatusEvent(wire ? throughCdr(c.any) : c.any, got, reason)) << c.name;
      EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << c.name << ": " << reason;
      EXPECT_EQ(got.statusTimeStamp, -99) << c.name << ": untouched when skipped";
    }
  }
}

}  // namespace
}  // namespace rtstat::watch
