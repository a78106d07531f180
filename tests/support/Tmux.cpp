/*
 * Runs a private tmux server on a socket in the test's directory and drives it with one
 * short-lived tmux client per request, each started by output() with its stdout captured in
 * tmux.out and read back. The constructor must see the server answer before it creates the
 * detached session "w" that runs the command, and every other method targets "w". The destructor
 * stops the pane's process, asks the server to exit, then waits for the Child.
 */
#include "support/Tmux.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace rtstat_test {

// m_server is declared after m_dir and m_socket, so its argument list can already use m_socket.
Tmux::Tmux(const std::string& dir, int cols, int rows, const std::string& command)
    : m_dir(dir),
      m_socket(dir + "/tmux.sock"),
      m_server({"tmux", "-D", "-S", m_socket, "-f", "/dev/null"}, dir + "/tmux-server.out",
               dir + "/tmux-server.err") {
  // No client call before the server answers: new-session would start a
  // server of its own, a daemon.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m_server.running() && std::chrono::steady_clock::now() < deadline) {
    std::string pid;
    if (output({"display-message", "-p", "#{pid}"}, &pid)) {
      m_serverPid = std::atoi(pid.c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // No answer within 10 s, or a pid other than the Child's, leaves m_ok false, so ok() reports
  // failure.
  if (m_serverPid != m_server.pid()) return;
  m_ok = run({"new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows), "-s",
              "w", command}) &&
         run({"set-option", "-t", "w", "remain-on-exit", "on"});
  // If the session does not exist, the query prints nothing, atoi gives 0 and ok() stays false.
  m_panePid = std::atoi(output({"display-message", "-p", "-t", "w", "#{pane_pid}"}).c_str());
}

Tmux::~Tmux() {
  stopCommand();
  if (m_serverPid > 0) run({"kill-server"});
  m_server.wait(5000);  // then SIGKILL, by the Child
}

void Tmux::stopCommand() {
  if (m_panePid <= 0) return;
  ::kill(m_panePid, SIGTERM);
  // Waits up to 200 × 25 ms, about 5 s, for the process to vanish or for tmux to mark the pane
  // dead; remain-on-exit keeps the pane so #{pane_dead} stays readable.
  for (int i = 0; i < 200 && ::kill(m_panePid, 0) == 0 && !dead(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (::kill(m_panePid, 0) == 0 && !dead()) ::kill(m_panePid, SIGKILL);
  m_panePid = -1;
}

std::vector<std::string> Tmux::screen(bool escapes) {
  std::vector<std::string> args = {"capture-pane", "-p", "-t", "w"};
  if (escapes) args.push_back("-e");
  std::istringstream in(output(args));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void Tmux::keys(const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"send-keys", "-t", "w"};
  args.insert(args.end(), keys.begin(), keys.end());
  run(args);
}

void Tmux::text(const std::string& literal) { run({"send-keys", "-t", "w", "-l", literal}); }

void Tmux::resize(int cols, int rows) {
  run({"resize-window", "-t", "w", "-x", std::to_string(cols), "-y", std::to_string(rows)});
}

std::vector<std::string> Tmux::waitFor(
    const std::function<bool(const std::vector<std::string>&)>& check, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<std::string> s = screen();
  while (!check(s) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s = screen();
  }
  return s;
}

bool Tmux::dead() { return output({"display-message", "-p", "-t", "w", "#{pane_dead}"}) == "1"; }

bool Tmux::run(const std::vector<std::string>& args) { return output(args, nullptr); }

std::string Tmux::output(const std::vector<std::string>& args) {
  std::string out;
  // Trailing newlines are cut so a one-value query compares exactly, e.g. "1\n" from #{pane_dead}
  // becomes "1".
  output(args, &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool Tmux::output(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {"tmux", "-S", m_socket};
  argv.insert(argv.end(), args.begin(), args.end());
  const int status = runProgram(argv, 10000, m_dir + "/tmux.out", m_dir + "/tmux.err");
  if (out != nullptr) *out = readFile(m_dir + "/tmux.out");
  return status == 0;
}

}  // namespace rtstat_test
