// Reading recordings of the event service's `events` tool: records of every
// size and alignment, recordings cut short or damaged, and the view that
// rtstat-watch builds from one.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <omniORB4/CORBA.h>
// after CORBA.h, which it needs
#include <omniORB4/cdrStream.h>

#include "event/GXFMNEStatusEvent.h"
#include "host/NEStatusSeq.h"
#include "live/EventEncode.h"
#include "live/Recording.h"
#include "support/LiveOutput.h"
#include "support/LiveServices.h"

namespace quilmlive {
namespace {

// One record as `events` writes it: the time stamp, then the Any, in one
// CDR stream of the host's byte order.
std::string record(uint32_t seconds, uint32_t nanoseconds, const CORBA::Any& any) {
  cdrMemoryStream s;
  s.marshalULong(seconds);
  s.marshalULong(nanoseconds);
  any >>= s;
  return std::string(static_cast<const char*>(s.bufPtr()), s.bufSize());
}

CORBA::Any statusesOf(CORBA::ULong n, const std::string& fdnStem) {
  quilmfm::NEStatusSeq seq;
  seq.length(n);
  for (CORBA::ULong i = 0; i < n; ++i) {
    seq[i].lNodeType = 1;
    seq[i].strFDN = (fdnStem + std::to_string(i)).c_str();
    seq[i].lstAlmStat.length(1);
    seq[i].lstAlmStat[0].lNum = static_cast<CORBA::Long>(i);
    seq[i].lstAlmStat[0].cStatus = 1;
    seq[i].lstAlmStat[0].cLevel = 2;
  }
  CORBA::Any any;
  any <<= seq;
  return any;
}

// Records of odd sizes, so that most start off an 8-byte boundary, and one
// larger than the reader's first window.
struct Sample {
  std::string bytes;
  std::vector<size_t> ends;  // where each record ends
};

Sample sample() {
  Sample s;
  // Not status events: still records.
  quilmfm::AlmStatRec cell;
  cell.lNum = 3;
  cell.cStatus = 1;
  cell.cLevel = 2;
  CORBA::Any oneCell;
  oneCell <<= cell;
  CORBA::Any number;
  number <<= CORBA::Long(42);
  const std::vector<CORBA::Any> events = {statusesOf(1, "NE=x"), oneCell, statusesOf(3, "NE=yy"),
                                          number, statusesOf(700, "NE=zzz")};
  uint32_t sec = 1700000000;
  for (const CORBA::Any& e : events) {
    s.bytes += record(sec++, 5, e);
    s.ends.push_back(s.bytes.size());
  }
  return s;
}

class Recording : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { quilmcommon::ensureOrb(); }
};

TEST_F(Recording, ReadsEveryRecordWithItsTimeStamp) {
  const Sample s = sample();
  RecordingReader reader("mem", s.bytes);
  RecordedEvent e;
  std::vector<uint32_t> seconds;
  while (reader.next(e)) {
    seconds.push_back(e.seconds);
    EXPECT_EQ(e.nanoseconds, 5u);
    const quilmfm::NEStatusSeq* seq = nullptr;
    if (seconds.size() == 5) {
      ASSERT_TRUE(e.event >>= seq);
      ASSERT_EQ(seq->length(), 700u);
      EXPECT_STREQ((*seq)[699].strFDN.in(), "NE=zzz699");
      EXPECT_EQ((*seq)[699].lstAlmStat[0].lNum, 699);
    } else if (seconds.size() == 4) {
      CORBA::Long n = 0;
      ASSERT_TRUE(e.event >>= n);
      EXPECT_EQ(n, 42);
    }
  }
  EXPECT_EQ(seconds, (std::vector<uint32_t>{1700000000, 1700000001, 1700000002, 1700000003,
                                            1700000004}));
  EXPECT_FALSE(reader.next(e)) << "stays at the end";
  EXPECT_EQ(RecordingReader("empty", "").next(e), false);
}

TEST_F(Recording, SkipsTheLineThatEventsWritesBeforeTheRecords) {
  const Sample s = sample();
  RecordingReader reader("mem", "find EventChannel in NameService\n" + s.bytes);
  RecordedEvent e;
  size_t n = 0;
  while (reader.next(e)) ++n;
  EXPECT_EQ(n, s.ends.size());
}

TEST_F(Recording, EveryCutIsReportedAfterTheWholeRecordsBeforeIt) {
  const Sample s = sample();
  // Every byte of the small records; a stride through the large one.
  for (size_t cut = 1; cut < s.bytes.size(); cut += cut < s.ends[3] + 64 ? 1 : 97) {
    size_t whole = 0;
    while (whole < s.ends.size() && s.ends[whole] <= cut) ++whole;
    RecordingReader reader("rec.dat", s.bytes.substr(0, cut));
    RecordedEvent e;
    size_t read = 0;
    try {
      while (reader.next(e)) ++read;
      // A cut that ends a record is a shorter, sound recording.
      EXPECT_TRUE(whole > 0 && s.ends[whole - 1] == cut) << "cut " << cut;
    } catch (const RecordingError& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find("rec.dat: record " + std::to_string(whole + 1) + " at byte"),
                std::string::npos)
          << what;
      EXPECT_NE(what.find("truncated"), std::string::npos) << what;
    }
    EXPECT_EQ(read, whole) << "cut " << cut;
  }
}

