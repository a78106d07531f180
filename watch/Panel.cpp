/*
 * Drives the curses terminal panel. Key input is read in quitRequested, and the ViewSink calls
 * mostly set flags, leaving the work to draw(). draw() re-summarizes the view at most every 200 ms
 * when it changed, diffing against the previous summary to mark changed NEs for kMarkFor. It
 * repaints when something is dirty or a second has passed, so that ages move on. It fills a
 * PanelFrame that points at its own members and locals, has layoutPanel turn it into lines, and
 * paints them with attributes.
 */
#include "watch/Panel.h"

#include <curses.h>

#include <iterator>
#include <set>
#include <utility>

namespace rtstat::watch {

namespace {

using Clock = std::chrono::steady_clock;

// Pair 0 is the terminal's default in curses, so the panel's pairs start at 1.
const short kWarningPair = 1;
const short kLevelPair = 2;  // levels 1 to 4: pairs 2 to 5
// How long a changed NE stays marked: three publishing cycles.
const std::chrono::seconds kMarkFor{9};

// The panel's key for an ncurses key code; false for keys it ignores.
bool toPanelKey(int ch, PanelKey& key) {
  switch (ch) {
    case KEY_UP:
      key.kind = PanelKey::UP;
      return true;
    case KEY_DOWN:
      key.kind = PanelKey::DOWN;
      return true;
    case KEY_PPAGE:
      key.kind = PanelKey::PAGE_UP;
      return true;
    case KEY_NPAGE:
      key.kind = PanelKey::PAGE_DOWN;
      return true;
    case KEY_HOME:
      key.kind = PanelKey::HOME;
      return true;
    case KEY_END:
      key.kind = PanelKey::END;
      return true;
    case KEY_ENTER:
    case '\n':
    // nonl() in the constructor stops Return being turned into '\n', so '\r' must be matched too.
    case '\r':
      key.kind = PanelKey::ENTER;
      return true;
    // 27 is the Escape byte; set_escdelay(25) makes a lone Esc arrive after 25 ms.
    case 27:
      key.kind = PanelKey::ESCAPE;
      return true;
    case KEY_BACKSPACE:
    // Terminals send either DEL (127) or Ctrl-H (8) for backspace.
    case 127:
    case 8:
      key.kind = PanelKey::BACKSPACE;
      return true;
    default:
      // Only printable ASCII becomes a character key.
      if (ch >= ' ' && ch < 127) {
        key.kind = PanelKey::CHAR;
        key.ch = static_cast<char>(ch);
        return true;
      }
      return false;
  }
}

}  // namespace

PanelServer panelServer(const WatchStats::Server& s, Clock::time_point now) {
  // Computed even for a server never seen; it is used only when s.seen holds.
  const auto age = now - s.last;
  const std::string last = s.seen ? "last event " + formatAge(true, age) : "no event yet";
  PanelServer out;
  out.verify = verifyText(s, now);
  // A drift counts only from a verify that has taken place.
  out.drifted = s.verified && s.verifyDrift > 0;
  switch (serverState(s, now)) {
    case ServerState::UNCHECKED:
      out.text = s.name + " " + (s.seen ? formatAge(true, age) : "no event yet");
      // An unchecked server shows only its age and is marked late when its last event is older
      // than WatchStats::LATE.
      out.late = s.seen && age > WatchStats::LATE;
      break;
    case ServerState::UP:
    case ServerState::QUIET:
      out.text = s.name + " " + stateName(serverState(s, now)) + ", " + last;
      break;
    case ServerState::UNREACHABLE:
      out.text = s.name + " UNREACHABLE since " + clockTime(s.since) + ", data as of " +
                 (s.answered.time_since_epoch().count() != 0 ? clockTime(s.answered)
                                                             : std::string("its start"));
      out.unreachable = true;
      break;
  }
  return out;
}

std::string healthText(const std::set<std::string>& unreachable) {
  if (unreachable.empty()) return "live";
  std::string names;
  for (const std::string& s : unreachable) names += (names.empty() ? "" : ", ") + s;
  // For {a, b} this gives "STALE: a, b are unreachable"; the set keeps the names sorted.
  return "STALE: " + names + (unreachable.size() == 1 ? " is" : " are") + " unreachable";
}

Panel::Panel(std::string title, const WatchStats& stats, SkipReporter& skips, LevelNames levels)
    : m_title(std::move(title)), m_stats(stats), m_skips(skips), m_levels(std::move(levels)) {
  // Esc alone is a key here, not the start of a sequence to wait for.
  set_escdelay(25);
  initscr();
  cbreak();
  noecho();
  nonl();
  // getch returns ERR at once when no key waits, so quitRequested polls without holding up the
  // main thread.
  nodelay(stdscr, TRUE);
  keypad(stdscr, TRUE);
  curs_set(0);
  if (has_colors()) {
    start_color();
    use_default_colors();
    // m_colors stays true only if every pair is set up; otherwise warnings fall back to A_STANDOUT
    // and NE rows get no colour.
    m_colors = init_pair(kWarningPair, COLOR_YELLOW, -1) == OK;
    // Critical red, major orange (yellow without 256 colours), minor
    // yellow (cyan), warning blue.
    const bool many = COLORS >= 256;
    const short levels[4] = {COLOR_RED, static_cast<short>(many ? 208 : COLOR_YELLOW),
                             static_cast<short>(many ? 220 : COLOR_CYAN), COLOR_BLUE};
    // Stops at the first pair that fails.
    for (short l = 0; l < 4 && m_colors; ++l) {
      m_colors = init_pair(static_cast<short>(kLevelPair + l), levels[l], -1) == OK;
    }
  }
}

Panel::~Panel() { endwin(); }

void Panel::joined(const WatchView& view) {
  m_viewChanged = true;
  // Zeroing both times makes draw summarize and repaint at once, not after the 200 ms and 1 s
  // limits.
  m_lastSummary = Clock::time_point();
  m_lastDraw = Clock::time_point();
  draw(view);
}

void Panel::applied(const StatusEvent&, const WatchView&) {
  // Only flagged: the view is copied and summarized in draw, at the end of the turn.
  m_viewChanged = true;
}

void Panel::note(const std::string& text) {
  m_note = text;
  m_dirty = true;
}

void Panel::resync(const std::string& server, const std::string& reason) {
  m_viewChanged = true;
  note("resync " + server + ": " + reason);
}

void Panel::turn(const WatchView& view, const std::string& skipped) {
  // Only a changed skip text forces a repaint.
  if (skipped != m_skipped) {
    m_skipped = skipped;
    m_dirty = true;
  }
  draw(view);
}

bool Panel::quitRequested() {
  // Drains every pending key; any key, even one the panel ignores, marks it for a repaint.
  for (int ch = getch(); ch != ERR; ch = getch()) {
    m_dirty = true;
    if (ch == KEY_RESIZE || ch == 12) {  // 12: Ctrl-L
      m_wholeScreen = true;
      continue;
    }
    PanelKey key;
    // handleKey returns true for a quit key; m_quit then stays set.
    if (toPanelKey(ch, key) && handleKey(m_state, key)) m_quit = true;
  }
  return m_quit;
}

void Panel::draw(const WatchView& view) {
  const Clock::time_point now = Clock::now();
  // Events inside 200 ms of the last summary leave m_viewChanged set and are picked up by a later
  // turn.
  if (m_viewChanged && now - m_lastSummary >= std::chrono::milliseconds(200)) {
    m_statuses = view.statuses();
    PanelSummary next = summarize(m_statuses);
    // The first summary has nothing to compare with, so nothing is marked on joining.
    if (m_summarized) noteChanges(m_summary, next, now, kMarkFor, m_changes);
    m_summary = std::move(next);
    m_summarized = true;
    m_viewChanged = false;
    m_lastSummary = now;
    m_dirty = true;
  }
  // The ages of the last events move on: once a second at least.
  if (!m_dirty && now - m_lastDraw < std::chrono::seconds(1)) return;
  m_dirty = false;
  m_lastDraw = now;

  PanelFrame frame;
  frame.title = m_title;
  std::string counters = "events " + std::to_string(m_stats.events()) + "  gaps " +
                         std::to_string(m_stats.gaps()) + "  resyncs " +
                         std::to_string(m_stats.resyncs());
  if (!m_stats.resyncsByReason().empty()) {
    std::string reasons;
    for (const auto& r : m_stats.resyncsByReason()) {
      reasons += (reasons.empty() ? "" : ", ") + r.first + " " + std::to_string(r.second);
    }
    counters += " (" + reasons + ")";
  }
  counters += "  skipped " + std::to_string(m_skips.count()) + "  nodes " +
              std::to_string(m_statuses.size());
  frame.counters = counters;
  std::set<std::string> unreachable;
  for (const auto& s : m_stats.servers()) {
    frame.servers.push_back(panelServer(s.second, now));
    if (frame.servers.back().unreachable) unreachable.insert(s.first);
  }
  // The frame points at locals and members; it is used only by layoutPanel within this call.
  frame.unreachable = &unreachable;
  frame.stale = !unreachable.empty();
  frame.health = healthText(unreachable);
  for (auto it = m_changes.begin(); it != m_changes.end();) {
    // Marks older than kMarkFor are dropped; erase returns the next element, so the loop goes on
    // from there.
    it = now - it->second.at >= kMarkFor ? m_changes.erase(it) : std::next(it);
  }
  frame.changes = &m_changes;
  // A note takes the line's place over the skip text.
  frame.note = m_note.empty() ? m_skipped : m_note;
  frame.summary = &m_summary;
  frame.statuses = &m_statuses;
  frame.levels = &m_levels;

  int rows = 0;
  int cols = 0;
  getmaxyx(stdscr, rows, cols);
  const std::vector<ScreenLine> lines = layoutPanel(frame, m_state, rows, cols);
  if (m_wholeScreen) {
    // Setting clearok on curscr makes the next refresh repaint the whole screen, not just the
    // changes.
    clearok(curscr, TRUE);
    m_wholeScreen = false;
  }
  for (size_t y = 0; y < lines.size(); ++y) {
    attr_t attr = A_NORMAL;
    switch (lines[y].style) {
      case ScreenLine::BOLD:
        attr = A_BOLD;
        break;
      case ScreenLine::HEADER:
        attr = A_BOLD | A_UNDERLINE;
        break;
      case ScreenLine::SELECTED:
        attr = A_REVERSE;
        break;
      case ScreenLine::WARNING:
        attr = m_colors ? (COLOR_PAIR(kWarningPair) | A_BOLD) : A_STANDOUT;
        break;
      case ScreenLine::STALE:
        attr = A_DIM;
        break;
      case ScreenLine::PLAIN:
        break;
    }
    // An NE's row in the colour of its top level; bold stays for level 1
    // where there is no colour.
    const int level = lines[y].level;
    // Level colours apply to plain and bold rows only, so selected, warning and stale rows keep
    // their own look.
    if (m_colors && level >= 1 && level <= 4 &&
        (lines[y].style == ScreenLine::PLAIN || lines[y].style == ScreenLine::BOLD)) {
      attr = COLOR_PAIR(kLevelPair + level - 1) | (level == 1 ? A_BOLD : A_NORMAL);
    }
    attrset(attr);
    // The bottom-right cell cannot be written without scrolling: one
    // column less on the last line.
    const int width = y + 1 == lines.size() ? cols - 1 : cols;
    mvaddnstr(static_cast<int>(y), 0, lines[y].text.c_str(), width);
  }
  attrset(A_NORMAL);
  refresh();
}

}  // namespace rtstat::watch
