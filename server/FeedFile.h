// The feed rtstatd plays at start: a file, or standard input ("-"), read
// line by line and played through the feed player, the lines that one read
// delivered as one batch (one store transaction), which plays while the
// next lines are read and checked. A refused line is
// reported on standard error as NAME:LINE: message (NAME is "<stdin>" for
// standard input) and skipped (a line beyond the longest line too, dropped
// as it is read), after the lines before it have been played; a wait
// pauses the reading once the lines before it have been played; a stop
// request ends it at once.
//
// Thread safety: none; the main thread plays the feed.
#ifndef RTSTAT_SERVER_FEEDFILE_H
#define RTSTAT_SERVER_FEEDFILE_H

#include <string>

#include "live/Log.h"
#include "server/FeedPlayer.h"
#include "server/StopSignal.h"

namespace rtstat::server {

class FeedFile {
 public:
  FeedFile() = default;
  ~FeedFile();  // closes a file it opened
  FeedFile(const FeedFile&) = delete;
  FeedFile& operator=(const FeedFile&) = delete;

  // Opens path ("-": standard input); false with the message for the
  // operator when it cannot.
  bool open(const std::string& path, std::string& error);
  const std::string& name() const { return m_name; }

  struct Result {
    long lines = 0;        // lines read
    long applied = 0;      // lines played (a wait too)
    long refused = 0;      // lines reported and skipped
    bool stopped = false;  // a stop request ended the feed
  };
  // Plays every line, then closes the file.
  Result play(FeedPlayer& player, const StopSignal& stop, live::Log& log);

 private:
  void close();

  int m_fd = -1;
  bool m_owned = false;
  std::string m_name;
};

}  // namespace rtstat::server

#endif
