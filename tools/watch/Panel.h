// The terminal panel of rtstat-watch (ncurses): totals per level, then one
// row per NE, most severe first, with its counts per level for each status.
// Redrawn at most five times a second; `q` asks to quit.
//
// Thread safety: none; the watch's main thread alone uses it.
#ifndef RTSTAT_TOOLS_WATCH_PANEL_H
#define RTSTAT_TOOLS_WATCH_PANEL_H

#include <chrono>
#include <string>
#include <vector>

#include "live/EventDecode.h"
#include "live/WatchView.h"

namespace quilmwatch {

class Panel {
 public:
  // Takes the terminal over.
  Panel(const std::string& channel, const std::vector<std::string>& servers);
  // Gives the terminal back.
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  // A line for the status bar (the last one shows).
  void note(const std::string& text);
  // The skipped events' summary line (empty: none).
  void skipped(const std::string& summary);
  // An event was applied.
  void counted(const quilmlive::StatusEvent& event);
  void draw(const quilmlive::WatchView& view);
  // True once `q` was pressed.
  bool quitRequested();

 private:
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
