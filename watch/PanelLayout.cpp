/*
 * Turns a watch view's summary and the panel's state into the exact text lines of one terminal
 * frame, and changes that state from keys. handleKey moves PanelState between list, detail and
 * help and edits its filter, sort, selection and scroll. layoutPanel then reads that state, fills
 * in missing frame parts with empty defaults, opens a pending detail view and renders help, detail
 * or list. The renderers write count, page, top, selected and selectedFdn back into the state, so
 * the next handleKey clamps against what was last drawn. Every line is cut or padded to the
 * columns, and the frame has exactly rows lines.
 */
#include "watch/PanelLayout.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace rtstat::watch {

// Only statuses 1 to 3 have names; any other number is shown as "status N", e.g. 7 gives "status
// 7".
std::string statusName(int status) {
  switch (status) {
    case 1:
      return "raised";
    case 2:
      return "restored";
    case 3:
      return "confirmed";
    default:
      return "status " + std::to_string(status);
  }
}

// Levels count from 1 into the given names; a level below 1 or past the names falls back to "L"
// and its number, e.g. level 3 with two names gives "L3".
std::string LevelNames::label(int level) const {
  if (level >= 1 && static_cast<size_t>(level) <= m_names.size()) return m_names[level - 1];
  return "L" + std::to_string(level);
}

