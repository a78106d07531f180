// The two readers of alarm lines agree: for every line, the fast reader
// either leaves it to parseLine or gives exactly what parseLine gives, and
// readOp answers each line (result or message) as parseLine does. A table of
// edge cases (with whether the fast reader must take each, so that a fast
// reader that takes nothing fails too), then seeded mutations of alarm
// lines. Names holding NUL are refused by both.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "scenario/CheckedOp.h"
#include "scenario/Scenario.h"

namespace {

using rtstat::scenario::CheckedOp;
using rtstat::scenario::Reader;
using rtstat::scenario::ScenarioError;

struct Slow {
  bool accepted = false;
  CheckedOp op;
  std::string error;
};

// Runs the reference path, parseLine then toCheckedOp, and catches a ScenarioError from either
// step, so a line refused at either stage counts as refused and keeps that exact message; other
// exception types pass through to the test.
Slow slowRead(const std::string& line) {
  Slow s;
  try {
    s.op = rtstat::scenario::toCheckedOp(rtstat::scenario::parseLine(line, Reader::FEED));
    s.accepted = true;
  } catch (const ScenarioError& e) {
    s.error = e.what();
  }
  return s;
}

// Checks the agreement on line; returns whether the fast reader took it.
bool agree(const std::string& line) {
  // The reference outcome is computed first because both checks below compare against it.
  const Slow slow = slowRead(line);
  CheckedOp fast;
  const bool took = rtstat::scenario::readAlarmLineFast(line, fast);
  // The fast reader's output is checked only when it takes the line; declining is always allowed
  // here, and the table's expected flags catch a reader that declines too much.
  if (took) {
    EXPECT_TRUE(slow.accepted) << "the fast reader took a line parseLine refuses (" << slow.error
                               << "): " << line;
    EXPECT_TRUE(slow.op == fast) << "the readers differ on: " << line;
  }
  // readOp must match the reference both ways: an op equal to slow.op when parseLine accepts, or a
  // ScenarioError whose text equals slow.error word for word when it refuses.
  try {
    const CheckedOp op = rtstat::scenario::readOp(line, Reader::FEED);
    EXPECT_TRUE(slow.accepted) << line;
    EXPECT_TRUE(op == slow.op) << line;
  } catch (const ScenarioError& e) {
    EXPECT_FALSE(slow.accepted) << line;
    EXPECT_EQ(e.what(), slow.error) << line;
  }
  // Returning whether the fast reader took the line lets callers check which side of its choice
  // each line fell on.
  return took;
}

TEST(CheckedOp, TheFastReaderTakesPlainAlarmLinesAndGivesWhatParseLineGives) {
  struct Case {
    std::string line;
    bool fast;  // the fast reader must take it
  };
  // A minimal alarm with listId, ne, fdn and level, reused wherever a case needs a valid element.
  const std::string a = R"({"listId":7,"ne":"ne1","fdn":"ne1.s1","level":2})";
  const std::vector<Case> cases = {
      // Taken: every key, defaults, any order, the op last, whitespace.
      {R"({"op":"post","alarms":[)" + a + "]}", true},
      {R"({"op":"post","opcode":7,"serial":-3,"table":false,"alarms":[{"listId":-1,"ne":"n",)"
       R"("fdn":"f","link":"l","level":-128,"confirm":255,"restore":200,"operateTimes":9,)"
       R"("category":255,"csn":0,"devCsn":4,"eventFlag":5,"special":6}]})", true},
      {R"({"alarms":[],"op":"post"})", true},
      {R"(  { "op" : "post" , "alarms" : [ )" + a + " , " + a + " ] }  ", true},
      {"{\"op\":\"post\",\t\"alarms\":[]}\r", true},
      {R"({"op":"post","opcode":4294967295,"serial":9223372036854775807,"alarms":[{"listId":-9223372036854775808,"ne":""}]})",
       true},
      {R"({"op":"table","set":[)" + a + "]}", true},
      {R"({"op":"table","add":[)" + a + "]}", true},
      {R"({"op":"table","remove":[1,-2,3]})", true},
      {R"({"op":"post","alarms":[{"listId":1,"ne":"ne\u00e9"}]})", false},  // an escape
      {"{\"op\":\"post\",\"alarms\":[{\"listId\":1,\"ne\":\"n\xC3\xA9\xE2\x82\xAC\"}]}", true},
      // Left to parseLine, which refuses them.
      {R"({"op":"post","alarms":[{"listId":1,"ne":"a\u0000b"}]})", false},
      {R"({"op":"post","alarms":[{"listId":1,"ne":"n","fdn":"x\u0000"}]})", false},
      {R"({"op":"table","add":[{"listId":1,"ne":"n","link":"\u0000"}]})", false},
      {"{\"op\":\"post\",\"alarms\":[{\"listId\":1,\"ne\":\"a\x01" "b\"}]}", false},
      {R"({"op":"post"})", false},
      {R"({"op":"post","alarms":{}})", false},
      {R"({"op":"post","alarms":[1]})", false},
      {R"({"op":"post","alarms":[{"ne":"n"}]})", false},
      {R"({"op":"post","alarms":[{"listId":1}]})", false},
      {R"({"op":"post","alarms":[{"listId":1,"ne":2}]})", false},
      {R"({"op":"post","alarms":[{"listId":1.0,"ne":"n"}]})", false},
      {R"({"op":"post","alarms":[{"listId":1e2,"ne":"n"}]})", false},
      {R"({"op":"post","alarms":[{"listId":-0,"ne":"n"}]})", true},  // 0 for both
      {R"({"op":"post","alarms":[{"listId":9223372036854775808,"ne":"n"}]})", false},
      {R"({"op":"post","alarms":[{"listId":-9223372036854775809,"ne":"n"}]})", false},
      {R"({"op":"post","alarms":[{"listId":1e400,"ne":"n"}]})", false},
      {R"({"op":"post","alarms":[{"listId":01,"ne":"n"}]})", false},
      {R"({"op":"post","alarms":[{"listId":1,"ne":"n","level":128}]})", false},
      {R"({"op":"post","alarms":[{"listId":1,"ne":"n","level":-129}]})", false},
      {R"({"op":"post","alarms":[{"listId":1,"ne":"n","confirm":-1}]})", false},
      {R"({"op":"post","alarms":[{"listId":1,"ne":"n","csn":-1}]})", false},
      {R"({"op":"post","alarms":[{"listId":1,"ne":"n","level":"1"}]})", false},
      {R"({"op":"post","alarms":[{"listId":1,"ne":"n","extra":1}]})", false},
      {R"({"op":"post","alarms":[{"listId":1,"ne":"n","ne":"m"}]})", false},
      {R"({"op":"post","op":"post","alarms":[]})", false},
      {R"({"op":"post","alarms":[],"alarms":[]})", false},
      {R"({"op":"post","alarms":[],"set":[]})", false},
      {R"({"op":"post","alarms":[],"opcode":4294967296})", false},
      {R"({"op":"post","alarms":[],"table":1})", false},
      {R"({"op":"post","alarms":[],"serial":null})", false},
      {R"({"op":"table","set":[],"add":[]})", false},
      {R"({"op":"table"})", false},
      {R"({"op":"table","remove":[1.5]})", false},
      {R"({"op":"table","remove":["1"]})", false},
      {R"({"op":"start"})", false},
      {R"({"op":1,"alarms":[]})", false},
      {R"({"alarms":[]})", false},
      {R"(["op","post"])", false},
      {R"({"op":"post","alarms":[]} x)", false},
      {R"({"op":"post","alarms":[]}{})", false},
      {R"({"op":"post","alarms":[]}])", false},
      {R"({"op":"post","alarms":[,]})", false},
      {R"({"op":"post","alarms":[],})", false},
      {R"({"op":"post","alarms":[)" + a + ",]}", false},
      {R"({"op":"post" "alarms":[]})", false},
      {R"({"op":"post","alarms":[})", false},
      {"{\"op\":\"post\",\"alarms\":[{\"listId\":1,\"ne\":\"\xC3\"}]}", false},       // cut UTF-8
      {"{\"op\":\"post\",\"alarms\":[{\"listId\":1,\"ne\":\"\xED\xA0\x80\"}]}", false}, // a surrogate
      {"{\"op\":\"post\",\"alarms\":[{\"listId\":1,\"ne\":\"\xC0\xAF\"}]}", false},     // overlong
      {"{\"op\":\"post\",\"alarms\":[]}\xEF\xBB\xBF", false},
      {"", false},
      {"{", false},
  };
  for (const Case& c : cases) {
    // The trace puts the line on every failure raised inside agree.
    SCOPED_TRACE(c.line);
    // Comparing against the flag fails both a fast reader that takes a line it must leave and one
    // that leaves a line it must take.
    EXPECT_EQ(agree(c.line), c.fast);
  }
}

TEST(CheckedOp, NamesHoldingNulAreRefusedWithTheirPlace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"op":"post","alarms":[{"listId":1,"ne":"a\u0000b"}]})",
       "op \"post\": \"alarms\"[0]: \"ne\" holds a NUL character (\\u0000) at byte 2"},
      {R"({"op":"table","set":[{"listId":1,"ne":"n"},{"listId":2,"ne":"n","fdn":"n.\u0000"}]})",
       "op \"table\": \"set\"[1]: \"fdn\" holds a NUL character (\\u0000) at byte 3"},
      {R"({"op":"post","alarms":[{"listId":1,"ne":"n","link":"\u0000"}]})",
       "op \"post\": \"alarms\"[0]: \"link\" holds a NUL character"},
      {R"({"op":"deleteMO","fdn":"x\u0000"})", "op \"deleteMO\": \"fdn\" holds a NUL character"},
      {R"({"op":"startBoard","session":1,"ne":"n","boards":["b","\u0000"]})",
       "op \"startBoard\": \"boards\"[1] holds a NUL character"},
      {R"({"op":"linkData","links":{"l\u0000":[1]}})",
       "op \"linkData\": \"links\": a link FDN holds a NUL character"},
  };
  // Each expected message names the op, the array and index, and the key that holds the NUL.
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    try {
      rtstat::scenario::readOp(line, Reader::FEED);
      ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& e) {
      // rfind(message, 0) == 0 is a prefix test, so cases written without "at byte N" check only
      // the place and accept any tail.
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
  }
}

