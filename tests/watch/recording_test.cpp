// Reading recordings of the event service's `events` tool: records of every
// size and alignment, recordings cut short, damaged or built to exhaust the
// reader, and the view that rtstat-watch builds from one.
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <omniORB4/CORBA.h>
// after CORBA.h, which it needs
#include <omniORB4/cdrStream.h>
#include <COS/CosNotification.hh>

#include "event/GXFMNEStatusEvent.h"
#include "host/NEStatusSeq.h"
#include "live/AnyScan.h"
#include "live/EventEncode.h"
#include "support/LiveOutput.h"
#include "support/LiveServices.h"
#include "watch/EventDecode.h"
#include "watch/Recording.h"

namespace rtstat::watch {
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

CORBA::Any statusesOf(CORBA::ULong n, const std::string& fdnStem, CORBA::ULong cells = 1) {
  quilmfm::NEStatusSeq seq;
  seq.length(n);
  for (CORBA::ULong i = 0; i < n; ++i) {
    seq[i].lNodeType = 1;
    seq[i].strFDN = (fdnStem + std::to_string(i)).c_str();
    seq[i].lstAlmStat.length(cells);
    for (CORBA::ULong c = 0; c < cells; ++c) {
      seq[i].lstAlmStat[c].lNum = static_cast<CORBA::Long>(i);
      seq[i].lstAlmStat[c].cStatus = static_cast<CORBA::Char>(1 + c % 3);
      seq[i].lstAlmStat[c].cLevel = static_cast<CORBA::Char>(2 + c / 3);
    }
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
  EXPECT_EQ(recordTime(1700000000, 5), "2023-11-14T22:13:20.000000005Z");
  EXPECT_EQ(recordTime(0, 4000000000u), "1970-01-01T00:00:00.999999999Z") << "a damaged stamp";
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
CORBA::Any stampedEvent(int timeStamp, const CORBA::Any& statuses) {
  quilmfm::GXFMNEStatusEvent event;
  event.setEventType("fmNEStatusEvent");
  event.setSourceClass("VEMO_EVENT");
  event.setStatusTimeStamp(timeStamp);
  event.setNEStatusInfos(statuses);
  CORBA::Any any;
  live::encodeEvent(event, "RtStat", any);
  return any;
}

// A CDR writer for hand-made (damaged) type codes, little-endian as on the
// hosts we run on. Alignment counts from the writer's first byte.
struct Cdr {
  std::string b;
  Cdr& align(size_t n) {
    while (b.size() % n != 0) b += '\0';
    return *this;
  }
  Cdr& ulong(uint32_t v) {
    align(4);
    b.append(reinterpret_cast<const char*>(&v), 4);
    return *this;
  }
  Cdr& ushort(uint16_t v) {
    align(2);
    b.append(reinterpret_cast<const char*>(&v), 2);
    return *this;
  }
  Cdr& octet(uint8_t v) {
    b += static_cast<char>(v);
    return *this;
  }
  Cdr& str(const std::string& s) {
    ulong(static_cast<uint32_t>(s.size() + 1));
    b += s;
    b += '\0';
    return *this;
  }
  // A complex type code: kind, then its parameters as an encapsulation.
  Cdr& complex(uint32_t kind, const std::function<void(Cdr&)>& params) {
    Cdr inner;
    inner.octet(1);
    params(inner);
    ulong(kind).ulong(static_cast<uint32_t>(inner.b.size()));
    b += inner.b;
    return *this;
  }
};

// A record of ours as rtstatd sends it: a structured event with statuses.
CORBA::Any statusEvent(CORBA::ULong nodes, const std::string& fdnStem, CORBA::ULong cells = 1) {
  quilmfm::GXFMNEStatusEvent event;
  event.setEventType("fmNEStatusEvent");
  event.setSourceClass("VEMO_EVENT");
  event.setStatusTimeStamp(0);
  event.setNEStatusInfos(statusesOf(nodes, fdnStem, cells));
  CORBA::Any any;
  live::encodeEvent(event, "RtStat", any);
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
    out << record(1700000000, 0, stampedEvent(2, statusesOf(1, "NE=")))
        << record(1700000003, 0, stampedEvent(0, statusesOf(0, "NE=")));
  }
  const int status = rtstat_test::runProgram(
      {rtstat_live::bin("rtstat-watch"), "--json", "--recording", path}, 30000, dir + "/out",
      dir + "/err");
  EXPECT_EQ(status, 0);
  const std::vector<nlohmann::json> events = rtstat_live::linesOf(dir + "/out", "event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["count"], 1);
  // Each event line carries its record's time, so that an incident reads in order.
  EXPECT_EQ(events[0]["time"], "2023-11-14T22:13:20.000000000Z");
  EXPECT_EQ(events[1]["time"], "2023-11-14T22:13:23.000000000Z");
  EXPECT_EQ(events[1]["StatusTimeStamp"], 0);
  EXPECT_EQ(events[1]["count"], 0);
  EXPECT_EQ(rtstat_live::lastView(dir + "/out"), nlohmann::json::array());
  for (const char* file : {"/recording.bin", "/out", "/err"}) std::remove((dir + file).c_str());
  ::rmdir(dir.c_str());
}

std::string stamp() { return std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8); }

// Sequence type codes nested depth deep around a long, written out flat (a
// level k from the inside is kind 19, its parameters' length 16k - 4, the
// byte order, the level inside it, its bound 0).
void nestedSequences(Cdr& c, int depth) {
  for (int k = depth; k >= 1; --k) c.ulong(19).ulong(static_cast<uint32_t>(16 * k - 4)).ulong(1);
  c.ulong(3);
  for (int k = 0; k < depth; ++k) c.ulong(0);
}

struct Damage {
  const char* name;
  std::string event;    // the Any of the damaged record
  const char* message;  // in the error
};

std::vector<Damage> damages() {
  std::vector<Damage> out;
  {
    // The ORB crashed on this: a struct type claiming 2^32-1 members.
    Cdr c;
    c.complex(15, [](Cdr& p) { p.str("IDL:x:1.0").str("x").ulong(0xffffffffu).str("m").ulong(3); });
    c.ulong(7).ulong(0);
    out.push_back({"struct type with 2^32-1 members", c.b, "4294967295"});
  }
  {
    // Quadratic in the ORB: a type code of sequences 5000 deep.
    Cdr c;
    nestedSequences(c, 5000);
    c.ulong(0);
    out.push_back({"sequence types nested 5000 deep", c.b, "nested deeper than 32 levels"});
  }
  {
    Cdr c;
    for (int i = 0; i < 200; ++i) c.ulong(11);  // an any holding an any ...
    out.push_back({"anys nested 200 deep", c.b, "nested deeper than 32 levels"});
  }
  {
    Cdr c;
    c.complex(19, [](Cdr& p) { p.ulong(0xffffffffu).ulong(static_cast<uint32_t>(-12)).ulong(0); });
    c.ulong(0);
    out.push_back({"indirection to no type code", c.b, "indirection"});
  }
  {
    Cdr c;
    c.complex(16, [](Cdr& p) { p.str("IDL:u:1.0").str("u").ulong(3).ulong(0xffffffffu).ulong(0); });
    out.push_back({"union type", c.b, "a union"});
  }
  {
    Cdr c;
    c.ulong(0x77777777u);
    out.push_back({"unknown kind", c.b, "unknown kind"});
  }
  {
    // The ORB ended the process on this (found by the fuzz target).
    Cdr c;
    c.ulong(28).ushort(5).ushort(9).octet(0x12).octet(0x34).octet(0x5c);
    out.push_back({"fixed type with a scale above its digits", c.b, "5 digits and scale 9"});
  }
  {
    Cdr c;
    c.ulong(18).ulong(0).ulong(3).octet('a').octet('b').octet('c');
    out.push_back({"string without its NUL", c.b, "terminating NUL"});
  }
  {
    Cdr c;
    c.complex(19, [](Cdr& p) { p.ulong(18).ulong(0).ulong(0); });
    c.ulong(0xfffffff0u).str("a");
    out.push_back({"4 billion strings claimed in a few bytes", c.b, "truncated"});
  }
  return out;
}

// A sound record, then a damaged one: the first is read, the second is an
// error naming it, its offset and what is wrong.
TEST_F(Recording, DamagedRecordsAreErrorsAfterTheRecordsBeforeThem) {
  const std::string first = record(1700000000, 0, statusEvent(3, "NE="));
  for (const Damage& d : damages()) {
    SCOPED_TRACE(d.name);
    RecordingReader reader("bad.dat", first + stamp() + d.event);
    RecordedEvent e;
    ASSERT_TRUE(reader.next(e));
    StatusEvent decoded;
    std::string reason;
    EXPECT_TRUE(decodeStatusEvent(e.event, decoded, reason)) << reason;
    try {
      reader.next(e);
      ADD_FAILURE() << "read a damaged record";
    } catch (const RecordingError& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find("bad.dat: record 2 at byte " + std::to_string(first.size()) + ": "),
                std::string::npos)
          << what;
      EXPECT_NE(what.find(d.message), std::string::npos) << what;
    }
    EXPECT_EQ(reader.records(), 1u);
  }
}

// Every byte of a recording of our events changed to a few values: each
// read ends well or with a RecordingError, and whatever is read decodes or
// is skipped with a reason, never a crash (this is what the fuzz target does
// at random).
TEST_F(Recording, EveryChangedByteIsReadOrRefused) {
  std::string start;
  {
    quilmfm::GXFMNEStatusEvent started;  // any event of ours will do
    started.setEventType("fmOtherNotify");
    started.setSourceClass("VEMO_EVENT");
    CORBA::Any any;
    live::encodeEvent(started, "RtStat", any);
    start = record(1700000000, 0, any);
  }
  const std::string bytes = start + record(1700000001, 0, statusEvent(2, "NE=a"));
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (unsigned char v : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
      std::string changed = bytes;
      changed[i] = static_cast<char>(v);
      RecordingReader reader("m", changed);
      RecordedEvent e;
      try {
        while (reader.next(e)) {
          StatusEvent decoded;
          std::string reason;
          std::string server;
          decodeStatusEvent(e.event, decoded, reason);
          decodeServerStart(e.event, server);
        }
      } catch (const RecordingError&) {
      }
    }
  }
}