// Splits text at each comma; the first bad piece empties names and returns the error, and an empty
// return means success. "a,,b" fails on the empty middle piece, and a trailing comma fails on the
// empty last one.
std::string parseLevelNames(const std::string& text, std::vector<std::string>& names) {
  names.clear();
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // With npos as the count, substr takes the rest of the text for the last piece.
    const std::string name = text.substr(start, comma == std::string::npos ? comma : comma - start);
    // Only characters strictly between space and DEL pass, so spaces, control characters and bytes
    // above 126 all fail.
    const bool printable = std::all_of(name.begin(), name.end(), [](char c) {
      return c > ' ' && c < 127;
    });
    if (name.empty() || name.size() > 16 || !printable) {
      names.clear();
      return "--level-names " + text +
             ": names are 1 to 16 printable characters without spaces, separated by commas";
    }
    names.push_back(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return "";
}

// fdn is inside the NE when it starts with neFdn and the match ends on a boundary: fdn ends there,
// neFdn itself ends in a non-alphanumeric, or fdn continues with one. NE "ne1" holds "ne1/p" but
// not "ne12"; an empty neFdn holds nothing.
bool inNe(const std::string& fdn, const std::string& neFdn) {
  if (neFdn.empty() || fdn.compare(0, neFdn.size(), neFdn) != 0) return false;
  if (fdn.size() == neFdn.size()) return true;
  if (!std::isalnum(static_cast<unsigned char>(neFdn.back()))) return true;
  return !std::isalnum(static_cast<unsigned char>(fdn[neFdn.size()]));
}

// Needs statuses sorted by FDN for lower_bound. The stable sort lifts the NE's own status (same
// FDN, type 1) to the front and keeps the rest in FDN order.
std::vector<ViewStatus> neNodes(const std::vector<ViewStatus>& statuses, const std::string& neFdn) {
  std::vector<ViewStatus> out;
  auto it = std::lower_bound(statuses.begin(), statuses.end(), neFdn,
                             [](const ViewStatus& s, const std::string& f) { return s.fdn < f; });
  // Every FDN that starts with neFdn sorts in one run from here on.
  for (; it != statuses.end() && it->fdn.compare(0, neFdn.size(), neFdn) == 0; ++it) {
    if (inNe(it->fdn, neFdn)) out.push_back(*it);
  }
  std::stable_sort(out.begin(), out.end(), [&neFdn](const ViewStatus& a, const ViewStatus& b) {
    const bool an = a.fdn == neFdn && a.type == 1;
    const bool bn = b.fdn == neFdn && b.type == 1;
    return an && !bn;
  });
  return out;
}

// A case-sensitive substring match on the FDN; an empty filter keeps every row. The result holds
// indices into summary.rows in their order.
std::vector<size_t> filterRows(const PanelSummary& summary, const std::string& filter) {
  std::vector<size_t> out;
  out.reserve(summary.rows.size());
  for (size_t i = 0; i < summary.rows.size(); ++i) {
    if (filter.empty() || summary.rows[i].fdn.find(filter) != std::string::npos) out.push_back(i);
  }
  return out;
}

namespace {

// Where an FDN's tree steps down: any character that is not a letter or a
// digit, but those inside a part's name ("S=2", "port-1", "ne_7").
bool treeSeparator(char c) {
  return !std::isalnum(static_cast<unsigned char>(c)) && c != '=' && c != '-' && c != '_';
}

}  // namespace

// Indents a node by its depth under the NE and keeps only its last step. With NE "ne1" and
// "ne1/a/b", rest is "/a/b", runs start at 0 and 2, so depth 2, lastRun 2, giving four spaces and
// "/b"; NE "ne1/" gives the same depth because of its trailing separator.
std::string treeLabel(const std::string& fdn, const std::string& neFdn) {
  // An FDN that is not longer than the NE's, or not under it, is returned as it is.
  if (fdn.size() <= neFdn.size() || fdn.compare(0, neFdn.size(), neFdn) != 0) return fdn;
  const std::string rest = fdn.substr(neFdn.size());
  // Separators that end the FDN belong to its last part.
  size_t end = rest.size();
  while (end > 0 && treeSeparator(rest[end - 1])) --end;
  // An NE's FDN that ends in its separator is the first step down.
  size_t depth = !neFdn.empty() && treeSeparator(neFdn.back()) ? 1 : 0;
  // Without any separator lastRun stays 0 and the whole rest is kept; the indent is then at least
  // one step.
  size_t lastRun = 0;
  for (size_t i = 0; i < end; ++i) {
    // A run of separators such as "//" counts as one step, and lastRun points at its first
    // character.
    if (treeSeparator(rest[i]) && (i == 0 || !treeSeparator(rest[i - 1]))) {
      ++depth;
      lastRun = i;
    }
  }
  return std::string(2 * std::max<size_t>(depth, 1), ' ') + rest.substr(lastRun);
}

namespace {

// The row's total over every status and level.
long total(const NeSummary& row) {
  long n = 0;
  for (const auto& c : row.counts) n += c.second;
  return n;
}

// A cell the row lacks reads as 0.
long cellOf(const NeSummary& row, int status, int level) {
  const auto it = row.counts.find({status, level});
  return it == row.counts.end() ? 0 : it->second;
}

}  // namespace

// Rebuilds changes from scratch: a row that is new or whose counts differ is marked at now with
// the change of its total (a new row counts from 0, so 5 alarms give +5; 5 to 8 gives +3). An
// unchanged row keeps an earlier mark only while it is younger than keep, and rows gone from after
// drop out.
void noteChanges(const PanelSummary& before, const PanelSummary& after,
                 std::chrono::steady_clock::time_point now,
                 std::chrono::steady_clock::duration keep,
                 RowChanges& changes) {
  std::map<std::string, const NeSummary*> old;
  // The pointers point into before.rows and are used only within this call.
  for (const NeSummary& r : before.rows) old[r.fdn] = &r;
  RowChanges kept;
  for (const NeSummary& r : after.rows) {
    const auto was = old.find(r.fdn);
    if (was == old.end() || was->second->counts != r.counts) {
      kept[r.fdn] = RowChange{total(r) - (was == old.end() ? 0 : total(*was->second)), now};
      continue;
    }
    const auto seen = changes.find(r.fdn);
    if (seen != changes.end() && now - seen->second.at < keep) kept.insert(*seen);
  }
  // The swap replaces the caller's map with the rebuilt one.
  changes.swap(kept);
}

// SEVERITY keeps the summary's own row order. The stable sorts leave ties in that order, and
// reversing comes last, after any sort.
std::vector<size_t> listRows(const PanelSummary& summary, const PanelState& state) {
  std::vector<size_t> rows = filterRows(summary, state.filter);
  const auto& r = summary.rows;
  switch (state.sort) {
    case PanelState::SEVERITY:
      break;
    case PanelState::NAME:
      std::stable_sort(rows.begin(), rows.end(),
                       [&r](size_t a, size_t b) { return r[a].fdn < r[b].fdn; });
      break;
    case PanelState::CELL:
      std::stable_sort(rows.begin(), rows.end(), [&r, &state](size_t a, size_t b) {
        return cellOf(r[a], state.sortStatus, state.sortLevel) >
               cellOf(r[b], state.sortStatus, state.sortLevel);
      });
      break;
  }
  if (state.reversed) std::reverse(rows.begin(), rows.end());
  return rows;
}

// The sort's description for the list footer; CELL names the column by status and level label.
std::string sortText(const PanelState& state, const LevelNames& names) {
  std::string text;
  switch (state.sort) {
    case PanelState::SEVERITY:
      text = "most severe first";
      break;
    case PanelState::NAME:
      text = "by NE name";
      break;
    case PanelState::CELL:
      text = "by " + statusName(state.sortStatus) + " " + names.label(state.sortLevel) +
             ", most first";
      break;
  }
  return state.reversed ? text + ", reversed" : text;
}

namespace {

// The longest filter that can be typed, in characters.
const size_t kMaxFilter = 200;

// The list's order one column on (step 1) or back (-1): severity, NE name,
// then each cell column by status, then level.
void nextSort(PanelState& s, int step) {
  const int cells = 3 * std::max(s.levels, 1);
  int at = s.sort == PanelState::SEVERITY ? 0
           : s.sort == PanelState::NAME   ? 1
                                          : 2 + (s.sortStatus - 1) * s.levels + (s.sortLevel - 1);
  // A cell position past the current columns, left from when there were more levels, restarts at
  // the name column.
  if (at >= 2 + cells) at = 1;
  // Adding the column count before the modulo keeps step -1 from going negative, so going back
  // from severity wraps to the last cell.
  at = (at + step + 2 + cells) % (2 + cells);
  if (at == 0) {
    s.sort = PanelState::SEVERITY;
  } else if (at == 1) {
    s.sort = PanelState::NAME;
  } else {
    s.sort = PanelState::CELL;
    s.sortStatus = 1 + (at - 2) / s.levels;
    s.sortLevel = 1 + (at - 2) % s.levels;
  }
  // Every newly chosen column starts unreversed.
  s.reversed = false;
}

// Clamps the moved index to 0 .. count-1; an empty list pins it to 0.
void move(size_t& index, long delta, size_t count) {
  if (count == 0) {
    index = 0;
    return;
  }
  long to = static_cast<long>(index) + delta;
  if (to < 0) to = 0;
  if (to >= static_cast<long>(count)) to = static_cast<long>(count) - 1;
  index = static_cast<size_t>(to);
}

// Up, down, pages, ends: on index over count rows with pages of page rows.
bool scroll(size_t& index, const PanelKey& key, size_t page, size_t count) {
  const long p = static_cast<long>(std::max<size_t>(page, 1));
  switch (key.kind) {
    case PanelKey::UP:
      move(index, -1, count);
      return true;
    case PanelKey::DOWN:
      move(index, 1, count);
      return true;
    case PanelKey::PAGE_UP:
      move(index, -p, count);
      return true;
    case PanelKey::PAGE_DOWN:
      move(index, p, count);
      return true;
    case PanelKey::HOME:
      index = 0;
      return true;
    case PanelKey::END:
      // Moving by count always lands on the last row after clamping.
      move(index, static_cast<long>(count), count);
      return true;
    case PanelKey::CHAR:
      if (key.ch == 'k') return scroll(index, PanelKey{PanelKey::UP}, page, count);
      if (key.ch == 'j') return scroll(index, PanelKey{PanelKey::DOWN}, page, count);
      return false;
    default:
      return false;
  }
}

}  // namespace

// Returns true only for q or Q outside help and outside filter typing. The order of the checks
// decides which meaning a key gets: help, then typing, then q and ?, then the detail view, then
// the list.
bool handleKey(PanelState& s, const PanelKey& key) {
  if (s.mode == PanelState::HELP) {
    // Every key closes the help, q too: one more q quits.
    s.mode = s.beforeHelp;
    return false;
  }
  if (s.mode == PanelState::LIST && s.editing) {
    switch (key.kind) {
      case PanelKey::CHAR:
        // Non-printable characters and any past kMaxFilter are dropped, yet still reset the
        // selection to the first match.
        if (key.ch >= ' ' && key.ch < 127 && s.filter.size() < kMaxFilter) s.filter += key.ch;
        s.selected = 0;
        s.top = 0;
        s.selectedFdn.clear();
        return false;
      case PanelKey::BACKSPACE:
        // The selection index stays, but clearing selectedFdn stops renderList from seeking the NE
        // it held.
        if (!s.filter.empty()) s.filter.pop_back();
        s.selectedFdn.clear();
        return false;
      case PanelKey::ENTER:
        s.editing = false;
        return false;
      // Esc while typing ends it and drops the filter entirely.
      case PanelKey::ESCAPE:
        s.editing = false;
        s.filter.clear();
        return false;
      default:
        break;  // movement keys still move
    }
  }
  // While typing, q and ? went into the filter above, so they act only outside it.
  if (key.kind == PanelKey::CHAR && !s.editing) {
    if (key.ch == 'q' || key.ch == 'Q') return true;
    if (key.ch == '?') {
      s.beforeHelp = s.mode;
      s.mode = PanelState::HELP;
      return false;
    }
  }
  if (s.mode == PanelState::DETAIL) {
    if (key.kind == PanelKey::ESCAPE || key.kind == PanelKey::BACKSPACE) {
      s.mode = PanelState::LIST;
      return false;
    }
    // Scrolls the top line: the last page ends the list.
    const size_t last = s.count > s.page ? s.count - s.page + 1 : 1;
    // With 30 nodes and a page of 10, last is 21, so detailTop ranges 0 to 20 and the last page
    // shows nodes 20 to 29.
    scroll(s.detailTop, key, s.page, last);
    return false;
  }
  // A movement clears selectedFdn so the moved index wins over the remembered NE at the next
  // layout.
  if (scroll(s.selected, key, s.page, s.count)) {
    s.selectedFdn.clear();
    return false;
  }
  switch (key.kind) {
    case PanelKey::ENTER:
      // The next layout names the NE: the selected row of the list then.
      s.mode = PanelState::DETAIL;
      // An empty detail tells openDetail at the next layout to take the selected NE.
      s.detail.clear();
      s.detailTop = 0;
      return false;
    case PanelKey::ESCAPE:
      // In the list Esc clears a kept filter.
      s.filter.clear();
      return false;
    case PanelKey::CHAR:
      if (key.ch == '/') {
        s.editing = true;
        // Slash always starts a new filter from empty, at the top of the list.
        s.filter.clear();
        s.selected = 0;
        s.top = 0;
        s.selectedFdn.clear();
      } else if (key.ch == 's' || key.ch == 'S') {
        // Lowercase s steps to the next column, uppercase S to the previous one.
        nextSort(s, key.ch == 's' ? 1 : -1);
      } else if (key.ch == 'n') {
        s.sort = PanelState::NAME;
        s.reversed = false;
      } else if (key.ch == 'r') {
        s.reversed = !s.reversed;
      }
      return false;
    default:
      return false;
  }
}

// Built once on first use; the help screen lists these lines in this order.
const std::vector<std::string>& panelKeyHelp() {
  static const std::vector<std::string> keys = {
      "Up, Down, j, k     move the selection one NE",
      "PgUp, PgDn         one page up or down",
      "Home, End          the first or the last NE",
      "/                  filter: type part of an FDN, Enter keeps it, Esc clears it",
      "Esc                clear the filter; in the detail view, back to the list",
      "Enter              the detail view of the selected NE: its nodes and links",
      "s, S               sort by the next or the previous column: severity, NE name, each cell",
      "n                  sort by NE name",
      "r                  reverse the order",
      "Ctrl-L             redraw the whole screen",
      "?                  this help (any key closes it, q too)",
      "q                  quit",
  };
  return keys;
}

namespace {

// Text cut or padded to exactly width columns.
std::string fit(std::string text, size_t width) {
  // Too long is cut at width, too short is padded with spaces.
  if (text.size() > width) text.resize(width);
  text.append(width - text.size(), ' ');
  return text;
}

std::string right(const std::string& text, size_t width) {
  // Too long keeps the rightmost width characters, e.g. "12345" in 3 gives "345".
  if (text.size() >= width) return text.substr(text.size() - width);
  return std::string(width - text.size(), ' ') + text;
}

// An FDN in width columns: printable ASCII, its tail kept when too long.
std::string fdnCell(const std::string& fdn, size_t width) {
  // Characters outside printable ASCII become '?', so no control bytes are written to the
  // terminal.
  std::string clean = fdn;
  for (char& c : clean) {
    if (c < ' ' || c >= 127) c = '?';
  }
  // "abcdefgh" in 5 columns becomes "~efgh": the tail identifies the node better than the common
  // head.
  if (clean.size() > width && width > 1) clean = "~" + clean.substr(clean.size() - (width - 1));
  return fit(clean, width);
}

// A count in at most 6 columns: 0 as ".", up to 99999 as it is, then in
// thousands ("150k") or millions ("2147M").
std::string countText(long n) {
  // 99999 stays "99999", 150000 gives "150k", 2147483647 gives "2147M"; negatives take the sign of
  // n, e.g. -250000 gives "-250k".
  if (n == 0) return ".";
  const long a = n < 0 ? -n : n;
  const std::string sign = n < 0 ? "-" : "";
  if (a < 100000) return std::to_string(n);
  if (a < 10000000) return sign + std::to_string(a / 1000) + "k";
  return sign + std::to_string(a / 1000000) + "M";
}

// Widths in characters of the FDN, top and cell columns, and the levels and status groups shown.
struct Columns {
  size_t fdn = 10;
  size_t top = 3;
  size_t cell = 4;
  int levels = 4;
  int groups = 3;  // statuses shown: 1 .. groups
};

// Fits the columns to cols: wide cells if they fit, then narrow ones with
// every status, then fewer statuses.
Columns fitColumns(size_t cols, int levels, size_t longestFdn, size_t countWidth,
                   size_t labelWidth, size_t topWidth) {
  // The fixed width is one space, the top column and per group " |" plus a cell per level; at
  // least 10 columns must stay for the FDN. With 80 columns, 4 levels, top 3, labels 8 wide and
  // counts 2 wide, wide cells (7) need 94 and fail, narrow ones (3) need 46, so the FDN column
  // gets min(wanted, 34).
  Columns c;
  c.levels = levels;
  c.top = topWidth;
  const size_t narrow = std::max<size_t>(countWidth + 1, 3);
  const size_t wide = std::max(narrow, std::min<size_t>(labelWidth + 1, 7));
  const size_t fdnWanted = std::min<size_t>(std::max<size_t>(longestFdn, 10), 40);
  struct Try {
    size_t cell;
    int groups;
  };
  const Try tries[] = {{wide, 3}, {narrow, 3}, {narrow, 2}, {narrow, 1}};
  for (const Try& t : tries) {
    const size_t fixed = 1 + c.top + static_cast<size_t>(t.groups) * (2 + levels * t.cell);
    // The last try, one status group of narrow cells, is taken even when it does not fit; the FDN
    // then gets 10 columns and fit cuts the row.
    if (fixed + 10 <= cols || (t.groups == 1 && t.cell == narrow)) {
      c.cell = t.cell;
      c.groups = t.groups;
      c.fdn = fixed + 10 <= cols ? std::min(fdnWanted, cols - fixed) : 10;
      return c;
    }
  }
  return c;
}

// A row of the table: FDN, the top column, then the cells per status.
std::string tableRow(const Columns& c, const std::string& fdn, const std::string& top,
                     const std::map<std::pair<int, int>, long>& counts, size_t cols) {
  // The row is cut to the terminal's columns at the end.
  std::string line = fdnCell(fdn, c.fdn) + " " + right(top, c.top);
  for (int s = 1; s <= c.groups; ++s) {
    line += " |";
    for (int l = 1; l <= c.levels; ++l) {
      auto it = counts.find({s, l});
      line += right(countText(it == counts.end() ? 0 : it->second), c.cell);
    }
  }
  return fit(line, cols);
}

void headers(const Columns& c, const std::string& first, const std::string& top,
             const LevelNames& names, size_t cols, std::vector<ScreenLine>& out) {
  // The first line names each status over its group; the second puts each level label, cut to one
  // less than a cell, right-aligned so a space separates neighbours, e.g. "critical" in 4-column
  // cells shows " cri".
  std::string one = fit(first, c.fdn) + " " + fit(top, c.top);
  std::string two = std::string(c.fdn + 1 + c.top, ' ');
  const size_t groupWidth = static_cast<size_t>(c.levels) * c.cell;
  for (int s = 1; s <= c.groups; ++s) {
    one += " |" + fit(" " + statusName(s), groupWidth);
    two += " |";
    for (int l = 1; l <= c.levels; ++l) {
      two += right(names.label(l).substr(0, c.cell - 1), c.cell);
    }
  }
  out.push_back({fit(one, cols), ScreenLine::HEADER});
  out.push_back({fit(two, cols), ScreenLine::HEADER});
}

// The width a count takes as countText shows it.
size_t digits(long n) { return countText(n).size(); }

// Cells with the same status and level are added together.
std::map<std::pair<int, int>, long> cellMap(const ViewStatus& s) {
  std::map<std::pair<int, int>, long> m;
  for (const ViewCell& c : s.cells) m[{c.status, c.level}] += c.count;
  return m;
}

// Node types 1 to 3 have names; others are shown as "type N".
std::string typeName(long type) {
  switch (type) {
    case 1:
      return "NE";
    case 2:
      return "object";
    case 3:
      return "link";
    default:
      return "type " + std::to_string(type);
  }
}

// The lines above the table: title, counters, servers, totals.
void topLines(const PanelFrame& f, size_t cols, std::vector<ScreenLine>& out) {
  // The title line warns when the frame is stale, the server line when any server is late, drifted
  // or unreachable; a level without a total shows 0.
  out.push_back({fit(f.health.empty() ? f.title : f.title + "   " + f.health, cols),
                 f.stale ? ScreenLine::WARNING : ScreenLine::BOLD});
  out.push_back({fit(f.counters, cols), ScreenLine::PLAIN});
  std::string servers = "servers";
  bool warn = false;
  if (f.servers.empty()) servers += " none yet";
  for (const PanelServer& s : f.servers) {
    servers += "  " + s.text + (s.late ? " (late)" : "") +
               (s.verify.empty() ? "" : ", " + s.verify);
    warn = warn || s.late || s.drifted || s.unreachable;
  }
  out.push_back({fit(servers, cols), warn ? ScreenLine::WARNING : ScreenLine::PLAIN});
  std::string totals = "total";
  for (int l = 1; l <= f.summary->levels; ++l) {
    auto it = f.summary->totals.find(l);
    totals += "  " + f.levels->label(l) + " " + std::to_string(it == f.summary->totals.end() ? 0 : it->second);
  }
  totals += "   NEs " + std::to_string(f.summary->rows.size());
  out.push_back({fit(totals, cols), ScreenLine::BOLD});
}

// Said in the footer when status groups did not fit.
std::string hiddenNote(const Columns& c) {
  // With one group shown this gives "2 statuses hidden: widen  ".
  if (c.groups >= 3) return "";
  return std::to_string(3 - c.groups) + (c.groups == 2 ? " status" : " statuses") +
         " hidden: widen  ";
}

// Keeps the selected row on the page and no blank space below the last row: 50 rows, a page of 20,
// selected 30 and top 0 give top 11; 15 rows always give top 0.
void clampTop(size_t& top, size_t selected, size_t page, size_t count) {
  if (selected < top) top = selected;
  if (page > 0 && selected >= top + page) top = selected - page + 1;
  if (count <= page) {
    top = 0;
  } else if (top > count - page) {
    top = count - page;
  }
}

// What every part of a frame is drawn from.
struct Screen {
  const PanelFrame& frame;  // with a summary, statuses and level names
  size_t rows;
  size_t cols;
  size_t tableRows;   // rows of the table under its two header lines
  size_t labelWidth;  // the widest level label
  size_t topWidth;    // the width of the "top" column
  // Both accessors dereference pointers that layoutPanel has already filled in.
  const PanelSummary& summary() const { return *frame.summary; }
  const LevelNames& names() const { return *frame.levels; }
};

// Blank lines up to n lines in all.
void padTo(std::vector<ScreenLine>& out, size_t n, size_t cols) {
  while (out.size() < n) out.push_back({fit("", cols), ScreenLine::PLAIN});
}

// resize cuts even the warning when rows is 0, so the frame still has exactly rows lines.
std::vector<ScreenLine> tooSmall(size_t rows, size_t cols) {
  std::vector<ScreenLine> out;
  out.push_back({fit("terminal too small: at least 30x10", cols), ScreenLine::WARNING});
  padTo(out, rows, cols);
  out.resize(rows);
  return out;
}

// The help screen: the keys, the statuses and the levels.
void renderHelp(const Screen& sc, std::vector<ScreenLine>& out) {
  // Not padded here: layoutPanel pads and cuts to rows-1, so on a short terminal the last help
  // lines are dropped.
  const size_t cols = sc.cols;
  topLines(sc.frame, cols, out);
  out.push_back({fit("", cols), ScreenLine::PLAIN});
  out.push_back({fit("Keys", cols), ScreenLine::HEADER});
  for (const std::string& k : panelKeyHelp())
    out.push_back({fit("  " + k, cols), ScreenLine::PLAIN});
  out.push_back({fit("", cols), ScreenLine::PLAIN});
  std::string st = "Statuses:";
  for (int i = 1; i <= 3; ++i) st += "  " + std::to_string(i) + " " + statusName(i);
  out.push_back({fit("  " + st, cols), ScreenLine::PLAIN});
  std::string lv = "Levels (1 the most severe):";
  for (int l = 1; l <= sc.summary().levels; ++l) {
    lv += "  " + std::to_string(l) + " " + sc.names().label(l);
  }
  out.push_back({fit("  " + lv, cols), ScreenLine::PLAIN});
  out.push_back({fit("  top: the most severe level holding raised or confirmed alarms", cols),
                 ScreenLine::PLAIN});
  out.push_back({fit("", cols), ScreenLine::PLAIN});
  out.push_back({fit("any key closes this help", cols), ScreenLine::BOLD});
}

// The detail of one NE: its nodes, the NE first, and where the page stands.
void renderDetail(const Screen& sc, PanelState& s, std::vector<ScreenLine>& out) {
  const size_t cols = sc.cols;
  const size_t tableRows = sc.tableRows;
  // Reads every status of the view rather than the summary, so each node has its own cells;
  // neNodes needs them sorted by FDN.
  const std::vector<ViewStatus> nodes = neNodes(*sc.frame.statuses, s.detail);
  size_t longest = 0;
  long largest = 0;
  for (const ViewStatus& n : nodes) {
    longest = std::max(longest, n.fdn.size());
    for (const auto& c : n.cells) largest = std::max(largest, static_cast<long>(digits(c.count)));
  }
  const Columns c = fitColumns(cols, sc.summary().levels, longest, static_cast<size_t>(largest),
                               sc.labelWidth, std::max<size_t>(sc.topWidth, 6));
  topLines(sc.frame, cols, out);
  headers(c, "node of NE " + s.detail, "type", sc.names(), cols, out);
  // handleKey scrolls detailTop against this count.
  s.count = nodes.size();
  // 30 nodes in 20 table rows give last 10, so the last page ends with the last node.
  const size_t last = s.count > tableRows ? s.count - tableRows : 0;
  if (s.detailTop > last) s.detailTop = last;
  for (size_t i = s.detailTop; i < nodes.size() && i < s.detailTop + tableRows; ++i) {
    // The NE's own row shows its full FDN; the nodes under it show indented tree labels.
    const std::string label =
        nodes[i].fdn == s.detail ? nodes[i].fdn : treeLabel(nodes[i].fdn, s.detail);
    out.push_back({tableRow(c, label, typeName(nodes[i].type), cellMap(nodes[i]), cols),
                   nodes[i].type == 1 ? ScreenLine::BOLD : ScreenLine::PLAIN});
  }
  if (nodes.empty()) {
    out.push_back(
        {fit("NE " + s.detail + " has no alarms left in the view", cols), ScreenLine::PLAIN});
  }
  // Rows-2 leaves the footer and the note for the last two lines.
  padTo(out, sc.rows - 2, cols);
  const std::string shownNodes =
      nodes.empty() ? std::string("0")
                    : std::to_string(s.detailTop + 1) + "-" +
                          std::to_string(std::min(nodes.size(), s.detailTop + tableRows));
  const std::string footer = "detail of " + s.detail + ": nodes " + shownNodes + " of " +
                             std::to_string(nodes.size()) + "   Esc back  ? keys";
  out.push_back({fit(hiddenNote(c) + footer, cols), ScreenLine::BOLD});
}

// Marks a row whose NE changed lately: '*' after its FDN column, and the
// change of its total at the column's end when it fits beside the FDN.
void markChange(std::string& row, const Columns& c, const std::string& fdn, long delta) {
  // A row shorter than the FDN column is left alone. The mark goes on the space between the FDN
  // and top columns.
  if (row.size() <= c.fdn) return;
  row[c.fdn] = '*';
  if (delta == 0) return;
  const std::string d = (delta > 0 ? "+" : "") + countText(delta);
  // With FDN "ne1", a 12-column FDN field and delta 3, "+3" goes into columns 10 and 11, since
  // 3+1+2 is at most 12.
  if (fdn.size() + 1 + d.size() <= c.fdn) row.replace(c.fdn - d.size(), d.size(), d);
}

// The list's footer: the filter being typed, or the rows shown and the keys.
std::string listFooter(const Screen& sc, const PanelState& s, const Columns& c, size_t shown) {
  // While typing, the footer shows the filter with a cursor; otherwise e.g. "NEs 1-20 of 57".
  if (s.editing) return "filter: " + s.filter + "_   (Enter keeps, Esc clears)";
  std::string footer = shown == 0 ? std::string("no NE")
                                  : "NEs " + std::to_string(s.top + 1) + "-" +
                                        std::to_string(std::min(shown, s.top + sc.tableRows)) +
                                        " of " + std::to_string(shown);
  if (!s.filter.empty()) {
    footer +=
        " matching \"" + s.filter + "\" (of " + std::to_string(sc.summary().rows.size()) + ")";
  }
  if (s.sort != PanelState::SEVERITY || s.reversed) footer += ", " + sortText(s, sc.names());
  return hiddenNote(c) + footer + "   / filter  s sort  Enter detail  ? keys  q quit";
}

// The list of NEs, most severe first, filtered, with the selection kept on
// its NE when the order changes.
void renderList(const Screen& sc, PanelState& s, std::vector<ScreenLine>& out) {
  // The order matters: the selection follows its remembered NE, is clamped, is remembered again,
  // and only then is top fitted around it.
  const PanelSummary& sum = sc.summary();
  const size_t cols = sc.cols;
  const std::vector<size_t> shown = listRows(sum, s);
  s.count = shown.size();
  // After a re-sort, a new summary or a filter change the index moves to where the remembered NE
  // now stands; if it is gone the index stays and is clamped below.
  if (!s.selectedFdn.empty()) {
    for (size_t i = 0; i < shown.size(); ++i) {
      if (sum.rows[shown[i]].fdn == s.selectedFdn) {
        s.selected = i;
        break;
      }
    }
  }
  if (s.selected >= shown.size()) s.selected = shown.empty() ? 0 : shown.size() - 1;
  s.selectedFdn = shown.empty() ? std::string() : sum.rows[shown[s.selected]].fdn;
  clampTop(s.top, s.selected, sc.tableRows, shown.size());

  size_t longest = 0;
  long largest = 0;
  // Widths come from every row, not only the filtered ones, so the columns keep their width while
  // a filter is typed.
  for (const NeSummary& r : sum.rows) {
    longest = std::max(longest, r.fdn.size());
    for (const auto& c : r.counts) largest = std::max(largest, static_cast<long>(digits(c.second)));
  }
  const Columns c = fitColumns(cols, sum.levels, longest, static_cast<size_t>(largest),
                               sc.labelWidth, sc.topWidth);
  topLines(sc.frame, cols, out);
  headers(c, "NE", "top", sc.names(), cols, out);
  for (size_t i = s.top; i < shown.size() && i < s.top + sc.tableRows; ++i) {
    const NeSummary& r = sum.rows[shown[i]];
    // Selection beats a stale server's style, which beats bold for level 1.
    ScreenLine::Style style = r.highest == 1 ? ScreenLine::BOLD : ScreenLine::PLAIN;
    const std::set<std::string>* down = sc.frame.unreachable;
    if (down != nullptr && down->count(r.server) != 0) style = ScreenLine::STALE;
    if (i == s.selected) style = ScreenLine::SELECTED;
    std::string text =
        tableRow(c, r.fdn, r.highest > 0 ? sc.names().label(r.highest) : "-", r.counts, cols);
    if (sc.frame.changes != nullptr) {
      const auto changed = sc.frame.changes->find(r.fdn);
      if (changed != sc.frame.changes->end()) markChange(text, c, r.fdn, changed->second.delta);
    }
    // The row's top level travels with the line alongside its style.
    out.push_back({std::move(text), style, r.highest});
  }
  padTo(out, sc.rows - 2, cols);
  out.push_back({fit(listFooter(sc, s, c, shown.size()), cols), ScreenLine::BOLD});
}

// The detail asked for with Enter shows the selected NE; with none, the
// list stays.
void openDetail(const PanelSummary& sum, PanelState& s) {
  // Acts only right after Enter, when the mode is DETAIL and no NE is named yet.
  if (s.mode != PanelState::DETAIL || !s.detail.empty()) return;
  // The same state as the list just drawn gives the same rows, so the selected index points at the
  // row the user saw.
  const std::vector<size_t> shown = listRows(sum, s);
  if (s.selected < shown.size()) {
    s.detail = s.selectedFdn = sum.rows[shown[s.selected]].fdn;
  } else {
    // With no row to open, Enter leaves the list showing.
    s.mode = PanelState::LIST;
  }
}

}  // namespace

std::vector<ScreenLine> layoutPanel(const PanelFrame& f, PanelState& s, int rowsIn, int colsIn) {
  // Negative sizes count as 0, which always takes the too-small screen.
  const size_t rows = rowsIn > 0 ? static_cast<size_t>(rowsIn) : 0;
  const size_t cols = colsIn > 0 ? static_cast<size_t>(colsIn) : 0;
  if (rows < 10 || cols < 30) return tooSmall(rows, cols);

  // Static defaults let a frame without summary, statuses or names draw an empty panel instead of
  // dereferencing null.
  static const PanelSummary emptySummary;
  static const std::vector<ViewStatus> emptyStatuses;
  static const LevelNames defaultNames;
  PanelFrame frame = f;
  if (frame.summary == nullptr) frame.summary = &emptySummary;
  if (frame.statuses == nullptr) frame.statuses = &emptyStatuses;
  if (frame.levels == nullptr) frame.levels = &defaultNames;

  // title, counters, servers, totals, 2 headers ... footer, note
  Screen sc{frame, rows, cols, rows - 8, 2, 3};
  // Table rows are rows - 8: four top lines, two headers, the footer and the note; 24 rows give a
  // page of 16.
  s.page = sc.tableRows;
  s.levels = sc.summary().levels;
  // labelWidth becomes the widest full label; topWidth stays at least 3 and grows to at most 10.
  for (int l = 1; l <= sc.summary().levels; ++l) {
    sc.labelWidth = std::max(sc.labelWidth, sc.names().label(l).size());
    sc.topWidth = std::max(sc.topWidth, std::min<size_t>(sc.names().label(l).size(), 10));
  }

  std::vector<ScreenLine> out;
  // Run before the renderer is chosen, so Enter on an empty list falls back to the list in this
  // same frame.
  openDetail(sc.summary(), s);
  if (s.mode == PanelState::HELP) {
    renderHelp(sc, out);
  } else if (s.mode == PanelState::DETAIL) {
    renderDetail(sc, s, out);
  } else {
    renderList(sc, s, out);
  }
  // Padding or cutting to rows-1 makes the note always the last line, shown as a warning when it
  // holds text.
  padTo(out, rows - 1, cols);
  out.resize(rows - 1);
  out.push_back({fit(frame.note, cols), frame.note.empty() ? ScreenLine::PLAIN : ScreenLine::WARNING});
  return out;
}

}  // namespace rtstat::watch
