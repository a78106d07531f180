// The test fixtures' child processes: a program that cannot be started is
// reported as such, and a child dies with a test process that crashes, so
// that no service outlives a test.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/LiveServices.h"

namespace {

using rtstat_test::Child;

// Ended: no such process, or a zombie left for its new parent to reap.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(ChildProcess, AProgramThatCannotStartIsNotStarted) {
  Child missing({"/nonexistent/program"}, "", "");
  EXPECT_FALSE(missing.started());
  Child present({"true"}, "", "");
  ASSERT_TRUE(present.started());
  ASSERT_TRUE(present.wait(10000));
  EXPECT_EQ(present.status(), 0);
}

TEST(ChildProcess, DiesWithATestProcessThatCrashes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    Child service({"sleep", "120"}, "", "");
    const pid_t pid = service.pid();
    if (::write(fds[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
    ::raise(SIGKILL);  // no destructor runs
  }
  ::close(fds[1]);
  pid_t service = -1;
  ASSERT_EQ(::read(fds[0], &service, sizeof service), static_cast<ssize_t>(sizeof service));
  ::close(fds[0]);
  ASSERT_GT(service, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(test, &status, 0), test);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended(service) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended(service)) << "the child " << service << " outlived its test process";
  if (!ended(service)) ::kill(service, SIGKILL);
}

}  // namespace
