// The web view's page: its HTML, its style sheet and its script, three
// answers of this server and nothing from anywhere else, so that the
// Content-Security-Policy can forbid every inline script and style. The
// script reads /api/v1/summary (and /api/v1/ne for the detail view) and
// reads it again whenever /api/v1/events says that something happened.
#include "watch/HttpSink.h"

namespace rtstat::watch {

namespace {

// The page's markup, with no inline script or style: all behaviour comes from /watch.js and all
// looks come from /watch.css, both served by this server. The script finds its elements by id
// (conn, banner, totals, stale, servers, note, nes, nodes and the rest), so renaming an id here
// means changing the script as well. The detail section starts hidden, and the script flips the
// hidden attribute of it and of the list. Body data-updates starts at 0; the script adds one on
// each full render and sets data-events beside it.
const char kPage[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>rtstat-watch</title>
<link rel="stylesheet" href="/watch.css">
</head>
<body data-updates="0">
<header>
  <h1>rtstat-watch</h1>
  <span id="conn" class="conn">connecting</span>
  <span id="counters" class="counters"></span>
</header>
<div id="banner" class="banner" role="status"></div>
<main>
  <section>
    <h2>Alarms per level <span class="muted" id="nes-count"></span></h2>
    <div id="totals" class="totals"></div>
    <div id="stale" class="stale-note"></div>
  </section>
  <section class="servers">
    <h2>Servers</h2>
    <div id="servers"></div>
    <div id="note" class="note"></div>
  </section>
  <section id="list">
    <h2>Network elements</h2>
    <div class="tools">
      <input id="filter" type="search" placeholder="filter on FDN" autocomplete="off">
      <label>per page <select id="size"><option>25</option><option>50</option><option>100</option><option>500</option><option>1000</option></select></label>
      <button id="prev">&lsaquo; previous</button>
      <span id="position" class="muted"></span>
      <button id="next">next &rsaquo;</button>
    </div>
    <table id="nes"><thead></thead><tbody></tbody></table>
  </section>
  <section id="detail" hidden>
    <h2><button id="back">&lsaquo; all NEs</button> NE <span id="detail-fdn"></span></h2>
    <table id="nodes"><thead></thead><tbody></tbody></table>
    <p id="detail-none" class="muted" hidden>This NE has no alarms left in the view.</p>
  </section>
</main>
<script src="/watch.js"></script>
</body>
</html>
)PAGE";

// The stylesheet served as /watch.css; most classes it styles are set by the script. lvl1 to lvl4
// colour the totals, while a level above 4 gets lvlx, which has no rule and so keeps the grey
// background of .total. td.changed fades over 9s, the same span as the script's MARK_MS of 9000
// ms. The script sets a negative animation delay, so a redrawn cell resumes its fade rather than
// restarting it. Tree indents stop at d6, matching the script's cap on depth. The :empty rules
// hide the banner and the stale note until the script writes text into them.
const char kStyle[] = R"CSS(:root { --bg:#f6f7f9; --fg:#1d2330; --muted:#667085; --line:#d9dde5; --head:#20293a;
        --l1:#c62828; --l2:#ef6c00; --l3:#f9a825; --l4:#1e88e5; --lx:#78909c; --warn:#b45309; }
* { box-sizing: border-box; }
body { margin:0; font: 14px/1.35 system-ui, "DejaVu Sans", sans-serif; background:var(--bg); color:var(--fg); }
header { background:var(--head); color:#fff; padding:10px 18px; display:flex; gap:18px; align-items:baseline; flex-wrap:wrap; }
header h1 { font-size:18px; margin:0; }
header .conn { font-size:12px; padding:2px 8px; border-radius:10px; background:#475467; }
header .conn.live { background:#2e7d32; }
header .counters { font-size:13px; color:#d0d5dd; }
main { padding:14px 18px; }
section { background:#fff; border:1px solid var(--line); border-radius:6px; padding:10px 14px; margin-bottom:14px; }
h2 { font-size:15px; margin:0 0 8px; }
.totals { display:flex; gap:10px; flex-wrap:wrap; }
.total { min-width:110px; border-radius:6px; padding:6px 10px; color:#fff; background:var(--lx); }
.total .name { display:block; font-size:12px; opacity:.9; }
.total .num { font-size:22px; font-weight:600; font-variant-numeric: tabular-nums; }
.lvl1 { background:var(--l1); } .lvl2 { background:var(--l2); } .lvl3 { background:var(--l3); color:#222; } .lvl4 { background:var(--l4); }
.servers span.server { display:inline-block; margin-right:16px; }
.servers .late { color:var(--warn); font-weight:600; }
.tools { display:flex; gap:12px; align-items:center; margin-bottom:8px; flex-wrap:wrap; }
.tools input { padding:4px 8px; width:260px; border:1px solid var(--line); border-radius:4px; }
.tools button { padding:3px 10px; }
table { border-collapse:collapse; width:100%; font-variant-numeric: tabular-nums; }
th, td { padding:2px 6px; border-bottom:1px solid #eef0f3; text-align:right; white-space:nowrap; }
th { background:#f0f2f5; position:sticky; top:0; }
th.group { text-align:center; border-left:2px solid var(--line); }
td.first, th.first { text-align:left; }
td.sep, th.sep { border-left:2px solid var(--line); }
tbody tr.ne { cursor:pointer; }
tbody tr.ne:hover { background:#eef4ff; }
td.zero { color:#c0c4cc; }
.top { font-weight:600; }
.top.l1 { color:var(--l1); } .top.l2 { color:var(--l2); } .top.l3 { color:#a16207; } .top.l4 { color:var(--l4); }
.muted { color:var(--muted); }
.note { color:var(--warn); }
#detail[hidden], #list[hidden] { display:none; }
header .conn.down { background:#b42318; font-weight:600; }
.banner { padding:6px 18px; font-weight:600; }
.banner.down { background:#fee4e2; color:#912018; }
.banner.back { background:#ecfdf3; color:#05603a; }
.banner:empty { display:none; }
.servers .down { color:#b42318; font-weight:600; }
.stale-note { color:#b42318; }
.stale-note:empty { display:none; }
/* Figures that may be out of date: a server that does not answer, or no stream. */
tbody tr.stale td { opacity:.45; }
body.lost main { opacity:.45; filter:grayscale(1); }
th.sortable { cursor:pointer; user-select:none; }
th.sortable:hover { text-decoration:underline; }
th.asc::after { content:" \25B2"; font-size:10px; }
th.desc::after { content:" \25BC"; font-size:10px; }
@keyframes fade { from { background:#ffe08a; } to { background:transparent; } }
td.changed { animation: fade 9s ease-out forwards; }
sup.delta { font-size:10px; color:#6941c6; margin-left:2px; }
td.tree.d1 { padding-left:22px; } td.tree.d2 { padding-left:40px; } td.tree.d3 { padding-left:58px; }
td.tree.d4 { padding-left:76px; } td.tree.d5 { padding-left:94px; } td.tree.d6 { padding-left:112px; }
)CSS";

// The page's script. It keeps its view in state, which is read from the query string at load
// (filter, size, ne, sort, order) and written back by remember() through history.replaceState, so
// a reload shows the same view. Every message on the /api/v1/events stream calls refresh(), which
// fetches the summary. While a fetch runs, further calls only set again, so a burst of events
// costs one more fetch rather than one each. noteChanges() compares each fdn|status/level count
// with the previous summary, and cellsRow() marks the cells that moved within the last 9000 ms.
const char kScript[] = R"JS("use strict";
const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
const state = { filter: params.get("filter") || "", size: parseInt(params.get("size") || "50", 10) || 50,
                page: 0, detail: params.get("ne") || null, sort: params.get("sort") || "",
                desc: params.get("order") !== "asc" };
let summary = null, fetchedAt = 0, loading = false, again = false;
let streamOpen = false, lostAt = null, everOpen = false;
// Cells that changed lately: "fdn|status/level" -> {delta, at}; a mark fades over MARK_MS.
const MARK_MS = 9000;
const changes = new Map();
let lastCounts = null;

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}
function levelName(l) { return summary && summary.levelNames[l - 1] ? summary.levelNames[l - 1] : "L" + l; }
function typeName(t) { return t === 1 ? "NE" : t === 2 ? "object" : t === 3 ? "link" : "type " + t; }
function fmtAge(s) {
  if (s === null || s === undefined) return "none yet";
  s = Math.max(0, Math.floor(s));
  if (s < 60) return s + "s ago";
  if (s < 3600) return Math.floor(s / 60) + "m" + String(s % 60).padStart(2, "0") + "s ago";
  return Math.floor(s / 3600) + "h" + String(Math.floor(s / 60) % 60).padStart(2, "0") + "m ago";
}
function clock(t) {
  if (t === "never") return "never";
  const d = t instanceof Date ? t : new Date(t), p = (n) => String(n).padStart(2, "0");
  return p(d.getHours()) + ":" + p(d.getMinutes()) + ":" + p(d.getSeconds());
}
function unreachable() { return summary ? summary.servers.filter((s) => s.state === "unreachable") : []; }

// The badge and the banner: live only while the stream is open and every
// checked server answers; the whole page dims while the stream is lost.
function renderHealth() {
  const c = $("conn"), down = unreachable(), banner = $("banner");
  document.body.classList.toggle("lost", !streamOpen && everOpen);
  if (!streamOpen) {
    c.textContent = lostAt ? "no connection to the watch since " + clock(lostAt) : "connecting";
    c.className = lostAt ? "conn down" : "conn";
    if (lostAt) {
      banner.textContent = "Lost the connection to the watch at " + clock(lostAt) +
          ": the figures below are as of then. Reconnecting\u2026";
      banner.className = "banner down";
    }
    return;
  }
  if (down.length > 0) {
    c.textContent = "stale: " + down.map((s) => s.name).join(", ") + " unreachable";
    c.className = "conn down";
  } else {
    c.textContent = "live"; c.className = "conn live";
  }
}

function sortKey(n, key) {
  if (key === "fdn") return n.fdn;
  let sum = 0;
  for (const [count, status, level] of n.cells) if (status + "/" + level === key) sum += count;
  return sum;
}
// The rows come most severe first (then the most alarms of that level);
// "top" is that order, reversed when ascending; other columns sort their
// values, ties kept in that order.
function sortedRows(rows) {
  if (!state.sort) return rows;
  const key = state.sort, sign = state.desc ? -1 : 1;
  if (key === "top") return state.desc ? rows : rows.slice().reverse();
  return rows.slice().sort((a, b) => {
    const x = sortKey(a, key), y = sortKey(b, key);
    return x < y ? -sign : x > y ? sign : 0;
  });
}
function sortable(th, key) {
  th.dataset.sort = key;
  th.classList.add("sortable");
  if (state.sort === key) th.classList.add(state.desc ? "desc" : "asc");
  th.title = "sort by this column; again to reverse";
  th.addEventListener("click", () => {
    if (state.sort === key) state.desc = !state.desc;
    else { state.sort = key; state.desc = key !== "fdn"; }
    state.page = 0; remember(); renderList();
  });
}

function header(thead, first, second, sorts) {
  thead.textContent = "";
  const r1 = el("tr"), r2 = el("tr");
  const a = el("th", first, "first"), b = el("th", second);
  if (sorts) { sortable(a, "fdn"); sortable(b, "top"); }
  r1.appendChild(a); r1.appendChild(b);
  r2.appendChild(el("th", "", "first")); r2.appendChild(el("th", ""));
  for (let s = 1; s <= 3; s++) {
    const g = el("th", summary.statusNames[s - 1], "group"); g.colSpan = summary.levels; r1.appendChild(g);
    for (let l = 1; l <= summary.levels; l++) {
      const th = el("th", levelName(l), l === 1 ? "sep" : "");
      if (sorts) sortable(th, s + "/" + l);
      r2.appendChild(th);
    }
  }
  thead.appendChild(r1); thead.appendChild(r2);
}
function cellsRow(tr, cells, fdn) {
  const m = new Map();
  for (const [count, status, level] of cells) m.set(status + "/" + level, (m.get(status + "/" + level) || 0) + count);
  const now = performance.now();
  for (let s = 1; s <= 3; s++) {
    for (let l = 1; l <= summary.levels; l++) {
      const n = m.get(s + "/" + l) || 0;
      const td = el("td", n === 0 ? "." : String(n), (l === 1 ? "sep " : "") + (n === 0 ? "zero" : ""));
      td.dataset.status = s; td.dataset.level = l;
      const c = fdn !== undefined ? changes.get(fdn + "|" + s + "/" + l) : undefined;
      if (c && now - c.at < MARK_MS) {
        td.classList.add("changed");
        td.dataset.delta = c.delta;
        td.appendChild(el("sup", (c.delta > 0 ? "+" : "\u2212") + Math.abs(c.delta), "delta"));
        td.style.animationDelay = "-" + Math.round(now - c.at) + "ms";
      }
      tr.appendChild(td);
    }
  }
}
// Notes which NE cells changed since the summary before.
function noteChanges() {
  const counts = new Map(), now = performance.now();
  for (const n of summary.nes) {
    for (const [count, status, level] of n.cells) {
      const k = n.fdn + "|" + status + "/" + level;
      counts.set(k, (counts.get(k) || 0) + count);
    }
  }
  if (lastCounts) {
    const keys = new Set([...counts.keys(), ...lastCounts.keys()]);
    for (const k of keys) {
      const d = (counts.get(k) || 0) - (lastCounts.get(k) || 0);
      if (d !== 0) changes.set(k, { delta: d, at: now });
    }
  }
  for (const [k, c] of changes) if (now - c.at >= MARK_MS) changes.delete(k);
  lastCounts = counts;
}

function renderTotals() {
  const box = $("totals"); box.textContent = "";
  for (let l = 1; l <= summary.levels; l++) {
    const d = el("div", null, "total lvl" + (l <= 4 ? l : "x")); d.id = "total-" + l;
    d.appendChild(el("span", levelName(l) + (summary.levelNames[l - 1] === "L" + l ? "" : " (L" + l + ")"), "name"));
    d.appendChild(el("span", String(summary.totals[l - 1]), "num"));
    box.appendChild(d);
  }
  $("nes-count").textContent = summary.nes.length + " NEs, " + summary.nodes + " nodes with alarms";
  const r = summary.resyncs, reasons = Object.keys(r).map((k) => k + " " + r[k]).join(", ");
  $("counters").textContent = "events " + summary.events + " \u00b7 gaps " + summary.gaps +
      " \u00b7 resyncs " + Object.values(r).reduce((a, b) => a + b, 0) + (reasons ? " (" + reasons + ")" : "") +
      " \u00b7 skipped " + summary.skipped;
  $("note").textContent = summary.note || "";
  const down = unreachable();
  $("stale").textContent = down.map((s) => "Figures of " + s.name + " are stale: data as of " +
                                     clock(s.dataAsOf) + ".").join(" ");
}
// The server's state now: "up" turns "quiet" as its last event ages
// between two reads of the summary.
function stateOf(s, since) {
  const age = s.ageSeconds === null ? null : s.ageSeconds + since;
  return s.state === "up" && (age === null || age > 6) ? "quiet" : s.state;
}
function serverText(s, since) {
  const age = s.ageSeconds === null ? null : s.ageSeconds + since;
  const v = s.verify, st = stateOf(s, since);
  const last = "last event " + fmtAge(age);
  let text;
  if (s.state === "unreachable") {
    text = s.name + ": unreachable since " + clock(s.since) + ", data as of " + clock(s.dataAsOf) +
        (s.error ? " (" + s.error + ")" : "");
  } else if (st) {
    text = s.name + ": " + st + ", " + last;
  } else {
    text = s.name + ": " + last + (age !== null && age > 6 ? " (late)" : "");
  }
  return text + ", events applied " + s.events +
      (v ? ", verified " + fmtAge(v.ageSeconds + since) + ": drift " + v.drift + " of " + v.checked + " nodes" : "");
}
function renderServers() {
  renderHealth();
  if (!summary) return;
  const box = $("servers"); box.textContent = "";
  const since = (performance.now() - fetchedAt) / 1000;
  if (summary.servers.length === 0) box.appendChild(el("span", "none yet", "muted"));
  for (const s of summary.servers) {
    const age = s.ageSeconds === null ? null : s.ageSeconds + since;
    const late = !s.state && age !== null && age > 6;
    const drifted = s.verify && s.verify.drift > 0;
    const span = el("span", serverText(s, since),
                    "server" + (s.state === "unreachable" ? " down" : late || drifted ? " late" : ""));
    span.dataset.server = s.name;
    span.dataset.state = stateOf(s, since) || "";
    box.appendChild(span);
  }
}
function renderList() {
  const down = new Set(unreachable().map((s) => s.name));
  const rows = sortedRows(summary.nes.filter((n) => n.fdn.indexOf(state.filter) >= 0));
  const pages = Math.max(1, Math.ceil(rows.length / state.size));
  if (state.page >= pages) state.page = pages - 1;
  const first = state.page * state.size, shown = rows.slice(first, first + state.size);
  header($("nes").tHead, "NE", "top", true);
  const body = $("nes").tBodies[0]; body.textContent = "";
  for (const n of shown) {
    const tr = el("tr", null, "ne" + (down.has(n.server) ? " stale" : "")); tr.dataset.fdn = n.fdn;
    tr.appendChild(el("td", n.fdn, "first"));
    tr.appendChild(el("td", n.top ? levelName(n.top) : "-", "top" + (n.top ? " l" + n.top : "")));
    cellsRow(tr, n.cells, n.fdn);
    if (tr.querySelector(".changed")) tr.classList.add("changed-row");
    tr.addEventListener("click", () => openDetail(n.fdn));
    body.appendChild(tr);
  }
  $("position").textContent = rows.length === 0 ? "no NE" :
      "NEs " + (first + 1) + "\u2013" + (first + shown.length) + " of " + rows.length +
      (state.filter ? " matching (of " + summary.nes.length + ")" : "");
  $("prev").disabled = state.page === 0; $("next").disabled = state.page >= pages - 1;
}
function render() {
  renderTotals(); renderServers();
  $("list").hidden = !!state.detail; $("detail").hidden = !state.detail;
  if (!state.detail) renderList();
  document.body.dataset.updates = String(parseInt(document.body.dataset.updates, 10) + 1);
  document.body.dataset.events = String(summary.events);
}
// How deep a node sits below its NE: one level per separator run in the
// rest of its FDN (ne1.shelf2.board3 is two below ne1).
function depth(fdn, ne) {
  const rest = fdn.slice(ne.length);
  const runs = rest.match(/[^A-Za-z0-9]+/g);
  return runs ? runs.length : 0;
}
async function loadDetail() {
  const fdn = state.detail;
  const r = await fetch("/api/v1/ne?fdn=" + encodeURIComponent(fdn), { cache: "no-store" });
  const nodes = r.ok ? (await r.json()).statuses : [];
  if (state.detail !== fdn) return;
  $("detail-fdn").textContent = fdn;
  header($("nodes").tHead, "node", "type", false);
  const body = $("nodes").tBodies[0]; body.textContent = "";
  for (const n of nodes) {
    const tr = el("tr", null, "node"); tr.dataset.fdn = n.fdn; tr.dataset.type = n.type;
    const d = n.fdn === fdn ? 0 : Math.max(1, depth(n.fdn, fdn));
    tr.dataset.depth = d;
    const name = el("td", d === 0 ? n.fdn : n.fdn.slice(fdn.length), "first tree d" + Math.min(d, 6));
    name.title = n.fdn;
    tr.appendChild(name); tr.appendChild(el("td", typeName(n.type)));
    cellsRow(tr, n.cells); body.appendChild(tr);
  }
  $("detail-none").hidden = nodes.length > 0;
}
function remember() {
  const p = new URLSearchParams();
  if (state.filter) p.set("filter", state.filter);
  if (state.size !== 50) p.set("size", state.size);
  if (state.detail) p.set("ne", state.detail);
  if (state.sort) { p.set("sort", state.sort); if (!state.desc) p.set("order", "asc"); }
  history.replaceState(null, "", location.pathname + (p.toString() ? "?" + p : ""));
}
function openDetail(fdn) { state.detail = fdn; remember(); render(); loadDetail(); }

async function refresh() {
  if (loading) { again = true; return; }
  loading = true;
  try {
    const r = await fetch("/api/v1/summary", { cache: "no-store" });
    summary = await r.json(); fetchedAt = performance.now();
    noteChanges();
    render();
    if (state.detail) await loadDetail();
  } catch (e) {
    renderHealth();
  }
  loading = false;
  if (again) { again = false; refresh(); }
}

$("filter").value = state.filter;
$("size").value = String(state.size);
$("filter").addEventListener("input", (e) => { state.filter = e.target.value; state.page = 0; remember(); if (summary) renderList(); });
$("size").addEventListener("change", (e) => { state.size = parseInt(e.target.value, 10); state.page = 0; remember(); if (summary) renderList(); });
$("prev").addEventListener("click", () => { state.page--; renderList(); });
$("next").addEventListener("click", () => { state.page++; renderList(); });
$("back").addEventListener("click", () => { state.detail = null; remember(); render(); });
setInterval(renderServers, 1000);

const events = new EventSource("/api/v1/events");
events.onopen = () => {
  streamOpen = true;
  if (lostAt) {
    const banner = $("banner");
    banner.textContent = "Reconnected to the watch at " + clock(new Date()) + " (lost at " + clock(lostAt) + ").";
    banner.className = "banner back";
  }
  everOpen = true; lostAt = null;
  renderHealth(); refresh();
};
events.onmessage = () => refresh();
events.onerror = () => {
  if (streamOpen || !lostAt) lostAt = lostAt || new Date();
  streamOpen = false;
  renderHealth();
};
refresh();
)JS";

}  // namespace

// Returns the HTML page for the web view. The text is copied out of kPage once, on the first call,
// and every later call returns that same string. The reference stays valid until the program ends,
// so a caller can hold it across a request without keeping a copy of its own.
const std::string& webPage() {
  // A function-local static is built at most once, and since C++11 its construction is
  // synchronised. Two threads that call this at the same time therefore both see one finished
  // string. Building a std::string from the char array stops at the first NUL, and none appears in
  // the raw literal.
  static const std::string page(kPage);
  // Returned by const reference, so callers all read the one shared string and none can change
  // what later requests receive.
  return page;
}

// Returns the style sheet that the page links as /watch.css. Like webPage(), it is built from
// kStyle on the first call and kept for the life of the program.
const std::string& webStyle() {
  // The raw literal ends only at a close parenthesis, CSS and a quote. The sheet may hold quotes
  // and backslashes freely, as in the escaped arrow characters of th.asc and th.desc, but never
  // that closing sequence.
  static const std::string style(kStyle);
  // The same shared string comes back on every call; nothing changes it once it is built.
  return style;
}

// Returns the script the page loads as /watch.js, built once from kScript. A one-second timer
// redraws the servers, adding the seconds since the last fetch to each ageSeconds. An up server
// therefore shows as quiet once that sum passes 6 without a newer summary. fmtAge turns ages into
// text: for example, fmtAge(125) gives 2m05s ago, and fmtAge(3725) gives 1h02m ago.
const std::string& webScript() {
  static const std::string script(kScript);
  // In the script returned here, sorting works as follows. A click on a new column starts it
  // descending, except fdn, which starts ascending. A click on top only reverses the server's own
  // order, most severe first, instead of sorting. In the detail view, depth() counts separator
  // runs after the NE's FDN: ne1.shelf2.board3 under ne1 leaves .shelf2.board3, which has two
  // runs, so it gets depth 2 and class d2. Any node other than the NE itself is at least depth 1.
  return script;
}

}  // namespace rtstat::watch
