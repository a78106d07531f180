// The terminal panel of rtstat-watch (ncurses): totals per level, then one
// row per NE, most severe first, with its counts per level for each status.
// A sink of the view: it holds the terminal from construction to
// destruction, shows warnings and resyncs on its status line, and is
// redrawn at most five times a second; `q` asks to quit.
//
// Thread safety: none; the watch's main thread alone uses it.
#ifndef RTSTAT_WATCH_PANEL_H
#define RTSTAT_WATCH_PANEL_H

#include <chrono>
#include <string>
#include <vector>

#include "live/EventDecode.h"
#include "live/WatchView.h"
#include "watch/ViewSink.h"

namespace quilmwatch {

class Panel : public ViewSink {
 public:
  // Takes the terminal over.
  Panel(const std::string& channel, const std::vector<std::string>& servers);
  // Gives the terminal back.
  ~Panel() override;
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  void joined(const quilmlive::WatchView& view) override { draw(view); }
  // Counts the event; the next draw shows it.
  void applied(const quilmlive::StatusEvent& event, const quilmlive::WatchView& view) override;
  void resync(const std::string& server, const std::string& reason) override;
  // A line for the status bar (the last one shows).
  void note(const std::string& text) override;
  // The skipped events' summary, then a draw when one is due.
  void turn(const quilmlive::WatchView& view, const std::string& skipped) override;
  // True once `q` was pressed.
  bool quitRequested() override;
  bool holdsTerminal() const override { return true; }

 private:
  void draw(const quilmlive::WatchView& view);

  std::string m_title;
  std::string m_note;
  std::string m_skipped;
  std::string m_last;
  unsigned long m_events = 0;
  bool m_dirty = true;
  bool m_quit = false;
  std::chrono::steady_clock::time_point m_lastDraw;
};

}  // namespace quilmwatch

#endif
