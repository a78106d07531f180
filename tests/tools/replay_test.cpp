// End-to-end tests of rtstat-replay: golden scenarios for the main paths of
// every subsystem, and the answers to bad input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// status is the program's exit code, or -1 when the shell's wait status shows no normal exit, such
// as death by a signal.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// An unset variable gives an empty string, so without RTSTAT_BIN_DIR the command becomes
// "/rtstat-replay".
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Directories sit under a per-process folder named with the pid, so parallel test binaries do not
// share them; removing first gives each call an empty directory, so each replay() wipes the
// previous run's files.
fs::path scratch(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("rtstat-replay-test-" + std::to_string(::getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Runs the program with args (already quoted) and the given standard input.
RunResult replay(const std::string& args, const std::string& input = "") {
  const fs::path dir = scratch("run");
  writeFile(dir / "in", input);
  // args are pasted unquoted into a shell command line, which redirects the three standard streams
  // to files in the scratch directory.
  const std::string cmd = env("RTSTAT_BIN_DIR") + "/rtstat-replay " + args + " < " +
                          (dir / "in").string() + " > " + (dir / "out").string() + " 2> " +
                          (dir / "err").string();
  RunResult r;
  // std::system waits for the shell and returns its wait status, decoded below.
  const int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = readFile(dir / "out");
  r.err = readFile(dir / "err");
  return r;
}

// The order of nodes in a collection of changes follows the node set's own
// order, which is not part of the contract: compare those lists sorted.
std::string normalized(const std::string& output) {
  std::stringstream in(output);
  std::string line;
  std::string out;
  while (std::getline(in, line)) {
    // Parsing without exceptions: a line that is not JSON comes back discarded and is copied
    // through unchanged, as are lines of other kinds.
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.contains("statuses") &&
        (j["out"] == "event" || j["out"] == "plugin" || j["out"] == "getNewNEStatus")) {
      std::vector<json> s = j["statuses"].get<std::vector<json>>();
      // Sorting by (fdn, type) puts e.g. [{fdn b, type 1}, {fdn a, type 2}] as a before b whatever
      // order the program used; the line is then re-dumped compactly, ordered_json keeping its key
      // order.
      std::sort(s.begin(), s.end(), [](const json& a, const json& b) {
        return std::make_pair(a["fdn"].get<std::string>(), a["type"].get<long>()) <
               std::make_pair(b["fdn"].get<std::string>(), b["type"].get<long>());
      });
      j["statuses"] = s;
      line = j.dump();
    }
    // Each line gets a newline, even a last line that had none.
    out += line + "\n";
  }
  return out;
}

// One alarm posted and queried, then updated to level 2 (operateTimes 0: an
// alarm stored with a higher count drops the update) and queried again.
const char* const kAlarmScenario =
    "{\"op\":\"start\",\"sendTask\":false}\n"
    "{\"op\":\"post\",\"alarms\":[{\"listId\":7,\"ne\":\"n\"@}]}\n"
    "{\"op\":\"getNEStatusbyfdn\",\"nodeType\":0,\"fdns\":[\"n\",\"n.b\",\"L\"]}\n"
    "{\"op\":\"post\",\"alarms\":[{\"listId\":7,\"ne\":\"n\",\"level\":2,\"operateTimes\":0}]}\n"
    "{\"op\":\"getNEStatusbyfdn\",\"nodeType\":0,\"fdns\":[\"n\",\"n.b\",\"L\"]}\n";

// The parameter is a scenario name, looked up as NAME.jsonl and compared with golden/NAME.out.
class GoldenTest : public ::testing::TestWithParam<std::string> {};

TEST_P(GoldenTest, OutputMatches) {
  const fs::path source = env("RTSTAT_SOURCE_DIR");
  const fs::path dir = source / "tests/tools/golden";
  fs::path scenario = dir / (GetParam() + ".jsonl");
  // A scenario not in the golden directory is taken from examples, while its expected output still
  // lives in the golden directory.
  if (!fs::exists(scenario)) scenario = source / "examples" / (GetParam() + ".jsonl");
  const fs::path expectedPath = dir / (GetParam() + ".out");
  const fs::path root = scratch("root-" + GetParam());

  std::string args;
  std::ifstream in(scenario);
  std::string first;
  std::getline(in, first);
  // An optional first line "# args:" gives the command-line options; substr(7) keeps everything
  // after the colon, e.g. "# args: --root {root}" gives " --root {root}".
  if (first.rfind("# args:", 0) == 0) args = first.substr(7);
  const std::string token = "{root}";
  const size_t at = args.find(token);
  // Only the first {root} in the options is replaced by the scratch root.
  if (at != std::string::npos) args.replace(at, token.size(), root.string());

  const RunResult r = replay(args + " " + scenario.string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string actual = normalized(r.out);
  // Every occurrence of the scratch path becomes {root}, so the expected output does not depend on
  // the pid or temporary directory; the search resumes at the replacement, which cannot match
  // again since {root} does not contain the path.
  for (size_t at = actual.find(root.string()); at != std::string::npos;
       at = actual.find(root.string(), at)) {
    actual.replace(at, root.string().size(), "{root}");
  }
  // Dump files written under the root are appended with a "--- NAME" header, so their contents are
  // part of the comparison; an absent file adds nothing.
  for (const char* dump : {"statAlarms", "rtstatInfo.log"}) {
    const fs::path file = root / "var/logs" / dump;
    if (fs::exists(file)) actual += std::string("--- ") + dump + "\n" + readFile(file);
  }
  // With RTSTAT_UPDATE_GOLDEN set to any non-empty value the run rewrites the expected file and
  // passes without comparing.
  if (!env("RTSTAT_UPDATE_GOLDEN").empty()) {
    writeFile(expectedPath, actual);
    return;
  }
  EXPECT_EQ(actual, readFile(expectedPath)) << "to accept the new output: RTSTAT_UPDATE_GOLDEN=1";
}

// Each name needs NAME.out in tests/tools/golden and NAME.jsonl there or in examples.
INSTANTIATE_TEST_SUITE_P(Scenarios, GoldenTest,
                         ::testing::Values("walkthrough", "ne_tree", "links_boards", "process",
                                           "publishing", "dumps"));

// Each input is fed on standard input ("-"); only a prefix of standard error is compared, so lists
// of known ops or keys after their first entry are not pinned down.
TEST(ReplayErrors, BadInputIsAnsweredWithFileLineAndStatusTwo) {
  struct Case {
    const char* input;
    const char* message;  // expected after "<stdin>:LINE: "
    int line;
  } cases[] = {
      {"{\"op\":\"clock\"}\n{\"op\":", "invalid JSON: ", 2},
      {"[1,2]", "a line must be one JSON object", 1},
      {"{\"fdn\":\"1\"}", "missing \"op\"", 1},
      {"{\"op\":5}", "\"op\" must be a string, got 5", 1},
      {"# comment\n\n{\"op\":\"launch\"}", "unknown op \"launch\"; known ops: host,", 3},
      // rtstatd's feeds pause with "wait"; a scenario has nothing to pause.
      {"{\"op\":\"wait\",\"ms\":1}", "unknown op \"wait\"; known ops: host,", 1},
      {"{\"op\":\"host\",\"lvls\":3}", "op \"host\": unknown key \"lvls\"; allowed keys: levels,", 1},
      {"{\"op\":\"host\",\"levels\":\"4\"}", "op \"host\": \"levels\" must be an integer, got \"4\"", 1},
      {"{\"op\":\"host\",\"levels\":0}", "op \"host\": \"levels\" must be an integer from 1 to 127, got 0", 1},
      {"{\"op\":\"host\",\"splitter\":\"::\"}", "op \"host\": \"splitter\" must be a string of one character", 1},
      {"{\"op\":\"host\",\"channelFails\":1}", "op \"host\": \"channelFails\" must be true or false, got 1", 1},
      {"{\"op\":\"deleteMO\"}", "op \"deleteMO\": missing required key \"fdn\"", 1},
      {"{\"op\":\"advance\",\"seconds\":-3}", "op \"advance\": \"seconds\" must be an integer of at least 0, got -3", 1},
      {"{\"op\":\"sessionClean\",\"session\":1.5}", "op \"sessionClean\": \"session\" must be an integer, got 1.5", 1},
      {"{\"op\":\"post\",\"alarms\":[{\"listId\":1}]}", "op \"post\": \"alarms\"[0]: missing required key \"ne\"", 1},
      {"{\"op\":\"post\",\"alarms\":[{\"listId\":1,\"ne\":\"1\",\"level\":300}]}", "op \"post\": \"alarms\"[0]: \"level\" must be an integer from -128 to 127, got 300", 1},
      {"{\"op\":\"post\",\"alarms\":{\"listId\":1}}", "op \"post\": \"alarms\" must be a list of alarm objects", 1},
      {"{\"op\":\"post\",\"opcode\":-1,\"alarms\":[]}", "op \"post\": \"opcode\" must be an integer from 0 to 4294967295, got -1", 1},
      {"{\"op\":\"table\",\"set\":[],\"add\":[]}", "op \"table\": give exactly one of \"set\", \"add\" or \"remove\"", 1},
      {"{\"op\":\"linkData\",\"links\":{\"L\":[1,\"x\"]}}", "op \"linkData\": \"links\"[\"L\"][1] must be an integer", 1},
      {"{\"op\":\"getNEStatusbyfdn\",\"nodeType\":0,\"fdns\":[\"a\",2]}", "op \"getNEStatusbyfdn\": \"fdns\"[1] must be a string, got 2", 1},
      // Numbers that no double holds, wherever they stand in the line.
      {"{\"op\":\"deleteMO\",\"fdn\":1e400}", "invalid JSON: number overflow parsing '1e400'", 1},
      {"{\"op\":\"post\",\"alarms\":[{\"listId\":1e400,\"ne\":\"1\"}]}", "invalid JSON: number overflow", 1},
      {"{\"op\":\"linkData\",\"links\":{\"L\":[1e400]}}", "invalid JSON: number overflow", 1},
      {"{\"op\":\"clock\"}\n{\"op\":\"advance\",\"seconds\":-1e400}", "invalid JSON: number overflow parsing '-1e400'", 2},
      {"{\"op\":\"sessionClean\",\"session\":18446744073709551616}", "op \"sessionClean\": \"session\" must be an integer, got 1.8446744073709552e+19", 1},
      {"{\"op\":\"sessionClean\",\"session\":18446744073709551615}", "op \"sessionClean\": \"session\" must be an integer of at least 0, got 18446744073709551615", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const RunResult r = replay("-", c.input);
    EXPECT_EQ(r.status, 2);
    const std::string prefix = "<stdin>:" + std::to_string(c.line) + ": " + c.message;
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
  }
}

// Every value that the scenario format gives in brackets: a scenario that
// leaves the key out prints exactly what it prints with the documented value
// spelt out, and something else with another value (so the scenario shows
// the key's effect). "@" marks where the key goes.
TEST(ScenarioDefaults, LeftOutKeysTakeTheDocumentedValues) {
  // scenario holds an "@" where filled() inserts nothing, documented or other; args are extra
  // command-line options, such as a trace level that makes the key visible in the output.
  struct Case {
    const char* key;
    const char* args;
    const char* scenario;
    const char* documented;
    const char* other;
  } cases[] = {
      // host keys
      {"levels", "",
       "@{\"op\":\"table\",\"set\":[{\"listId\":1,\"ne\":\"n\",\"level\":4},"
       "{\"listId\":2,\"ne\":\"n\",\"level\":5}]}\n{\"op\":\"start\",\"sendTask\":false}\n"
       "{\"op\":\"getNEStatus\"}\n",
       "{\"op\":\"host\",\"levels\":4}\n", "{\"op\":\"host\",\"levels\":5}\n"},
      {"splitter", "",
       "@{\"op\":\"table\",\"set\":[{\"listId\":1,\"ne\":\"n\",\"fdn\":\"n.b\"}]}\n"
       "{\"op\":\"start\",\"sendTask\":false}\n{\"op\":\"getNEStatus\"}\n",
       "{\"op\":\"host\",\"splitter\":\".\"}\n", "{\"op\":\"host\",\"splitter\":\"/\"}\n"},
      {"initCount", "", "@{\"op\":\"start\",\"sendTask\":false}\n",
       "{\"op\":\"host\",\"initCount\":1}\n", "{\"op\":\"host\",\"initCount\":0}\n"},
      {"pendingMessages", "--trace 2",
       "@{\"op\":\"start\",\"sendTask\":false}\n{\"op\":\"refreshTime\"}\n",
       "{\"op\":\"host\",\"pendingMessages\":0}\n",
       "{\"op\":\"host\",\"pendingMessages\":300000}\n"},
      {"serviceStatus", "",
       "@{\"op\":\"start\"}\n{\"op\":\"post\",\"alarms\":[{\"listId\":1,\"ne\":\"n\"}]}\n"
       "{\"op\":\"cycle\"}\n",
       "{\"op\":\"host\",\"serviceStatus\":0}\n", "{\"op\":\"host\",\"serviceStatus\":1}\n"},
      {"channelFails", "", "@{\"op\":\"start\",\"sendTask\":false}\n",
       "{\"op\":\"host\",\"channelFails\":false}\n",
       "{\"op\":\"host\",\"channelFails\":true}\n"},
      // ALARM keys: the RST trace lines show csn, devCsn and category
      {"fdn", "--trace 3", kAlarmScenario, ",\"fdn\":\"\"", ",\"fdn\":\"n.b\""},
      {"link", "--trace 3", kAlarmScenario, ",\"link\":\"\"", ",\"link\":\"L\""},
      {"level", "--trace 3", kAlarmScenario, ",\"level\":1", ",\"level\":2"},
      {"confirm", "--trace 3", kAlarmScenario, ",\"confirm\":0", ",\"confirm\":1"},
      {"restore", "--trace 3", kAlarmScenario, ",\"restore\":0", ",\"restore\":1"},
      {"operateTimes", "--trace 3", kAlarmScenario, ",\"operateTimes\":0", ",\"operateTimes\":5"},
      {"category", "--trace 3", kAlarmScenario, ",\"category\":0", ",\"category\":2"},
      {"csn", "--trace 3", kAlarmScenario, ",\"csn\":7", ",\"csn\":8"},
      {"devCsn", "--trace 3", kAlarmScenario, ",\"devCsn\":0", ",\"devCsn\":3"},
      {"eventFlag", "--trace 3", kAlarmScenario, ",\"eventFlag\":0", ",\"eventFlag\":1"},
      {"special", "--trace 3", kAlarmScenario, ",\"special\":0", ",\"special\":1"},
      // op keys
      {"start sendTask", "",
       "{\"op\":\"start\"@}\n{\"op\":\"post\",\"alarms\":[{\"listId\":1,\"ne\":\"n\"}]}\n"
       "{\"op\":\"cycle\"}\n",
       ",\"sendTask\":true", ",\"sendTask\":false"},
      {"post opcode", "",
       "{\"op\":\"start\",\"sendTask\":false}\n"
       "{\"op\":\"post\",\"alarms\":[{\"listId\":1,\"ne\":\"n\"}]}\n"
       "{\"op\":\"post\"@,\"alarms\":[{\"listId\":1,\"ne\":\"n\",\"level\":2,\"operateTimes\":1}]}\n"
       "{\"op\":\"getNEStatus\"}\n",
       ",\"opcode\":1", ",\"opcode\":7"},
      {"post serial", "",
       "{\"op\":\"start\",\"sendTask\":false}\n"
       "{\"op\":\"startBoard\",\"session\":1,\"ne\":\"n\",\"boards\":[\"n.b\"]}\n"
       "{\"op\":\"post\"@,\"alarms\":[{\"listId\":1,\"ne\":\"n\",\"fdn\":\"n.b\"}]}\n"
       "{\"op\":\"getBoard\",\"ne\":\"n\"}\n",
       ",\"serial\":0", ",\"serial\":-1"},
      {"post table", "",
       "{\"op\":\"start\",\"sendTask\":false}\n"
       "{\"op\":\"post\"@,\"alarms\":[{\"listId\":1,\"ne\":\"n\"}]}\n{\"op\":\"getNEStatus\"}\n",
       ",\"table\":true", ",\"table\":false"},
      {"getNEStatus timestamp", "",
       "{\"op\":\"start\",\"sendTask\":false}\n"
       "{\"op\":\"post\",\"alarms\":[{\"listId\":1,\"ne\":\"n\"}]}\n{\"op\":\"getNEStatus\"@}\n",
       ",\"timestamp\":0", ",\"timestamp\":2000000000"},
  };
  // Replaces every "@" and moves past the inserted text, so a fragment is never rescanned; e.g.
  // {"op":"start"@} with ,"sendTask":true becomes {"op":"start","sendTask":true}.
  const auto filled = [](std::string scenario, const std::string& fragment) {
    for (size_t at = scenario.find('@'); at != std::string::npos; at = scenario.find('@', at)) {
      scenario.replace(at, 1, fragment);
      at += fragment.size();
    }
    return scenario;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const RunResult omitted = replay(c.args, filled(c.scenario, ""));
    const RunResult documented = replay(c.args, filled(c.scenario, c.documented));
    const RunResult other = replay(c.args, filled(c.scenario, c.other));
    // Both runs must succeed, or two failures with the same output could pass the equality check.
    ASSERT_EQ(omitted.status, 0) << omitted.err;
    ASSERT_EQ(documented.status, 0) << documented.err;
    EXPECT_EQ(omitted.out, documented.out);
    // The other value must change the output, proving the scenario would notice a wrong default.
    EXPECT_NE(omitted.out, other.out) << "the scenario does not show the key's effect";
  }
}

TEST(ReplayErrors, DeeplyNestedLineIsRejectedInsteadOfExhaustingTheStack) {
  // 200000 brackets each way: first as the whole line, then as the value of a key the op does not
  // have, where the unknown key is what gets reported.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  RunResult r = replay("-", deep + "\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("got an array nested more than 40 deep"), std::string::npos) << r.err;
  r = replay("-", "{\"op\":\"clock\",\"x\":" + deep + "}\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unknown key \"x\""), std::string::npos) << r.err;
}

TEST(ReplayErrors, AdvancePastTheClockLimitIsRejectedInsteadOfOverflowing) {
  const RunResult r = replay("-",
                             "{\"op\":\"advance\",\"seconds\":4611686017427387904}\n"
                             "{\"op\":\"advance\",\"seconds\":9223372036854775807}\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("<stdin>:2: op \"advance\": the virtual clock may not pass "
                       "4611686018427387904 s; it stands at 4611686018427387904"),
            std::string::npos)
      << r.err;
}

TEST(ReplayOutput, TraceLineCutInsideACharacterIsPrintedNotACrash) {
  // The RST line of this alarm is cut to its 1024-byte buffer in the middle
  // of a two-byte character.
  std::string fdn = "n.";
  // 700 two-byte UTF-8 sequences plus "n." make 1402 bytes, more than the 1024-byte trace buffer.
  for (int i = 0; i < 700; ++i) fdn += "\xc3\xa9";
  const RunResult r = replay("--trace 3", "{\"op\":\"post\",\"alarms\":[{\"listId\":1,\"ne\":\"n\",\"fdn\":\"" +
                                              fdn + "\"}]}\n{\"op\":\"clock\"}\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::stringstream lines(r.out);
  std::string line;
  bool replaced = false;
  // Every output line must still parse as JSON, and the cut sequence must appear as the
  // replacement character's bytes EF BF BD in some trace text.
  while (std::getline(lines, line)) {
    const json j = json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    replaced = replaced || (j["out"] == "trace" &&
                            j["text"].get<std::string>().find("\xef\xbf\xbd") != std::string::npos);
  }
  EXPECT_TRUE(replaced);  // the cut character, as U+FFFD
  // The op after the long trace still runs; with no advance the clock reads its starting
  // 1000000000.
  EXPECT_NE(r.out.find("{\"out\":\"clock\",\"now\":1000000000}"), std::string::npos);
}

TEST(ReplayErrors, OutputBeforeTheErrorStaysValid) {
  const RunResult r = replay("--echo", "{\"op\":\"clock\"}\n{\"op\":\"nope\"}\n{\"op\":\"clock\"}\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "{\"out\":\"op\",\"line\":1,\"op\":\"clock\"}\n{\"out\":\"clock\",\"now\":1000000000}\n");
}

TEST(ReplayErrors, CommandLineMistakes) {
  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {"--trace 7", "--trace takes a level from 2 to 5"},
      {"--trace", "--trace needs a value"},
      {"--bogus", "unknown option --bogus"},
      {"/no/such/file.jsonl", "cannot open /no/such/file.jsonl"},
      {"--live -", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult r = replay(c.args, "{\"op\":\"advance\",\"seconds\":1}\n");
    EXPECT_EQ(r.status, 2);
    // A case with an empty message checks only the exit status.
    if (*c.message != '\0') {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
  }
  // A directory given as the scenario file is refused with status 2.
  const RunResult dir = replay(scratch("a-directory").string());
  EXPECT_EQ(dir.status, 2);
  EXPECT_NE(dir.err.find("is a directory"), std::string::npos) << dir.err;
  // --help must exit 0, and --version must print the program's name on standard output.
  EXPECT_EQ(replay("--help").status, 0);
  EXPECT_NE(replay("--version").out.find("rtstat-replay "), std::string::npos);
}

TEST(ReplayInput, LeadingByteOrderMarkIsSkipped) {
  // The byte-order mark is accepted before either a comment or an op on the first line; the second
  // clock line proves the rest is still read.
  for (const char* first : {"# comment", "{\"op\":\"clock\"}"}) {
    SCOPED_TRACE(first);
    const RunResult r = replay("-", std::string("\xEF\xBB\xBF") + first + "\n{\"op\":\"clock\"}\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("{\"out\":\"clock\",\"now\":1000000000}"), std::string::npos);
  }
}

// What is wrong with a line's bytes is an error at its line, as is a line
// beyond the longest line (read no further than the limit); a value of
// megabytes is cut in the message.
TEST(ReplayInput, BadBytesLongLinesAndLongValuesAreFileLineErrors) {
  const std::string clock = "{\"op\":\"clock\"}";
  const std::string bom = "\xEF\xBB\xBF";
  // huge is 10 MiB of "k", far above the 1000-byte bound on messages checked below; longestLine is
  // 64 MiB, so the fourth case's line is one byte over.
  const std::string huge(10u << 20, 'k');
  const size_t longestLine = size_t{64} << 20;  // as documented
  struct Case {
    std::string input;
    int line;
    std::string message;  // expected after "<stdin>:LINE: "
  };
  // Columns count bytes from 1: {"op":"clock"} is 14 bytes, so the NUL after it is column 15, and
  // a BOM after a leading BOM plus that text is column 18; the NUL case builds its string with an
  // explicit length, since a literal would end at the NUL.
  const std::vector<Case> cases = {
      {clock + std::string("\0 garbage\n", 10), 1, "a NUL byte at column 15"},
      {clock + "\n" + bom + clock + "\n", 2, "a byte-order mark (EF BB BF) at column 1"},
      {bom + clock + bom + "\n", 1, "a byte-order mark (EF BB BF) at column 18"},
      {clock + "\n" + std::string(longestLine + 1, ' ') + "\n" + clock, 2,
       "line longer than 67108864 bytes"},
      {"{\"op\":\"clock\",\"" + huge + "\":1}", 1, "op \"clock\": unknown key \"kkkk"},
      {"{\"op\":\"" + huge + "\"}", 1, "unknown op \"kkkk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    const RunResult r = replay("-", c.input);
    EXPECT_EQ(r.status, 2);
    const std::string prefix = "<stdin>:" + std::to_string(c.line) + ": " + c.message;
    EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err.substr(0, 300);
    // Even with megabyte values in the line, the whole message must stay under 1000 bytes, so the
    // value is cut.
    EXPECT_LT(r.err.size(), 1000u);
  }
}

// A dump that cannot be written says why instead of passing in silence.
TEST(ReplayInput, DumpWithoutAWritableRootSaysWhy) {
  ::unsetenv("QUILM_ROOT");
  // The root is a regular file, so creating var/logs beneath it fails with "Not a directory".
  const fs::path file = scratch("root-is-a-file") / "root";
  writeFile(file, "");
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {"", "no installation root: give --root DIR or set QUILM_ROOT"},
      {"--root " + file.string(),
       "cannot write " + file.string() + "/var/logs/statAlarms: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult r = replay(c.args, "{\"op\":\"dumpAlarms\"}\n");
    // A failed dump is not an exit error: the program exits 0 and reports the failure as its
    // dumpAlarms result, with file null.
    EXPECT_EQ(r.status, 0) << r.err;
    // ordered_json keeps keys in insertion order, so the dump matches the program's bytes only
    // with out, file and error in that order.
    const json expected{{"out", "dumpAlarms"}, {"file", nullptr}, {"error", c.error}};
    EXPECT_EQ(r.out, expected.dump() + "\n");
  }
}

}  // namespace
