// The watch loop without an ORB: servers of the test's own behind the
// Servers interface, items put straight into the inbox, and sinks that
// record what they are told. The resyncs (join, gap, restart, reconnect),
// the servers that cannot be repaired, a server that cannot be reached, and
// where warnings go.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/FMResult.h"
#include "live/Log.h"
#include "watch/Inbox.h"
#include "watch/Servers.h"
#include "watch/ViewSink.h"
#include "watch/WatchLoop.h"
#include "watch/Warnings.h"

namespace {

using quilmwatch::InboxItem;
using std::chrono::milliseconds;

// One node of type 1 with a single cell of count n.
quilmfm::NEStatusSeq statuses(const std::string& fdn, long n) {
  quilmfm::NEStatusSeq s;
  s.length(1);
  s[0].lNodeType = 1;
  s[0].strFDN = fdn.c_str();
  s[0].lstAlmStat.length(1);
  s[0].lstAlmStat[0].lNum = n;
  s[0].lstAlmStat[0].cStatus = 1;
  s[0].lstAlmStat[0].cLevel = 2;
  return s;
}

class FakeServers : public quilmwatch::Servers {
 public:
  struct Server {
    bool reachable = true;
    long rc = quilmfm::FM_OK;
    long count = 1;  // the count of its one node, "ne-NAME"
    int fetches = 0;
    int refreshes = 0;
  };
  std::map<std::string, Server> servers;
  bool alive = true;
  int joins = 0;

  bool fetchAll(const std::string& name, quilmfm::NEStatusSeq_var& out, long& rc,
                std::string& error) override {
    Server& s = servers[name];
    ++s.fetches;
    if (!s.reachable) {
      error = "cannot query server \"" + name + "\"";
      return false;
    }
    out = new quilmfm::NEStatusSeq(statuses("ne-" + name, s.count));
    rc = s.rc;
    return true;
  }
  bool requestFullRefresh(const std::string& name, std::string&) override {
    ++servers[name].refreshes;
    return true;
  }
  bool channelAlive() override { return alive; }
  bool joinChannel(std::string&) override {
    ++joins;
    alive = true;
    return true;
  }
};

// Records what it is told, one string per call.
class RecordingSink : public quilmwatch::ViewSink {
 public:
  std::vector<std::string> calls;
  bool terminal = false;
  bool quit = false;

  void joined(const quilmlive::WatchView& view) override {
    calls.push_back("joined " + std::to_string(view.size()));
  }
  void applied(const quilmlive::StatusEvent& e, const quilmlive::WatchView&) override {
    calls.push_back("applied " + e.server + " " + std::to_string(e.statusTimeStamp));
  }
  void resync(const std::string& server, const std::string& reason) override {
    calls.push_back("resync " + server + " " + reason);
  }
  void note(const std::string& text) override { calls.push_back("note " + text); }
  void verified(const std::string& server, const quilmwatch::VerifyOutcome& o) override {
    calls.push_back("verified " + server + " " + std::to_string(o.drift) + " of " +
                    std::to_string(o.checked));
  }
  bool quitRequested() override { return quit; }
  bool holdsTerminal() const override { return terminal; }
};

InboxItem event(const std::string& server, long number, long count) {
  InboxItem item;
  item.event.server = server;
  item.event.statusTimeStamp = number;
  item.event.statuses = statuses("ne-" + server, count);
  return item;
}

InboxItem serverStart(const std::string& server) {
  InboxItem item;
  item.serverStart = true;
  item.event.server = server;
  return item;
}

class WatchLoopTest : public ::testing::Test {
 protected:
  // A loop repairing the given servers, with two sinks (a recording one and
  // a second that only has to be told the same).
  quilmwatch::WatchLoop& loop(const std::vector<std::string>& repaired) {
    return loop(quilmwatch::WatchSettings{repaired, "RtStatEvents", -1, 0});
  }
  quilmwatch::WatchLoop& loop(const quilmwatch::WatchSettings& settings) {
    sinks.add(&sink);
    sinks.add(&second);
    m_loop = std::make_unique<quilmwatch::WatchLoop>(settings, servers, inbox, sinks, skips, log,
                                                     [this] { return disconnected; }, nullptr);
    return *m_loop;
  }
  // A loop that verifies server A at every turn and judges at the next
  // turn whose inbox was empty; dropEvent as the test hook.
  quilmwatch::WatchLoop& verifyingLoop(long dropEvent) {
    quilmwatch::WatchSettings settings{{"A"}, "RtStatEvents", -1, 0};
    settings.verifyEvery = 1e-9;
    settings.verifySettle = milliseconds(0);
    settings.dropEvent = dropEvent;
    return loop(settings);
  }
  std::vector<std::string> callsFrom(size_t first) const {
    return std::vector<std::string>(sink.calls.begin() + static_cast<std::ptrdiff_t>(first),
                                    sink.calls.end());
  }
  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    for (const std::string& c : sink.calls) {
      if (c.rfind("note ", 0) == 0) out.push_back(c.substr(5));
    }
    return out;
  }

