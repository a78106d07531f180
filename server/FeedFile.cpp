#include "server/FeedFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <iostream>
#include <vector>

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
  // The lines being read, and the batch before them, which plays meanwhile.
  std::vector<FeedPlayer::Line> batch;
  std::future<std::vector<FeedPlayer::Line>> playing;
  // Waits for the batch that plays, then reports its refused lines in
  // their order.
  auto finish = [&] {
    if (!playing.valid()) return;
    for (const FeedPlayer::Line& line : playing.get()) {
      const FeedPlayer::Outcome::Kind kind = line.outcome.kind;
      if (kind == FeedPlayer::Outcome::PLAYED || kind == FeedPlayer::Outcome::WAIT) {
        ++result.applied;
      }
      if (kind != FeedPlayer::Outcome::REFUSED) continue;
      ++result.refused;
      std::cout.flush();  // what the lines before it printed comes first
      log.at(live::LogLevel::Error, m_name + ":" + std::to_string(line.number), line.outcome.error);
    }
  };
  auto flush = [&] {
    finish();
    if (!batch.empty()) playing = player.playLater(std::move(batch));
    batch.clear();
  };
  std::string text;
  for (;;) {
    const LineReader::Result r = reader.next(text);
    if (r == LineReader::STOPPED) {
      result.stopped = true;
      break;
    }
    if (r == LineReader::FAILED) {
      const int error = errno;
      flush();
      finish();
      log.error("cannot read " + m_name + ": " + std::strerror(error));
      break;
    }
    if (r == LineReader::END) break;
    ++result.lines;
    batch.push_back(r == LineReader::TOO_LONG
                        ? FeedPlayer::refused(result.lines, scenario::lineTooLong())
                        : player.check(text, result.lines));
    const FeedPlayer::Outcome& outcome = batch.back().outcome;
    if (outcome.kind == FeedPlayer::Outcome::REFUSED) {
      // Its error is reported before any later line plays.
      flush();
      finish();
    } else if (outcome.kind == FeedPlayer::Outcome::WAIT) {
      const int64_t ms = outcome.waitMs;
      flush();
      finish();
      if (!stop.pause(ms)) {
        result.stopped = true;
        break;
      }
    } else if (!reader.lineReady()) {
      flush();  // the next line needs another read: this batch plays meanwhile
    }
  }
  finish();
  close();
  return result;
}

}  // namespace rtstat::server
