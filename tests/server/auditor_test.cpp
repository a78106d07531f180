// rtstatd's auditor on the reference host: the line of a clean audit after
// the example storm, the line and warning of a corrupted count, the repair,
// and an audit asked for before the statistics start.
#include "server/Auditor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "event/GXFMRealStatEvtSendTask.h"
#include "live/Log.h"
#include "ne/NERealStatistic.h"
#include "scenario/Replay.h"
#include "server/FeedPlayer.h"
#include "server/LibraryGate.h"
#include "server/RuntimeState.h"
#include "support/HostFixture.h"
#include "support/PublishDriver.h"

namespace {

using nlohmann::ordered_json;

class AuditorTest : public ::testing::Test {
 protected:
  void TearDown() override { player.play(R"({"op":"stop"})", 9999); }

  // Plays the lines of a feed file, all but its stop.
  void playFile(const std::string& path) {
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::string text;
    long line = 0;
    while (std::getline(in, text)) {
      if (text.find(R"("op":"stop")") != std::string::npos) continue;
      player.play(text, ++line, false);
    }
  }

  std::ostringstream out;
  rtstat::scenario::Replay host{rtstat::scenario::Options(), out};
  rtstat::server::LibraryGate gate;
  rtstat::server::RuntimeState state;
  rtstat::server::FeedPlayer player{host, gate, nullptr, state};
  std::ostringstream logText;
  rtstat::live::Log log{"rtstatd", logText};
  std::vector<ordered_json> printed;
};

TEST_F(AuditorTest, NothingToAuditBeforeTheStart) {
  rtstat::server::Auditor a(
      gate, state, log, [this](const ordered_json& l) { printed.push_back(l); }, false);
  EXPECT_EQ(a.auditNow(),
            (ordered_json{{"out", "audit"}, {"skipped", "the statistics are not started"}}));
  EXPECT_TRUE(printed.empty());
  EXPECT_EQ(state.auditRuns, 0u);
}

TEST_F(AuditorTest, TheExampleStormAuditsClean) {
  playFile(std::string(std::getenv("RTSTAT_SOURCE_DIR")) + "/examples/alarm-storm.jsonl");
  // While an audit runs (its line is printed under it), another one asked
  // for without waiting is refused at once.
  rtstat::server::Auditor* running = nullptr;
  bool refusedWhileBusy = false;
  rtstat::server::Auditor a(
      gate, state, log,
      [&](const ordered_json& l) {
        printed.push_back(l);
        ordered_json second;
        refusedWhileBusy = !running->auditNowUnlessBusy(second) && second.is_null();
      },
      false);
  running = &a;
  ordered_json answer;
  ASSERT_TRUE(a.auditNowUnlessBusy(answer));
  EXPECT_TRUE(refusedWhileBusy);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0], answer);
  EXPECT_EQ(answer["drift"], 0);
  EXPECT_EQ(answer["examples"], ordered_json::array());
  EXPECT_GT(answer["nodes"].get<long>(), 1000);
  EXPECT_EQ(state.auditRuns, 1u);
  EXPECT_EQ(state.auditDriftNodes, 0u);
  EXPECT_GT(state.auditLastSuccess.load(), 1.6e9);
  EXPECT_EQ(logText.str(), "");
}

// One NE counted once too often behind the status map's back: the audit
// names exactly it; with --audit-repair, the repair mends it and says so.
TEST_F(AuditorTest, CorruptedCountIsReportedAndRepaired) {
  for (const bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "repair" : "report only");
    printed.clear();
    logText.str("");
    player.play(R"({"op":"table","set":[{"listId":1,"ne":"ne1","fdn":"ne1.s1","level":2},)"
                R"({"listId":2,"ne":"ne2","fdn":"ne2","level":1}]})",
                1);
    player.play(R"({"op":"start"})", 2);
    quilmfm::StatusAlm_t extra = rtstat_test::makeAlm(99, 1, 1, "ne2", "ne2");
    quilmfm::NERealStatistic::instance()->addAlarm(extra);

    rtstat::server::Auditor a(
        gate, state, log, [this](const ordered_json& l) { printed.push_back(l); }, repair);
    const ordered_json answer = a.auditNow();
    ASSERT_FALSE(printed.empty());
    const ordered_json want = ordered_json::parse(
        R"({"out":"audit","nodes":3,"drift":1,"orphans":0,"examples":[{"type":1,"fdn":"ne2",)"
        R"("have":[[2,1,1]],"want":[[1,1,1]]}]})");
    ordered_json first = printed[0];
    first.erase("ms");
    EXPECT_EQ(first, want);
    EXPECT_NE(logText.str().find("rtstatd: audit: 1 of 3 nodes differ from a recount of the "
                                 "alarm list, the first ne2"),
              std::string::npos)
        << logText.str();
    if (repair) {
      ASSERT_EQ(printed.size(), 3u);
      EXPECT_EQ(printed[1]["drift"], 0);
      EXPECT_EQ(printed[2], (ordered_json{{"out", "audit-repair"}, {"before", 1}, {"after", 0}}));
      // The answer is the state after the repair, and says what was found.
      EXPECT_EQ(answer["drift"], 0);
      EXPECT_EQ(answer["repair"], (ordered_json{{"before", 1}, {"after", 0}, {"examples", want["examples"]}}));
      EXPECT_EQ(state.auditRepairs, 1u);
      EXPECT_NE(logText.str().find("no drift left"), std::string::npos);
    } else {
      EXPECT_EQ(printed.size(), 1u);
      EXPECT_EQ(answer["drift"], 1);
      EXPECT_FALSE(answer.contains("repair"));
      EXPECT_EQ(state.auditDriftNodes, 1u);
    }
    player.play(R"({"op":"stop"})", 3);
  }
}

