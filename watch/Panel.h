// The terminal panel of rtstat-watch (ncurses). What it shows is laid out
// by watch/PanelLayout.h (totals per level, one row per NE, most severe
// first, a detail view per NE, the keys' help); this class reads the keys,
// keeps the panel's state and copies the lines to the terminal.
//
// A sink of the view: it holds the terminal from construction to
// destruction, shows warnings and resyncs on its last line, recomputes the
// view's summary at most five times a second when the view changed, and
// redraws when something changed or a second passed (the ages of the
// servers' last events). A resize or Ctrl-L redraws the whole screen.
//
// Thread safety: none; the watch's main thread alone uses it.
#ifndef RTSTAT_WATCH_PANEL_H
#define RTSTAT_WATCH_PANEL_H

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "watch/EventDecode.h"
#include "watch/PanelLayout.h"
#include "watch/ViewSink.h"
#include "watch/Warnings.h"
#include "watch/WatchStats.h"
#include "watch/WatchView.h"

namespace rtstat::watch {

// A server's part of the panel's server line at now: its state, the age of
// its last event, its last verify.
PanelServer panelServer(const WatchStats::Server& server,
                        std::chrono::steady_clock::time_point now);
// After the title: "live", or "STALE: A, B are unreachable".
std::string healthText(const std::set<std::string>& unreachable);

class Panel : public ViewSink {
 public:
  // Takes the terminal over. stats and skips are read at each draw and
  // must outlive the panel.
  Panel(std::string title, const WatchStats& stats, SkipReporter& skips, LevelNames levels);
  // Gives the terminal back.
  ~Panel() override;
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  void joined(const WatchView& view) override;
  void applied(const StatusEvent& event, const WatchView& view) override;
  void resync(const std::string& server, const std::string& reason) override;
  // A line for the bottom of the screen (the last one shows).
  void note(const std::string& text) override;
  void turn(const WatchView& view, const std::string& skipped) override;
  // Reads the keys; true once `q` was pressed.
  bool quitRequested() override;
  bool holdsTerminal() const override { return true; }

 private:
  void draw(const WatchView& view);

  const std::string m_title;
  const WatchStats& m_stats;
  SkipReporter& m_skips;
  const LevelNames m_levels;
  PanelState m_state;
  std::vector<ViewStatus> m_statuses;  // the view when last summarised
  PanelSummary m_summary;
  bool m_summarized = false;  // m_summary holds a view (changes are marked from then on)
  RowChanges m_changes;       // NEs changed lately
  std::string m_note;
  std::string m_skipped;
  bool m_viewChanged = true;
  bool m_dirty = true;
  bool m_wholeScreen = false;  // a resize or Ctrl-L: repaint every cell
  bool m_quit = false;
  bool m_colors = false;
  std::chrono::steady_clock::time_point m_lastSummary;
  std::chrono::steady_clock::time_point m_lastDraw;
};

}  // namespace rtstat::watch

#endif
