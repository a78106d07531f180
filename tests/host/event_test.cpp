/*
 * Exercises the host's event model: EventBase with its built-in time and sequence attributes plus
 * named values held in CORBA anys, the singleton EventChannel that hands events to subscribers and
 * an optional back end, and CCommonEventSender, which sends through that channel. Tests register
 * subscribers, back ends and fault switches on the shared channel, and resetReferenceHost is seen
 * to remove them mid-test. StatusEvent and decode round-trip a list of NEStatus_t through
 * NEStatusSeq. The last test checks how that conversion clamps counts that do not fit in 32 bits.
 */
#include <gtest/gtest.h>

#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/EventBase.h"
#include "host/FMResult.h"
#include "host/NEStatusSeq.h"
#include "support/HostFixture.h"

using quilmem::EventBase;
using quilmem::EventChannel;
using quilmem::EventChannelError;

namespace {

// An event as the library builds one: a status sequence after the base's own
// attributes.
class StatusEvent : public EventBase {
 public:
  // SEQ is the first index after the base attributes. The constructor raises the attribute count
  // by one so this slot exists before it is named and filled.
  static constexpr int SEQ = BASE_ATTRIBUTES;
  explicit StatusEvent(std::list<quilmfm::NEStatus_t> statuses) {
    setEventType("fmNEStatusEvent");
    setSourceClass("VEMO_EVENT");
    setPartition(3);
    attributeNum(BASE_ATTRIBUTES + 1);
    attrName(SEQ, "NEStatusInfos");
    quilmfm::NEStatusSeq seq;
    quilmfm::NeStatusListToStatuSeq(statuses, seq);
    attrValue(SEQ) <<= seq;
  }
  using EventBase::attrValue;
};

// Returns an empty list when the attribute does not hold an NEStatusSeq, because the extraction
// then fails and out is left as built. The extracted pointer refers into e's any, so e must
// outlive the conversion.
std::list<quilmfm::NEStatus_t> decode(const EventBase& e, int index) {
  const quilmfm::NEStatusSeq* seq = nullptr;
  std::list<quilmfm::NEStatus_t> out;
  if (e.attrValue(index) >>= seq) quilmfm::StatuSeqToNeStatusList(*seq, out);
  return out;
}

// Builds one NE status from a node type, an FDN and its alarm cells; the cells are moved in.
quilmfm::NEStatus_t status(long type, const std::string& fdn,
                           std::list<quilmfm::AlmStatInfo_t> cells) {
  quilmfm::NEStatus_t s;
  s.lNodeType = type;
  s.strFDN = fdn;
  s.lstAlmStat = std::move(cells);
  return s;
}

class EventTest : public rtstat_test::HostTest {};

TEST_F(EventTest, FreshEventCarriesTimeAndSequence) {
  clock().set(0x1'0000'0005LL);  // only the low 32 bits are kept
  const EventBase first;
  const EventBase second;
  ASSERT_EQ(first.attributeNum(), EventBase::BASE_ATTRIBUTES);
  EXPECT_EQ(first.attrNameAt(0), "EventTime");
  EXPECT_EQ(first.attrNameAt(1), "EventSeq");
  CORBA::Long time = 0, seq1 = 0, seq2 = 0;
  ASSERT_TRUE(first.attrValue(0) >>= time);
  // 0x1'0000'0005 cut to its low 32 bits is 5.
  EXPECT_EQ(time, 5);
  ASSERT_TRUE(first.attrValue(1) >>= seq1);
  ASSERT_TRUE(second.attrValue(1) >>= seq2);
  // Each construction takes the next sequence number, so two events built in a row differ by
  // exactly one.
  EXPECT_EQ(seq2, seq1 + 1);
  // Outside the body: an empty value and no name.
  EXPECT_EQ(first.attrValue(7).type()->kind(), CORBA::tk_null);
  EXPECT_EQ(first.attrNameAt(-1), "");
}

// Sends three NE statuses, one with no cells, and checks that the subscriber's stored copy is
// untouched by later edits to the sender's event. It then decodes the copy field by field.
TEST_F(EventTest, StatusSequenceSurvivesTheChannelAsADeepCopy) {
  std::vector<EventBase> received;
  // The subscriber stores a copy of each delivered event, which is what the later checks read.
  EventChannel::instance()->subscribe([&](const EventBase& e) { received.push_back(e); });

  const std::list<quilmfm::NEStatus_t> statuses{status(1, "1.2", {{3, 1, 2}, {1, 3, 4}}),
                                                status(3, "link-a", {}),
                                                status(2, "1.2.3", {{7, 2, 1}})};
  StatusEvent sent(statuses);
  quilmfm::CCommonEventSender::instance()->sendEMEvent(sent, "EventTest");

  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(EventChannel::instance()->sent(), 1);
  const EventBase& got = received[0];
  EXPECT_EQ(got.getEventType(), "fmNEStatusEvent");
  EXPECT_EQ(got.getSourceClass(), "VEMO_EVENT");
  EXPECT_EQ(got.getPartition(), 3);
  EXPECT_EQ(got.attrNameAt(StatusEvent::SEQ), "NEStatusInfos");

  // Changing the sender's event afterwards leaves the delivered copy alone.
  sent.setEventType("changed");
  // Overwrites the sender's sequence slot with a Long. If the delivered copy shared that any,
  // decode below would find no NEStatusSeq and return an empty list.
  sent.attrValue(StatusEvent::SEQ) <<= CORBA::Long(1);
  EXPECT_EQ(got.getEventType(), "fmNEStatusEvent");

  const std::list<quilmfm::NEStatus_t> back = decode(got, StatusEvent::SEQ);
  ASSERT_EQ(back.size(), statuses.size());
  // Walks both lists in step, so the check also requires the round trip to keep element order.
  auto want = statuses.begin();
  for (const quilmfm::NEStatus_t& s : back) {
    SCOPED_TRACE(want->strFDN);
    EXPECT_EQ(s.lNodeType, want->lNodeType);
    EXPECT_EQ(s.strFDN, want->strFDN);
    ASSERT_EQ(s.lstAlmStat.size(), want->lstAlmStat.size());
    auto cell = want->lstAlmStat.begin();
    for (const quilmfm::AlmStatInfo_t& c : s.lstAlmStat) {
      EXPECT_EQ(c.lNum, cell->lNum);
      EXPECT_EQ(c.cStatus, cell->cStatus);
      EXPECT_EQ(c.cLevel, cell->cLevel);
      ++cell;
    }
    ++want;
  }
}

TEST_F(EventTest, CopiesOwnTheirBodyAndSharedBodiesAreShared) {
  quilmfm::CAlmInfoNotify notify;
  notify.setoperationid(62);
  notify.seterrorcode(-1);
  notify.setsessionid(-1);
  notify.setaddition("FMSTART");
  ASSERT_EQ(notify.attributeNum(), EventBase::BASE_ATTRIBUTES + 4);
  EXPECT_EQ(notify.attrNameAt(EventBase::BASE_ATTRIBUTES + 3), "addition");

  // Both copies are taken before setaddition changes notify, so both must still read FMSTART.
  EventBase copy(notify);
  EventBase assigned;
  assigned = notify;
  notify.setaddition("CHANGED");
  for (const EventBase* e : {&copy, &assigned}) {
    quilmfm::CAlmInfoNotify read(*e);
    EXPECT_EQ(read.getoperationid(), 62);
    EXPECT_EQ(read.geterrorcode(), -1);
    EXPECT_EQ(read.getsessionid(), -1);
    EXPECT_EQ(read.getaddition(), "FMSTART");
  }

  // A received notification reads, and writes, the given body.
  quilmfm::CAlmInfoNotify shared(copy);
  // Building a CAlmInfoNotify from an EventBase shares that event's body rather than copying it. A
  // write through shared is therefore seen by a fresh view of copy.
  EXPECT_EQ(shared.eventBody(), copy.eventBody());
  shared.setsessionid(9);
  EXPECT_EQ(quilmfm::CAlmInfoNotify(copy).getsessionid(), 9);

  // A plain event has none of the notification's attributes.
  quilmfm::CAlmInfoNotify empty{EventBase()};
  // Missing attributes read as zero and as an empty string rather than failing.
  EXPECT_EQ(empty.getoperationid(), 0);
  EXPECT_EQ(empty.getaddition(), "");
}

TEST_F(EventTest, FaultSwitchesMakeTheChannelThrow) {
  int calls = 0;
  EventChannel::instance()->subscribe([&](const EventBase&) { ++calls; });
  EventBase e;

  EventChannel::instance()->setSendFails(true);
  // The instance send and the static send with a null proxy both go through the channel, so both
  // throw. Nothing is delivered or counted.
  EXPECT_THROW(quilmfm::CCommonEventSender::instance()->sendEMEvent(e, "t"), EventChannelError);
  EXPECT_THROW(quilmfm::CCommonEventSender::sendEMEvent(nullptr, e, "t"), EventChannelError);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(EventChannel::instance()->sent(), 0);

  EventChannel::instance()->setProxyFails(true);
  EXPECT_THROW(quilmem::EventSupplierProxy(quilmem::EVENT_SUPPLIER, true, quilmem::CONNECT_PUSH),
               EventChannelError);

  // The reset clears both fault switches and the subscriber, so the proxy can be built and the
  // send returns 0.
  quilmhost::resetReferenceHost();
  quilmem::EventSupplierProxy proxy(quilmem::EVENT_SUPPLIER, true, quilmem::CONNECT_PUSH);
  EXPECT_EQ(quilmfm::CCommonEventSender::sendEMEvent(&proxy, e, "t"), 0);
  EXPECT_EQ(calls, 0);  // the reset removed the subscriber
  EXPECT_EQ(EventChannel::instance()->sent(), 1);
}

TEST_F(EventTest, BackEndSeesEveryEventAndItsFailureIsAFailedSend) {
  int calls = 0;
  EventChannel::instance()->subscribe([&](const EventBase&) { ++calls; });
  std::vector<std::string> carried;
  bool backEndFails = false;
  EventChannel::instance()->setBackEnd([&](const EventBase& e) {
    if (backEndFails) throw std::runtime_error("peer gone");
    carried.push_back(e.getEventType());
  });
  EventBase e;
  e.setEventType("fmNEStatusEvent");

  EXPECT_EQ(quilmfm::CCommonEventSender::instance()->sendEMEvent(e, "t"), 0);
  EXPECT_EQ(carried, std::vector<std::string>{"fmNEStatusEvent"});
  EXPECT_EQ(calls, 1);

  // Any exception of the back end reaches the sender as the channel's error,
  // and the failed event is neither counted nor handed to subscribers.
  backEndFails = true;
  // The back end's message must survive inside the EventChannelError. ADD_FAILURE flags the case
  // where nothing was thrown.
  try {
    quilmfm::CCommonEventSender::sendEMEvent(nullptr, e, "sender");
    ADD_FAILURE() << "no exception";
  } catch (const EventChannelError& error) {
    EXPECT_NE(std::string(error.what()).find("peer gone"), std::string::npos) << error.what();
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(EventChannel::instance()->sent(), 1);

  // The send fault switch wins over the back end; a reset removes it.
  backEndFails = false;
  // With the send switch on, the back end is never called, so carried keeps its single entry.
  EventChannel::instance()->setSendFails(true);
  EXPECT_THROW(quilmfm::CCommonEventSender::instance()->sendEMEvent(e, "t"), EventChannelError);
  EXPECT_EQ(carried.size(), 1u);
  quilmhost::resetReferenceHost();
  // The reset also removed the back end, so this send adds nothing to carried.
  quilmfm::CCommonEventSender::instance()->sendEMEvent(e, "t");
  EXPECT_EQ(carried.size(), 1u);
}

TEST_F(EventTest, SubscriberMaySendFromInsideDelivery) {
  // Subscribers run outside the channel's lock.
  int nested = 0;
  EventChannel::instance()->subscribe([&](const EventBase& e) {
    if (e.getEventType() == "outer") {
      EventBase inner;
      inner.setEventType("inner");
      // deliver is re-entered from inside a subscriber. Both the outer and the inner event count
      // toward sent, giving 2.
      EventChannel::instance()->deliver(inner, "nested");
    } else {
      ++nested;
    }
  });
  EventBase outer;
  outer.setEventType("outer");
  EventChannel::instance()->deliver(outer, "test");
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(EventChannel::instance()->sent(), 2);
}

// The sequence's counts are 32-bit longs: a count beyond that range is sent
// saturated (never wrapped into a wrong or negative number), and traced.
TEST_F(EventTest, CountsBeyondThe32BitRangeAreSentSaturated) {
  // The threshold is set to TRACE_WARN so that the saturation warning is recorded.
  traces();  // captured from here
  quilmcommon::TraceClient::Instance()->setThreshold(quilmfm::TRACE_WARN);
  // Three counts fall outside -2147483648..2147483647: 2147483648, 4294967297 and -2147483649.
  // Each is clamped to the nearer bound, so 4294967297 is sent as 2147483647, not wrapped to 1.
  const struct {
    long count;
    CORBA::Long sent;
  } cases[] = {
      {5, 5},
      {2147483647L, 2147483647},
      {2147483648L, 2147483647},
      {4294967297L, 2147483647},
      {-2147483648L, -2147483647 - 1},
      {-2147483649L, -2147483647 - 1},
  };
  std::list<quilmfm::NEStatus_t> list;
  for (const auto& c : cases) list.push_back(status(3, "L=" + std::to_string(c.count), {{c.count, 1, 2}}));
  quilmfm::NEStatusSeq seq;
  quilmfm::NeStatusListToStatuSeq(list, seq);
  ASSERT_EQ(seq.length(), 6u);
  for (CORBA::ULong i = 0; i < seq.length(); ++i) {
    EXPECT_EQ(seq[i].lstAlmStat[0].lNum, cases[i].sent) << cases[i].count;
  }
  // All clamped counts produce one warning. It gives how many there were and the first offending
  // count together with its FDN.
  const std::vector<std::string> warnings = traces().texts(quilmfm::TRACE_WARN);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("3 counts beyond the 32-bit range"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("the first 2147483648 of L=2147483648"), std::string::npos) << warnings[0];
}

}  // namespace