  FakeServers servers;
  quilmwatch::Inbox inbox;
  std::ostringstream err;
  quilmlive::Log log{"rtstat-watch", err};
  quilmwatch::SkipReporter skips{log};
  quilmwatch::ViewSinks sinks;
  RecordingSink sink;
  RecordingSink second;
  bool disconnected = false;
  std::unique_ptr<quilmwatch::WatchLoop> m_loop;
};

TEST_F(WatchLoopTest, GapsAndRestartsOfRepairedServersAreResyncedOthersAreWarnedOnce) {
  quilmwatch::WatchLoop& watch = loop({"A"});
  watch.start();
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"resync A join", "joined 1"}));
  EXPECT_EQ(servers.servers["A"].fetches, 1);
  EXPECT_EQ(servers.servers["A"].refreshes, 1);

  servers.servers["A"].count = 7;
  inbox.put(event("A", 2, 3));
  inbox.put(event("A", 4, 4));  // 3 was lost
  inbox.put(serverStart("A"));
  inbox.put(event("C", 2, 1));
  inbox.put(event("C", 5, 1));  // C is not repaired: one warning per kind
  inbox.put(event("C", 9, 1));
  ASSERT_TRUE(watch.turn(milliseconds(0)));

  const std::vector<std::string> expected = {
      "resync A join",
      "joined 1",
      "applied A 2",
      "applied A 4",
      "resync A gap",
      "resync A restart",
      "applied C 2",
      "applied C 5",
      "note events of server \"C\" were lost: it is not a --server of this watch, so its view "
      "cannot be repaired",
      "applied C 9",
  };
  EXPECT_EQ(sink.calls, expected);
  EXPECT_EQ(second.calls, expected);
  EXPECT_EQ(servers.servers["A"].fetches, 3);
  // The view holds A's full query and C's last event.
  EXPECT_EQ(quilmlive::viewLine(watch.view().statuses()),
            R"({"out":"view","statuses":[{"type":1,"fdn":"ne-A","cells":[[7,1,2]]},)"
            R"({"type":1,"fdn":"ne-C","cells":[[1,1,2]]}]})");
  // No sink holds the terminal: the warning is on standard error too.
  EXPECT_EQ(err.str(), "rtstat-watch: " + notes()[0] + "\n");
}

TEST_F(WatchLoopTest, AnUnreachableServerIsTriedAgainAndWarningsStayOffATerminalSink) {
  sink.terminal = true;
  servers.servers["B"].reachable = false;
  servers.servers["D"].rc = quilmfm::FM_FAIL;  // answers, with no statistics
  quilmwatch::WatchLoop& watch = loop({"B", "D"});
  watch.start();
  EXPECT_EQ(notes(), (std::vector<std::string>{
                         "cannot query server \"B\"; trying again in 3 s",
                         "server \"D\" has no statistics to give (code 33002): the view keeps "
                         "what the channel brings"}));
  EXPECT_EQ(servers.servers["B"].refreshes, 0);
  EXPECT_EQ(servers.servers["D"].refreshes, 1);
  EXPECT_EQ(err.str(), "");

  // The channel told the consumer it was disconnected: the loop finds the
  // connection gone, joins again and resyncs every server.
  servers.alive = false;
  disconnected = true;
  sink.calls.clear();
  ASSERT_TRUE(watch.turn(milliseconds(0)));
  EXPECT_EQ(servers.joins, 1);
  EXPECT_EQ(sink.calls[0],
            "note lost the connection to the event channel \"RtStatEvents\"; "
            "joining again");
  EXPECT_EQ(sink.calls[1], "note joined the event channel \"RtStatEvents\" again");
  EXPECT_EQ(sink.calls[2], "resync B reconnect");

  sink.quit = true;
  EXPECT_FALSE(watch.turn(milliseconds(0)));
}

