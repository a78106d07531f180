/*
 * Turns each ViewSink call into one JSON line on m_out. A single failed write sets m_failed for
 * good, and quitRequested reports it.
 */
#include "watch/JsonLinesSink.h"

namespace rtstat::watch {

bool printLine(std::ostream& out, const std::string& line) {
  out << line << '\n' << std::flush;
  // A failed stream stays failed, so later lines are refused as well.
  return static_cast<bool>(out);
}

void JsonLinesSink::print(const std::string& line) {
  if (!printLine(m_out, line)) m_failed = true;
}

void JsonLinesSink::joined(const WatchView& view) {
  print(viewLine(view.statuses()));
}

void JsonLinesSink::applied(const StatusEvent& e, const WatchView&) {
  print(eventLine(e.server, e.statusTimeStamp, e.statuses.length()));
}

void JsonLinesSink::resync(const std::string& server, const std::string& reason) {
  print(resyncLine(server, reason));
}

void JsonLinesSink::verified(const std::string& server, const VerifyOutcome& outcome) {
  print(driftLine(server, outcome));
}

void JsonLinesSink::serverChecked(const ServerCheck& check, bool changed) {
  // Only a changed check is written; an unchanged one adds no line.
  if (changed) print(serverLine(check.server, check.answered, check.at, check.error));
}

}  // namespace rtstat::watch
