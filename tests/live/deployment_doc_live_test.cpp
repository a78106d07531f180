// The one-server recipe of docs/deployment.md, with the recording recipe of
// docs/watch.md in between its two parts, runs as written in a terminal
// (script(1) gives it one): the services and rtstatd playing the storm, the
// panel until q, a recording of the channel read back whole, then the
// crash, the restart on the same store and the view of --once. rtstatd's
// log never reaches the terminal, where it would write over the panel.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/DocBlocks.h"
#include "support/LiveServices.h"

namespace {

using rtstat_test::Child;
using rtstat_test::codeBlocks;
using rtstat_test::readFile;
using rtstat_test::replaceAll;
using rtstat_test::runProgram;

// Waits up to timeoutMs until path holds text.
bool waitForText(const std::string& path, const std::string& text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (readFile(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The end of a long text, for a failure's message.
std::string tail(const std::string& text) {
  return text.size() <= 3000 ? text : "..." + text.substr(text.size() - 3000);
}

TEST(DeploymentDocLive, OneServerAndRecordingRecipesRunAsWritten) {
  if (runProgram({"script", "--version"}, 10000) != 0) GTEST_SKIP() << "no script(1) (util-linux)";
  const std::string source = std::getenv("RTSTAT_SOURCE_DIR");
  const std::string binDir = std::getenv("RTSTAT_BIN_DIR");
  const std::vector<std::string> oneServer =
      codeBlocks(readFile(source + "/docs/deployment.md"), "```sh");
  const std::vector<std::string> recording = codeBlocks(readFile(source + "/docs/watch.md"), "```sh");
  ASSERT_EQ(oneServer.size(), 2u);
  ASSERT_EQ(recording.size(), 1u);

  std::string dir = (std::filesystem::temp_directory_path() / "rtstat-deploy-doc.XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  // The recipes as written, from the repository root, with this build's
  // programs for build/bin/. Should one fail or be cut off, the wrapper ends
  // what it started: the servers, the recorder and the services.
  std::ofstream(dir + "/recipe.sh")
      << "cleanup() {\n"
         "  [ -z \"$DONE\" ] || return 0\n"
         "  for pid in $SERVER $RECORDER; do kill -9 \"$pid\" 2>/dev/null; done\n"
         "  [ -z \"$LIVE_DIR\" ] || scripts/live-services.sh stop \"$LIVE_DIR\"\n"
         "}\n"
         "trap cleanup EXIT\n"
         "trap 'exit 129' HUP INT TERM\n"
         "cd '" << source << "'\n"
      << replaceAll(oneServer[0] + recording[0] + oneServer[1], "build/bin/", binDir + "/")
      << "DONE=1\n";
  const std::string keys = dir + "/keys";
  ASSERT_EQ(::mkfifo(keys.c_str(), 0600), 0);
  const int keysFd = ::open(keys.c_str(), O_RDWR);  // never blocks, never an end of file
  ASSERT_GE(keysFd, 0);
  const std::string terminal = dir + "/terminal";
  Child recipe({"script", "-qfec", "stty cols 160 rows 50; sh -e " + dir + "/recipe.sh", terminal},
               dir + "/script.out", dir + "/script.err", keys);

  // The panel shows the server; q quits it and the recipe goes on.
  EXPECT_TRUE(waitForText(terminal, "RtStat", 30000)) << tail(readFile(terminal));
  ASSERT_EQ(::write(keysFd, "q", 1), 1);
  ASSERT_TRUE(recipe.wait(120000)) << tail(readFile(terminal));
  ::close(keysFd);
  const std::string shown = readFile(terminal);
  EXPECT_EQ(recipe.status(), 0) << tail(shown) << readFile(dir + "/script.err");
  // The recording's view twice, then the restarted server's: the NEs of the
  // alarms committed before the crash.
  const std::string view = "{\"out\":\"view\",\"statuses\":[";
  size_t views = 0;
  for (size_t at = shown.find(view); at != std::string::npos; at = shown.find(view, at + 1)) ++views;
  ASSERT_EQ(views, 3u) << tail(shown);
  EXPECT_NE(shown.find("{\"type\":1,\"fdn\":\"ne", shown.rfind(view)), std::string::npos) << tail(shown);
  EXPECT_EQ(shown.find("rtstatd:"), std::string::npos) << "rtstatd's log on the terminal:\n" << shown;
  std::filesystem::remove_all(dir);
}

}  // namespace