// A watch that lost an event without seeing a gap (the test hook drops it
// unapplied, the numbering goes on) holds a view the server's full query
// contradicts: the verify names the node and resyncs the server, after
// which the next verify finds the view clean.
TEST_F(WatchLoopTest, VerifyCatchesAnEventLostWithoutAGapAndResyncs) {
  quilmwatch::WatchLoop& watch = verifyingLoop(1);
  watch.start();
  const size_t joined = sink.calls.size();
  servers.servers["A"].count = 5;
  inbox.put(event("A", 2, 5));  // dropped
  inbox.put(event("B", 2, 1));  // numbering of another server, applied
  ASSERT_TRUE(watch.turn(milliseconds(0)));  // applies; asks A for its full query
  ASSERT_TRUE(watch.turn(milliseconds(0)));  // judges, resyncs, asks again
  ASSERT_TRUE(watch.turn(milliseconds(0)));  // judges
  EXPECT_EQ(callsFrom(joined),
            (std::vector<std::string>{
                "applied B 2", "verified A 1 of 1",
                "note server \"A\": 1 of 1 nodes of the view differ from its full query",
                "resync A drift", "verified A 0 of 1"}));
  EXPECT_EQ(watch.verifies().at("A").outcome, quilmwatch::WatchLoop::VerifyState::CLEAN);
  EXPECT_EQ(watch.verifies().at("A").checked, 1u);
  EXPECT_EQ(quilmlive::viewLine(watch.view().serverStatuses("A")),
            R"({"out":"view","statuses":[{"type":1,"fdn":"ne-A","cells":[[5,1,2]]}]})");

  servers.servers["A"].reachable = false;
  ASSERT_TRUE(watch.turn(milliseconds(0)));
  EXPECT_EQ(watch.verifies().at("A").outcome, quilmwatch::WatchLoop::VerifyState::UNREACHABLE);
}

// What the query saw before the view did is carried by the server's next
// events: those nodes are not judged. A full event in the window replaces
// the view as of a later moment: that verify is dropped and a new one asked.
TEST_F(WatchLoopTest, VerifyLeavesOutWhatEventsCarryAfterTheQuery) {
  quilmwatch::WatchLoop& watch = verifyingLoop(0);
  watch.start();
  const size_t joined = sink.calls.size();
  servers.servers["A"].count = 5;
  ASSERT_TRUE(watch.turn(milliseconds(0)));  // the query sees 5, the view holds 1
  inbox.put(event("A", 2, 5));              // in flight when the query ran
  ASSERT_TRUE(watch.turn(milliseconds(0)));
  ASSERT_TRUE(watch.turn(milliseconds(0)));  // judges: nothing left to judge
  servers.servers["A"].count = 6;
  ASSERT_TRUE(watch.turn(milliseconds(0)));  // judges a clean view; asks (sees 6)
  inbox.put(event("A", 0, 6));              // a full event: the verify is dropped
  ASSERT_TRUE(watch.turn(milliseconds(0)));  // and a new one asked
  ASSERT_TRUE(watch.turn(milliseconds(0)));
  EXPECT_EQ(callsFrom(joined),
            (std::vector<std::string>{"applied A 2", "verified A 0 of 0", "verified A 0 of 1",
                                      "applied A 0", "verified A 0 of 1"}));
}

}  // namespace
