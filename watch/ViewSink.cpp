/*
 * Fans each watch event out to every borrowed sink in the order it was added; since ViewSinks is
 * itself a ViewSink, the loop holds one reference whatever number of outputs are active, and an
 * empty set does nothing.
 */
#include "watch/ViewSink.h"

namespace rtstat::watch {

ViewSink::~ViewSink() = default;

void ViewSinks::add(ViewSink* sink) { m_sinks.push_back(sink); }

void ViewSinks::joined(const WatchView& view) {
  for (ViewSink* s : m_sinks) s->joined(view);
}

void ViewSinks::applied(const StatusEvent& event, const WatchView& view) {
  for (ViewSink* s : m_sinks) s->applied(event, view);
}

void ViewSinks::resync(const std::string& server, const std::string& reason) {
  for (ViewSink* s : m_sinks) s->resync(server, reason);
}

void ViewSinks::verified(const std::string& server, const VerifyOutcome& outcome) {
  for (ViewSink* s : m_sinks) s->verified(server, outcome);
}

void ViewSinks::serverChecked(const ServerCheck& check, bool changed) {
  for (ViewSink* s : m_sinks) s->serverChecked(check, changed);
}

void ViewSinks::note(const std::string& text) {
  for (ViewSink* s : m_sinks) s->note(text);
}

void ViewSinks::turn(const WatchView& view, const std::string& skipped) {
  for (ViewSink* s : m_sinks) s->turn(view, skipped);
}

bool ViewSinks::quitRequested() {
  bool quit = false;
  // Every sink is asked: each reads its own input (keys) when asked.
  for (ViewSink* s : m_sinks) quit = s->quitRequested() || quit;
  return quit;
}

bool ViewSinks::holdsTerminal() const {
  // Stops at the first sink that holds the terminal; an empty set holds none, so warnings then go
  // to standard error.
  for (const ViewSink* s : m_sinks) {
    if (s->holdsTerminal()) return true;
  }
  return false;
}

}  // namespace rtstat::watch
