// The page of the web view: one answer holding its HTML, CSS and script,
// with no resource from anywhere else. It reads /api/v1/summary (and
// /api/v1/ne for the detail view) and reloads them whenever
// /api/v1/events says that something happened.
#include "watch/HttpSink.h"

namespace rtstat::watch {

namespace {

const char kPage[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>rtstat-watch</title>
<style>
:root { --bg:#f6f7f9; --fg:#1d2330; --muted:#667085; --line:#d9dde5; --head:#20293a;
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
</style>
</head>
<body data-updates="0">
<header>
  <h1>rtstat-watch</h1>
  <span id="conn" class="conn">connecting</span>
  <span id="counters" class="counters"></span>
</header>
<main>
  <section>
    <h2>Alarms per level <span class="muted" id="nes-count"></span></h2>
    <div id="totals" class="totals"></div>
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
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
const state = { filter: params.get("filter") || "", size: parseInt(params.get("size") || "50", 10) || 50,
                page: 0, detail: params.get("ne") || null };
let summary = null, fetchedAt = 0, loading = false, again = false;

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
function setConn(text, live) { const c = $("conn"); c.textContent = text; c.className = live ? "conn live" : "conn"; }

function header(thead, first, second) {
  thead.textContent = "";
  const r1 = el("tr"), r2 = el("tr");
  r1.appendChild(el("th", first, "first")); r1.appendChild(el("th", second));
  r2.appendChild(el("th", "", "first")); r2.appendChild(el("th", ""));
  for (let s = 1; s <= 3; s++) {
    const g = el("th", summary.statusNames[s - 1], "group"); g.colSpan = summary.levels; r1.appendChild(g);
    for (let l = 1; l <= summary.levels; l++) r2.appendChild(el("th", levelName(l), l === 1 ? "sep" : ""));
  }
  thead.appendChild(r1); thead.appendChild(r2);
}
function cellsRow(tr, cells) {
  const m = new Map();
  for (const [count, status, level] of cells) m.set(status + "/" + level, (m.get(status + "/" + level) || 0) + count);
  for (let s = 1; s <= 3; s++) {
    for (let l = 1; l <= summary.levels; l++) {
      const n = m.get(s + "/" + l) || 0;
      const td = el("td", n === 0 ? "." : String(n), (l === 1 ? "sep " : "") + (n === 0 ? "zero" : ""));
      td.dataset.status = s; td.dataset.level = l;
      tr.appendChild(td);
    }
  }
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
}
function renderServers() {
  if (!summary) return;
  const box = $("servers"); box.textContent = "";
  const since = (performance.now() - fetchedAt) / 1000;
  if (summary.servers.length === 0) box.appendChild(el("span", "none yet", "muted"));
  for (const s of summary.servers) {
    const age = s.ageSeconds === null ? null : s.ageSeconds + since;
    const late = age !== null && age > 6;
    const v = s.verify, drifted = v && v.drift > 0;
    const span = el("span", s.name + ": last event " + fmtAge(age) + (late ? " (late)" : "") +
                    ", events applied " + s.events +
                    (v ? ", verified " + fmtAge(v.ageSeconds + since) + ": drift " + v.drift +
                         " of " + v.checked + " nodes" : ""),
                    "server" + (late || drifted ? " late" : ""));
    span.dataset.server = s.name;
    box.appendChild(span);
  }
}
function renderList() {
  const rows = summary.nes.filter((n) => n.fdn.indexOf(state.filter) >= 0);
  const pages = Math.max(1, Math.ceil(rows.length / state.size));
  if (state.page >= pages) state.page = pages - 1;
  const first = state.page * state.size, shown = rows.slice(first, first + state.size);
  header($("nes").tHead, "NE", "top");
  const body = $("nes").tBodies[0]; body.textContent = "";
  for (const n of shown) {
    const tr = el("tr", null, "ne"); tr.dataset.fdn = n.fdn;
    tr.appendChild(el("td", n.fdn, "first"));
    tr.appendChild(el("td", n.top ? levelName(n.top) : "-", "top" + (n.top ? " l" + n.top : "")));
    cellsRow(tr, n.cells);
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
async function loadDetail() {
  const fdn = state.detail;
  const r = await fetch("/api/v1/ne?fdn=" + encodeURIComponent(fdn), { cache: "no-store" });
  const nodes = r.ok ? (await r.json()).statuses : [];
  if (state.detail !== fdn) return;
  $("detail-fdn").textContent = fdn;
  header($("nodes").tHead, "node", "type");
  const body = $("nodes").tBodies[0]; body.textContent = "";
  for (const n of nodes) {
    const tr = el("tr", null, "node"); tr.dataset.fdn = n.fdn; tr.dataset.type = n.type;
    tr.appendChild(el("td", n.fdn, "first")); tr.appendChild(el("td", typeName(n.type)));
    cellsRow(tr, n.cells); body.appendChild(tr);
  }
  $("detail-none").hidden = nodes.length > 0;
}
function remember() {
  const p = new URLSearchParams();
  if (state.filter) p.set("filter", state.filter);
  if (state.size !== 50) p.set("size", state.size);
  if (state.detail) p.set("ne", state.detail);
  history.replaceState(null, "", location.pathname + (p.toString() ? "?" + p : ""));
}
function openDetail(fdn) { state.detail = fdn; remember(); render(); loadDetail(); }

async function refresh() {
  if (loading) { again = true; return; }
  loading = true;
  try {
    const r = await fetch("/api/v1/summary", { cache: "no-store" });
    summary = await r.json(); fetchedAt = performance.now();
    render();
    if (state.detail) await loadDetail();
  } catch (e) {
    setConn("cannot reach the watch", false);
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
events.onopen = () => { setConn("live", true); refresh(); };
events.onmessage = () => refresh();
events.onerror = () => setConn("reconnecting", false);
refresh();
</script>
</body>
</html>
)PAGE";

}  // namespace

const std::string& webPage() {
  static const std::string page(kPage);
  return page;
}

}  // namespace rtstat::watch
