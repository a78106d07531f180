#include "watch/JsonLinesSink.h"

namespace quilmwatch {

bool printLine(std::ostream& out, const std::string& line) {
  out << line << '\n' << std::flush;
  return static_cast<bool>(out);
}

void JsonLinesSink::print(const std::string& line) {
  if (!printLine(m_out, line)) m_failed = true;
}

void JsonLinesSink::joined(const quilmlive::WatchView& view) {
  print(quilmlive::viewLine(view.statuses()));
}

void JsonLinesSink::applied(const quilmlive::StatusEvent& e, const quilmlive::WatchView&) {
  print(quilmlive::eventLine(e.server, e.statusTimeStamp, e.statuses.length()));
}

void JsonLinesSink::resync(const std::string& server, const std::string& reason) {
  print(quilmlive::resyncLine(server, reason));
}

void JsonLinesSink::verified(const std::string& server, const VerifyOutcome& outcome) {
  print(driftLine(server, outcome));
}

}  // namespace quilmwatch
