// What the terminal panel draws, as plain lines: a pure function from the
// view (its summary and its nodes), the panel's state (mode, filter,
// selection, scroll position) and the terminal's size to the text of every
// line of the screen. The ncurses part (watch/Panel.h) only reads keys and
// copies these lines to the terminal, so everything shown here is tested
// without a terminal.
//
// Every line is exactly as wide as the terminal (padded with spaces), so a
// redraw leaves no text of an earlier frame behind. The separators " |" of
// the two header lines and of every row stand at the same columns, whatever
// the width: the columns are fitted to the width first (cells as narrow as
// the largest count allows, the FDN column shortened, then status groups
// dropped from the right, which the footer says). Bytes of an FDN that are
// not printable ASCII are shown as '?', so one byte is one column.
//
// Thread safety: none; pure functions and plain values.
#ifndef RTSTAT_WATCH_PANELLAYOUT_H
#define RTSTAT_WATCH_PANELLAYOUT_H

#include <chrono>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "watch/WatchView.h"

namespace rtstat::watch {

// The names of the statuses counted: 1 raised, 2 restored (not confirmed),
// 3 confirmed (not restored). Other numbers: "status N".
std::string statusName(int status);

// Level labels: level N is "L<N>" (1 the most severe), or the N-th name
// given with --level-names.
class LevelNames {
 public:
  LevelNames() = default;
  explicit LevelNames(std::vector<std::string> names) : m_names(std::move(names)) {}
  std::string label(int level) const;
  const std::vector<std::string>& names() const { return m_names; }

 private:
  std::vector<std::string> m_names;
};

// Parses "critical,major,minor,warning" into names: "" when fine, else the
// usage error. Names are 1 to 16 printable characters without a comma.
std::string parseLevelNames(const std::string& text, std::vector<std::string>& names);

// True when the node fdn lies in the NE neFdn: it is the NE itself, or its
// FDN starts with the NE's followed by a separator (a character that is not
// a letter or a digit), so that ne1.board2 and a link ne1/link3 belong to
// ne1, but ne10 does not. An NE FDN that ends with its separator ("ne1/")
// is a prefix of its nodes as it is.
bool inNe(const std::string& fdn, const std::string& neFdn);

// The nodes of NE neFdn in statuses (sorted by FDN, then type, as the view
// gives them): the NE first, then its objects and links, by FDN.
std::vector<ViewStatus> neNodes(const std::vector<ViewStatus>& statuses,
                                           const std::string& neFdn);

// The indexes of the summary's NE rows whose FDN contains filter (all for
// an empty filter), in the summary's order.
std::vector<size_t> filterRows(const PanelSummary& summary, const std::string& filter);

// How a node of an NE is shown in the detail view's tree: the NE's FDN for
// the NE itself, else the last part of its FDN (from its last run of
// separators), indented two columns per level below the NE (one level per
// run of separators after the NE's FDN): in "ne1", "ne1.shelf2" is
// "  .shelf2", "ne1.shelf2.board3" is "    .board3", "ne1/link7" "  /link7".
std::string treeLabel(const std::string& fdn, const std::string& neFdn);

// A change of an NE's counts seen lately: the change of its total (every
// status and level) and when it was seen.
struct RowChange {
  using Clock = std::chrono::steady_clock;
  long delta = 0;
  std::chrono::steady_clock::time_point at;
};
using RowChanges = std::map<std::string, RowChange>;

// Notes in changes every NE whose counts differ between before and after
// (an NE new in after counts from zero), at now, and forgets the changes
// older than keep and those of NEs no longer in after.
void noteChanges(const PanelSummary& before, const PanelSummary& after,
                 std::chrono::steady_clock::time_point now,
                 std::chrono::steady_clock::duration keep,
                 RowChanges& changes);

// A key, as the panel understands it.
struct PanelKey {
  enum Kind { UP, DOWN, PAGE_UP, PAGE_DOWN, HOME, END, ENTER, ESCAPE, BACKSPACE, CHAR };
  Kind kind = CHAR;
  char ch = 0;  // for CHAR
};

// What the panel shows and where: kept between frames.
struct PanelState {
  enum Mode { LIST, DETAIL, HELP };
  Mode mode = LIST;
  Mode beforeHelp = LIST;
  std::string filter;
  bool editing = false;      // typing the filter after '/'
  size_t selected = 0;       // index into the filtered rows
  std::string selectedFdn;   // that row's NE, followed when the order changes
  size_t top = 0;            // first row shown
  std::string detail;        // the NE of the detail view
  size_t detailTop = 0;
  // The list's order: the summary's (most severe first), by NE name, or by
  // one cell column (most alarms first); reversed on request.
  enum Sort { SEVERITY, NAME, CELL };
  Sort sort = SEVERITY;
  int sortStatus = 1;  // the cell column, for CELL
  int sortLevel = 1;
  bool reversed = false;
  // Set by the last layout: rows of the table shown, rows in the table,
  // levels in the columns.
  size_t page = 10;
  size_t count = 0;
  int levels = 4;
};

// The rows of the list in the state's filter and order: indexes into the
// summary's rows.
std::vector<size_t> listRows(const PanelSummary& summary, const PanelState& state);
// The list's order in words: "most severe first", "by NE name", "by raised
// L1, most first", with ", reversed".
std::string sortText(const PanelState& state, const LevelNames& names);

// Applies a key to state; true when it asks to quit (q or Q, but not while
// typing the filter, nor in the help, which every key closes). s and S move
// the list's order to the next or the previous column (severity, NE name,
// each cell column), n sorts by name, r reverses.
bool handleKey(PanelState& state, const PanelKey& key);

// The keys, as the help screen lists them.
const std::vector<std::string>& panelKeyHelp();

// One line of the screen.
struct ScreenLine {
  // STALE: figures of a server that does not answer (dimmed).
  enum Style { PLAIN, BOLD, HEADER, SELECTED, WARNING, STALE };
  std::string text;  // exactly the width of the screen
  Style style = PLAIN;
  int level = 0;  // an NE row's top level (for its colour); 0 for other lines
};

// A server on the status line.
struct PanelServer {
  std::string text;         // "NAME AGE", or its state ("NAME up, last event 4s")
  bool late = false;        // its last event is late (a server that is not checked)
  std::string verify = {};  // its last verify, "" when none (verifyText)
  bool drifted = false;     // that verify found drift
  bool unreachable = false; // its liveness check fails: a warning
};

// Everything one frame shows besides the view.
struct PanelFrame {
  std::string title;
  // After the title: "live", or what makes the figures stale (a warning).
  std::string health = {};
  bool stale = false;
  // Servers whose figures are stale: their NEs' rows are dimmed.
  const std::set<std::string>* unreachable = nullptr;
  // NEs changed lately: marked in their rows, with the change of their total.
  const RowChanges* changes = nullptr;
  std::string counters;                       // events, gaps, resyncs, skipped
  std::vector<PanelServer> servers;
  std::string note;                           // the latest warning or resync
  const PanelSummary* summary = nullptr;
  const std::vector<ViewStatus>* statuses = nullptr;  // the view, sorted
  const LevelNames* levels = nullptr;
};

// The screen for a terminal of rows x cols: exactly rows lines. Clamps the
// state's selection and scroll position and records page and count in it.
std::vector<ScreenLine> layoutPanel(const PanelFrame& frame, PanelState& state, int rows, int cols);

}  // namespace rtstat::watch

#endif