// Seeded mutations of alarm lines: bytes changed, dropped, doubled, and
// tokens swapped for others; most lines end refused, some taken by one
// reader or both. Every one must agree.
TEST(CheckedOp, TheReadersAgreeOnMutatedLines) {
  // The seeds cover a post with every key and two alarms, a table set whose two alarms share
  // listId 1, and a table remove.
  const std::vector<std::string> seeds = {
      R"({"op":"post","opcode":3,"serial":12,"alarms":[{"listId":5,"ne":"ne1","fdn":"ne1.b2","link":"l1","level":4,"confirm":1,"restore":0,"operateTimes":2,"category":3,"csn":8,"devCsn":9,"eventFlag":1,"special":2},{"listId":6,"ne":"ne2"}]})",
      R"({"op":"table","set":[{"listId":1,"ne":"a","level":-1},{"listId":1,"ne":"b","csn":3}]})",
      R"({"op":"table","remove":[5,6,-7]})",
  };
  // The numbers sit on either side of the limits the table cases probe: 255 and 256, -128 and
  // -129, one past 4294967295, and one past the largest int64.
  const std::vector<std::string> tokens = {
      "0", "-0", "1.5", "255", "256", "-128", "-129", "4294967296", "9223372036854775808",
      "true", "null", "\"\"", "[]", "{}", "\"\\u0000\"", "\"op\"", "\"ne\"", ",", ":", "]", "}",
      " ", "\t", "\"\xC3\xA9\"", "\xC3", "\x01", "\\",
  };
  // A fixed seed makes the 20000 lines the same on every run, so a failing line reproduces.
  std::mt19937 rng(20261212);
  size_t taken = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string line = seeds[rng() % seeds.size()];
    // Each line gets 1 to 3 edits.
    const int edits = 1 + static_cast<int>(rng() % 3);
    // The empty check guards rng() % line.size(), which would divide by zero once erasures have
    // emptied the line.
    for (int e = 0; e < edits && !line.empty(); ++e) {
      const size_t at = rng() % line.size();
      switch (rng() % 4) {
        // Case 0 sets one byte to any 7-bit value, including NUL and control bytes; case 1 erases
        // 1 to 3 bytes, clamped at the end; case 2 doubles up to 8 bytes starting at the position;
        // the default inserts a token.
        case 0: line[at] = static_cast<char>(rng() % 128); break;
        case 1: line.erase(at, 1 + rng() % 3); break;
        case 2: line.insert(at, line.substr(at, 1 + rng() % 8)); break;
        default: line.insert(at, tokens[rng() % tokens.size()]); break;
      }
    }
    SCOPED_TRACE(line);
    if (agree(line)) ++taken;
    // Stopping at the first failing line keeps the log to one trace instead of thousands.
    if (HasFailure()) break;
  }
  // The mutations reach both sides of the fast reader's choice.
  EXPECT_GT(taken, 100u);
}

}  // namespace