TEST_F(Recording, GarbageAndMissingFilesAreErrors) {
  // A type code kind that does not exist.
  std::string garbage(8, '\0');
  garbage += std::string("\x77\x77\x77\x77\x01\x02\x03\x04", 8);
  RecordingReader reader("bad.dat", garbage);
  RecordedEvent e;
  EXPECT_THROW(reader.next(e), RecordingError);

  try {
    RecordingReader missing("/nonexistent/rec.dat");
    FAIL() << "opened a missing file";
  } catch (const RecordingError& error) {
    EXPECT_NE(std::string(error.what()).find("/nonexistent/rec.dat: cannot open"),
              std::string::npos);
  }
}

// A status event of server "RtStat" as rtstatd pushes it on the channel.
CORBA::Any statusEvent(int timeStamp, const CORBA::Any& statuses) {
  quilmfm::GXFMNEStatusEvent event;
  event.setEventType("fmNEStatusEvent");
  event.setSourceClass("VEMO_EVENT");
  event.setStatusTimeStamp(timeStamp);
  event.setNEStatusInfos(statuses);
  CORBA::Any any;
  encodeEvent(event, "RtStat", any);
  return any;
}

// The server's last alarms cleared in the cycle of a full refresh: its full
// event carries no status, and the watch must show nothing of it.
TEST_F(Recording, WatchShowsNothingOfAServerAfterAnEmptyFullEvent) {
  char dirTemplate[] = "/tmp/rtstat-recording-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string path = dir + "/recording.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out << record(1700000000, 0, statusEvent(2, statusesOf(1, "NE=")))
        << record(1700000003, 0, statusEvent(0, statusesOf(0, "NE=")));
  }
  const int status = rtstat_test::runProgram(
      {rtstat_live::bin("rtstat-watch"), "--json", "--recording", path}, 30000, dir + "/out",
      dir + "/err");
  EXPECT_EQ(status, 0);
  const std::vector<nlohmann::json> events = rtstat_live::linesOf(dir + "/out", "event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["count"], 1);
  EXPECT_EQ(events[1]["StatusTimeStamp"], 0);
  EXPECT_EQ(events[1]["count"], 0);
  EXPECT_EQ(rtstat_live::lastView(dir + "/out"), nlohmann::json::array());
  for (const char* file : {"/recording.bin", "/out", "/err"}) std::remove((dir + file).c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace quilmlive