TEST_F(Recording, ReadsAFileLargerThanItsReadsAsAStream) {
  // Many records, one far larger than a read: the records straddle reads.
  std::string bytes = "find EventChannel in NameService\n";
  for (uint32_t i = 0; i < 50; ++i) bytes += record(i, 0, statusEvent(i % 7 + 1, "NE=s"));
  bytes += record(50, 0, statusEvent(20000, "NE=large-node-name-"));
  bytes += record(51, 0, statusEvent(1, "NE=t"));
  char path[] = "/tmp/rtstat-recording-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path, std::ios::binary) << bytes;
  RecordingReader reader(path);
  RecordedEvent e;
  std::vector<size_t> sizes;
  while (reader.next(e)) {
    StatusEvent decoded;
    std::string reason;
    ASSERT_TRUE(decodeStatusEvent(e.event, decoded, reason)) << reason;
    sizes.push_back(decoded.statuses.length());
    EXPECT_EQ(e.seconds, sizes.size() - 1);
  }
  ::unlink(path);
  ASSERT_EQ(sizes.size(), 52u);
  EXPECT_EQ(sizes[50], 20000u);
  EXPECT_EQ(sizes[51], 1u);
}

// rtstat-watch on a recording: exit status, standard error, and the most
// memory it held (kB).
struct WatchRun {
  int status = -1;
  std::string err;
  long maxRssKb = 0;
};

