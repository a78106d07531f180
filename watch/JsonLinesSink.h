// The view as JSON Lines (watch/WatchView.h has each line's form): the view
// once joined, a line per applied event and per resync. When its output
// fails (nobody reads it any more: a closed pipe) the sink asks the watch
// to end, as SIGTERM would.
//
// Thread safety: as ViewSink.
#ifndef RTSTAT_WATCH_JSONLINESSINK_H
#define RTSTAT_WATCH_JSONLINESSINK_H

#include <ostream>
#include <string>

#include "watch/ViewSink.h"

namespace rtstat::watch {

// Writes line and a newline to out, flushed; false when out has failed.
bool printLine(std::ostream& out, const std::string& line);

class JsonLinesSink : public ViewSink {
 public:
  explicit JsonLinesSink(std::ostream& out) : m_out(out) {}

  void joined(const WatchView& view) override;
  void applied(const StatusEvent& event, const WatchView& view) override;
  void resync(const std::string& server, const std::string& reason) override;
  void verified(const std::string& server, const VerifyOutcome& outcome) override;
  void serverChecked(const ServerCheck& check, bool changed) override;
  bool quitRequested() override { return m_failed; }

 private:
  void print(const std::string& line);

  std::ostream& m_out;
  bool m_failed = false;
};

}  // namespace rtstat::watch

#endif
