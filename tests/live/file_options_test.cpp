// Every file option of both programs names a regular file: a FIFO without
// a writer (which a blocking open would wait on for ever, with the
// program's SIGTERM handler already in place) is refused at once with
// "not a regular file" and exit status 2 (the web configuration too).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/LiveOutput.h"
#include "support/LiveServices.h"

namespace {

using rtstat_live::bin;

TEST(FileOptions, AFifoIsRefusedByEveryFileOption) {
  char pattern[] = "/tmp/rtstat-fifo.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No naming service answers here: each file is refused before it is asked.
  const std::string naming = "corbaloc::127.0.0.1:1/NameService";
  const std::vector<std::vector<std::string>> runs = {
      {bin("rtstatd"), "--naming", naming, "--config", fifo},
      {bin("rtstatd"), "--naming", naming, "--store", fifo, "/dev/null"},
      {bin("rtstatd"), "--naming", naming, "--http", "127.0.0.1:0", "--http-token-file", fifo,
       "/dev/null"},
      {bin("rtstatd"), "--naming", naming, "--http", "127.0.0.1:0", "--web-config", fifo,
       "/dev/null"},
      {bin("rtstat-watch"), "--naming", naming, "--config", fifo},
      {bin("rtstat-watch"), "--recording", fifo},
  };
  for (const std::vector<std::string>& argv : runs) {
    SCOPED_TRACE(argv[0] + " " + argv[argv.size() - 2] + " " + argv.back());
    const std::string err = dir + "/err";
    EXPECT_EQ(rtstat_test::runProgram(argv, 10000, dir + "/out", err), 2);
    EXPECT_NE(rtstat_test::readFile(err).find("not a regular file"), std::string::npos)
        << rtstat_test::readFile(err);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
