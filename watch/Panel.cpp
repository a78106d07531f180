#include "watch/Panel.h"

#include <curses.h>

#include <cstdio>

namespace quilmwatch {

namespace {

const int FDN_WIDTH = 28;
const int CELL_WIDTH = 6;

}  // namespace

Panel::Panel(const std::string& channel, const std::vector<std::string>& servers) {
  m_title = "rtstat-watch  channel " + channel + "  servers";
  if (servers.empty()) m_title += " (none: channel only)";
  for (const std::string& s : servers) m_title += " " + s;
  initscr();
  cbreak();
  noecho();
  nodelay(stdscr, TRUE);
  keypad(stdscr, TRUE);
  curs_set(0);
}

Panel::~Panel() { endwin(); }

void Panel::note(const std::string& text) {
  m_note = text;
  m_dirty = true;
}

void Panel::resync(const std::string& server, const std::string& reason) {
  note("resync " + server + ": " + reason);
}

void Panel::turn(const quilmlive::WatchView& view, const std::string& skipped) {
  if (skipped != m_skipped) {
    m_skipped = skipped;
    m_dirty = true;
  }
  draw(view);
}

void Panel::applied(const quilmlive::StatusEvent& event, const quilmlive::WatchView&) {
  ++m_events;
  m_last = event.server + " #" + std::to_string(event.statusTimeStamp) + " (" +
           std::to_string(event.statuses.length()) + " statuses)";
  m_dirty = true;
}

bool Panel::quitRequested() {
  for (int ch = getch(); ch != ERR; ch = getch()) {
    if (ch == 'q' || ch == 'Q') m_quit = true;
    if (ch == KEY_RESIZE) m_dirty = true;
  }
  return m_quit;
}

void Panel::draw(const quilmlive::WatchView& view) {
  const auto now = std::chrono::steady_clock::now();
  if (!m_dirty || now - m_lastDraw < std::chrono::milliseconds(200)) return;
  m_dirty = false;
  m_lastDraw = now;

  const quilmlive::PanelSummary summary = quilmlive::summarize(view.statuses());
  int rows = 0;
  int cols = 0;
  getmaxyx(stdscr, rows, cols);
  (void)cols;
  erase();
  int y = 0;
  attron(A_BOLD);
  mvprintw(y++, 0, "%s   q quits", m_title.c_str());
  attroff(A_BOLD);
  mvprintw(y++, 0, "events %lu   last %s   NEs %zu", m_events,
           m_last.empty() ? "-" : m_last.c_str(), summary.rows.size());
  ++y;
  mvprintw(y, 0, "%-*s", FDN_WIDTH, "total per level");
  for (int l = 1; l <= summary.levels; ++l) {
    printw("  L%-*d", CELL_WIDTH - 3, l);
  }
  ++y;
  mvprintw(y, 0, "%-*s", FDN_WIDTH, "");
  for (int l = 1; l <= summary.levels; ++l) {
    auto it = summary.totals.find(l);
    printw("%*ld", CELL_WIDTH, it == summary.totals.end() ? 0L : it->second);
  }
  y += 2;

  attron(A_BOLD);
  mvprintw(y, 0, "%-*s top", FDN_WIDTH, "NE");
  for (int s = 1; s <= 3; ++s) {
    printw(" | status %d", s);
    for (int l = 2; l <= summary.levels; ++l) printw("%*s", CELL_WIDTH, "");
    printw("%*s", CELL_WIDTH - 9 > 0 ? CELL_WIDTH - 9 : 0, "");
  }
  ++y;
  mvprintw(y, 0, "%-*s    ", FDN_WIDTH, "");
  for (int s = 1; s <= 3; ++s) {
    printw(" |");
    for (int l = 1; l <= summary.levels; ++l) printw("%*s", CELL_WIDTH, ("L" + std::to_string(l)).c_str());
  }
  attroff(A_BOLD);
  ++y;

  const int last = rows - 3;
  size_t shown = 0;
  for (const quilmlive::NeSummary& row : summary.rows) {
    if (y >= last) break;
    std::string fdn = row.fdn;
    if (static_cast<int>(fdn.size()) > FDN_WIDTH) fdn = "..." + fdn.substr(fdn.size() - FDN_WIDTH + 3);
    const bool severe = row.highest == 1;
    if (severe) attron(A_BOLD);
    mvprintw(y, 0, "%-*s %3s", FDN_WIDTH, fdn.c_str(),
             row.highest > 0 ? ("L" + std::to_string(row.highest)).c_str() : "-");
    for (int s = 1; s <= 3; ++s) {
      printw(" |");
      for (int l = 1; l <= summary.levels; ++l) {
        auto it = row.counts.find({s, l});
        printw("%*ld", CELL_WIDTH, it == row.counts.end() ? 0L : it->second);
      }
    }
    if (severe) attroff(A_BOLD);
    ++y;
    ++shown;
  }
  if (shown < summary.rows.size()) {
    mvprintw(y, 0, "... %zu more NEs", summary.rows.size() - shown);
  }
  if (!m_skipped.empty()) mvprintw(rows - 2, 0, "%s", m_skipped.c_str());
  if (!m_note.empty()) mvprintw(rows - 1, 0, "%s", m_note.c_str());
  refresh();
}

}  // namespace quilmwatch
