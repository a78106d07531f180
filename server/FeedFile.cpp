#include "server/FeedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "scenario/Scenario.h"
#include "server/LineReader.h"

namespace rtstat::server {

FeedFile::~FeedFile() { close(); }

void FeedFile::close() {
  if (m_owned && m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_owned = false;
}

bool FeedFile::open(const std::string& path, std::string& error) {
  close();
  if (path == "-") {
    m_fd = STDIN_FILENO;
    m_name = "<stdin>";
    return true;
  }
  m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (m_fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  m_owned = true;
  m_name = path;
  return true;
}

FeedFile::Result FeedFile::play(FeedPlayer& player, const StopSignal& stop, live::Log& log) {
  Result result;
  LineReader reader(m_fd, stop);
  std::string text;
  for (;;) {
    const LineReader::Result r = reader.next(text);
    if (r == LineReader::STOPPED) {
      result.stopped = true;
      break;
    }
    if (r == LineReader::FAILED) {
      log.error("cannot read " + m_name + ": " + std::strerror(errno));
      break;
    }
    if (r == LineReader::END) break;
    ++result.lines;
    const FeedPlayer::Outcome outcome = r == LineReader::TOO_LONG
                                            ? player.refuse(scenario::lineTooLong())
                                            : player.play(text, result.lines);
    if (outcome.kind == FeedPlayer::Outcome::REFUSED) {
      // What the line printed before it failed comes first.
      std::cout.flush();
      log.at(live::LogLevel::Error, m_name + ":" + std::to_string(result.lines),
             outcome.error);
    } else if (outcome.kind == FeedPlayer::Outcome::WAIT && !stop.pause(outcome.waitMs)) {
      result.stopped = true;
      break;
    }
  }
  close();
  return result;
}

}  // namespace rtstat::server