WatchRun watchRecording(const std::string& bytes) {
  char dir[] = "/tmp/rtstat-recording-XXXXXX";
  WatchRun run;
  if (::mkdtemp(dir) == nullptr) return run;
  const std::string path = std::string(dir) + "/rec.bin";
  const std::string errPath = std::string(dir) + "/err";
  std::ofstream(path, std::ios::binary) << bytes;
  const std::string rssPath = std::string(dir) + "/rss";
  const std::string program = rtstat_live::bin("rtstat-watch");
  // The peak is taken by time(1), the watch's grandparent: a child forked
  // from this test would count the test's own pages in its peak, which
  // fork() shares and exec() only then gives up. timeout(1) between them
  // bounds the watch (its own pages are few): time(1), the test's Child,
  // ends with the test, and the watch within the bound even then.
  rtstat_test::Child watch({"/usr/bin/time", "-f", "%M", "-o", rssPath, "timeout", "-s", "KILL",
                            "120", program, "--recording", path},
                           "", errPath);
  if (watch.wait(130000)) {
    run.status = watch.status();
    // The last line is the figure (a line about the exit status may come first).
    std::istringstream rss(rtstat_test::readFile(rssPath));
    std::string line;
    while (std::getline(rss, line)) {
      if (!line.empty()) run.maxRssKb = std::atol(line.c_str());
    }
  }
  run.err = rtstat_test::readFile(errPath);
  ::unlink(path.c_str());
  ::unlink(errPath.c_str());
  ::unlink(rssPath.c_str());
  ::rmdir(dir);
  return run;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool MEASURES_MEMORY = false;  // the sanitizer's own memory would count
#else
constexpr bool MEASURES_MEMORY = true;
#endif

// The watch ends a damaged recording with status 1 after the view of the
// records before it, within 256 MB, whatever the damage; the largest event a
// record may hold fits in that too.
TEST_F(Recording, TheWatchEndsHostileRecordingsWithinItsMemory) {
  const std::string first = record(1700000000, 0, statusEvent(3, "NE="));
  std::vector<std::pair<std::string, std::string>> files;  // name, bytes
  for (const Damage& d : damages()) files.emplace_back(d.name, first + stamp() + d.event);
  {
    // The 320 KB of nested sequence type codes that took 3 GB.
    Cdr c;
    nestedSequences(c, 20000);
    files.emplace_back("320 KB of nested sequence types", first + stamp() + c.b);
  }
  for (const auto& f : files) {
    SCOPED_TRACE(f.first);
    const WatchRun run = watchRecording(f.second);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("record 2 at byte " + std::to_string(first.size())), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("the view below holds the 1 records before it"), std::string::npos)
        << run.err;
    if (MEASURES_MEMORY) {
      EXPECT_LT(run.maxRssKb, 256 * 1024);
    }
  }

  // The largest events the size limit lets through, of nodes with short
  // names and one cell (the most nodes), and of nodes as a large network
  // has them (long FDNs, a dozen cells): read and shown within the same
  // bound, with room to spare.
  struct Shape {
    const char* stem;
    CORBA::ULong cells;
  };
  for (const Shape& shape : {Shape{"", 1}, Shape{"NE=100000,SH=1,SL=12,PT=3,LP=", 12}}) {
    SCOPED_TRACE(shape.stem);
    auto accepted = [&](CORBA::ULong nodes, std::string& out) {
      const std::string r = record(1700000001, 0, statusEvent(nodes, shape.stem, shape.cells));
      try {
        live::AnyScanLimits limits;
        limits.maxDecodedBytes = RecordingReader::kMaxEventBytes;
        live::scanAny(r.data() + 8, r.size() - 8, limits);
        out = r;
        return true;
      } catch (const live::AnyScanError&) {
        return false;
      }
    };
    // Halving, then a few steps up: within a sixteenth of the most nodes.
    std::string large;
    CORBA::ULong nodes = 1u << 21;
    while (!accepted(nodes, large)) nodes /= 2;
    for (CORBA::ULong step = nodes / 2; step >= nodes / 16; step /= 2) {
      if (accepted(nodes + step, large)) nodes += step;
    }
    accepted(nodes, large);
    const WatchRun run = watchRecording(first + large);
    EXPECT_EQ(run.status, 0) << run.err;
    std::printf("largest event: %u nodes, %zu bytes, watch peak %ld kB\n", nodes, large.size(),
                run.maxRssKb);
    if (MEASURES_MEMORY) {
      EXPECT_LT(run.maxRssKb, 192 * 1024);
    }
  }
}

}  // namespace
}  // namespace rtstat::watch
