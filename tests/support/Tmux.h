// A tmux server of its own (its socket in the test's directory) running one
// command in a window of the given size, for tests of the watch's terminal
// panel. The server runs in the foreground as the test's child, so that it
// ends with the test process even when that is killed; the command's
// process and the server are ended by pid in the destructor.
//
// Thread safety: none; use an object from one thread.
#ifndef RTSTAT_TESTS_SUPPORT_TMUX_H
#define RTSTAT_TESTS_SUPPORT_TMUX_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/LiveServices.h"

namespace rtstat_test {

class Tmux {
 public:
  Tmux(const std::string& dir, int cols, int rows, const std::string& command);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;
  bool ok() const { return m_ok && m_serverPid > 0 && m_panePid > 0; }

  // Ends the command (SIGTERM, then SIGKILL), by its pid.
  void stopCommand();
  // The screen's lines, with their attributes as escapes when asked.
  std::vector<std::string> screen(bool escapes = false);
  void keys(const std::vector<std::string>& keys);
  void text(const std::string& literal);
  void resize(int cols, int rows);
  // Waits up to timeoutMs until check holds for the screen; the last screen.
  std::vector<std::string> waitFor(const std::function<bool(const std::vector<std::string>&)>& check,
                                   int timeoutMs = 10000);

 private:
  bool dead();
  bool run(const std::vector<std::string>& args);
  std::string output(const std::vector<std::string>& args);
  bool output(const std::vector<std::string>& args, std::string* out);

  std::string m_dir;
  std::string m_socket;
  Child m_server;
  bool m_ok = false;
  pid_t m_serverPid = -1;
  pid_t m_panePid = -1;
};

}  // namespace rtstat_test

#endif