// A clean feed of about 150 lines that deletes objects, NEs and a link while
// alarms of them are current, raises alarms on and below them before the
// collection drops them, and changes and clears those alarms afterwards:
// each of these follows a rule of the library, none is drift.
std::vector<std::string> feedWithDeletes() {
  const auto alarm = [](long id, const std::string& fdn, const std::string& extra = "") {
    const std::string ne = fdn.substr(0, fdn.find('.'));
    return R"({"listId":)" + std::to_string(id) + R"(,"ne":")" + ne + R"(","fdn":")" + fdn +
           R"(","level":)" + std::to_string(id % 4 + 1) + extra + "}";
  };
  const auto object = [](long i) {
    return "ne" + std::to_string(i % 4) + ".shelf" + std::to_string(i % 3) + ".board" +
           std::to_string(i % 5);
  };
  std::vector<std::string> lines;
  std::string table;
  for (long i = 0; i < 40; ++i) {
    const std::string link = i % 6 == 0 ? R"(,"link":"link-)" + std::to_string(i % 2) + "\"" : "";
    table += (i == 0 ? "" : ",") + alarm(100 + i, object(i), link);
  }
  lines.push_back(R"({"op":"table","set":[)" + table + "]}");
  lines.push_back(R"({"op":"start"})");
  const std::vector<std::string> deleted = {
      "ne0.shelf1.board1", "ne1.shelf2",        "ne2",   "link-1", "ne3.shelf0.board3",
      "ne0.shelf0",        "ne1.shelf1.board4", "link-0"};
  long next = 200;
  for (size_t r = 0; r < deleted.size(); ++r) {
    const std::string& gone = deleted[r];
    const std::string below = gone.rfind("link", 0) == 0 ? "ne1.shelf0.board0" : gone + ".port1";
    const std::string link = gone.rfind("link", 0) == 0 ? R"(,"link":")" + gone + "\"" : "";
    // New alarms, one of them on what is deleted next, and a change.
    for (long k = 0; k < 4; ++k, ++next) {
      lines.push_back(R"({"op":"post","alarms":[)" + alarm(next, object(next * 7 + k)) + "]}");
    }
    const long onIt = next++;
    lines.push_back(R"({"op":"post","alarms":[)" + alarm(onIt, below, link) + "]}");
    lines.push_back(R"({"op":"post","alarms":[)" +
                    alarm(100 + static_cast<long>(r) * 5, object(static_cast<long>(r) * 5),
                          R"(,"confirm":1,"operateTimes":2)") +
                    "]}");
    lines.push_back(R"({"op":"getNewNEStatus"})");
    // The deletion, an alarm raised on it before the collection, the
    // collection, then the alarm on it changed and cleared.
    lines.push_back(R"({"op":"deleteMO","fdn":")" + gone + "\"}");
    const long early = next++;
    lines.push_back(R"({"op":"post","alarms":[)" + alarm(early, below, link) + "]}");
    lines.push_back(R"({"op":"clearNewNodesSet"})");
    lines.push_back(R"({"op":"post","alarms":[)" +
                    alarm(onIt, below, link + R"(,"confirm":1,"operateTimes":2)") + "]}");
    lines.push_back(R"({"op":"post","opcode":7,"alarms":[)" +
                    alarm(early, below, link + R"(,"operateTimes":3)") + "]}");
    lines.push_back(R"({"op":"getNEStatus","timestamp":0})");
    lines.push_back(R"({"op":"getNewNEStatus"})");
    for (long k = 0; k < 4; ++k) {
      lines.push_back(R"({"op":"post","alarms":[)" +
                      alarm(200 + static_cast<long>(r) * 4 + k, object(next + k),
                            R"(,"restore":1,"operateTimes":4)") +
                      "]}");
    }
  }
  return lines;
}

// Deletions of objects that carry alarms are the library's rule: the audit
// reports their alarms as orphans, not as drift, and a repair changes only
// what a fault changed.
TEST_F(AuditorTest, AFeedThatDeletesObjectsWithAlarmsAuditsCleanAndARepairChangesOnlyTheFault) {
  const std::vector<std::string> feed = feedWithDeletes();
  long number = 0;
  for (const std::string& line : feed) {
    ASSERT_EQ(player.play(line, ++number, false).kind, rtstat::server::FeedPlayer::Outcome::PLAYED)
        << line;
  }
  rtstat::server::Auditor a(
      gate, state, log, [this](const ordered_json& l) { printed.push_back(l); }, true);
  const std::vector<std::string> before = rtstat_test::fullQuery();
  ordered_json answer = a.auditNow();
  EXPECT_EQ(answer["drift"], 0) << answer.dump();
  EXPECT_GT(answer["orphans"].get<long>(), 0);
  EXPECT_EQ(state.auditOrphans, answer["orphans"].get<uint64_t>());
  EXPECT_FALSE(answer.contains("repair"));
  EXPECT_EQ(state.auditRepairs, 0u);
  EXPECT_EQ(rtstat_test::fullQuery(), before);

  // A count gone wrong behind the alarm list's back: the repair mends it and
  // nothing else (the deleted objects stay deleted).
  quilmfm::NERealStatistic::instance()->addAlarm(rtstat_test::makeAlm(999, 1, 1, "ne3", "ne3"));
  answer = a.auditNow();
  EXPECT_EQ(answer["repair"]["before"], 1) << answer.dump();
  EXPECT_EQ(answer["drift"], 0);
  EXPECT_EQ(state.auditRepairs, 1u);
  EXPECT_EQ(rtstat_test::fullQuery(), before);
}

}  // namespace
