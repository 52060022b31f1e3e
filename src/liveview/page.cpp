/*
 * Holds the live view's HTML page as one string literal. Its script fetches status.json every 500
 * ms and hands the answer to show(), which fills in the figures; a second timer loads the images
 * anew at the same pace. The last status is kept in `status`, where the pointer handler finds the
 * hit image's plot area. When a fetch fails, the old figures stay and a note beside the title says
 * so.
 */
#include "liveview/page.h"

namespace liveview {

// The view points into a literal, which lives as long as the program, so callers may keep it. The
// script reads its fields by the names statusJson() writes, so a key renamed there has to be
// renamed here. The state is also the CSS class, with its space replaced: "cut short" becomes
// cut-short. Texts are set through textContent, so markup in a file name shows as plain
// characters.
std::string_view livePage() {
  // The html delimiter is needed: the script contains a parenthesis followed by a quote, which
  // would end a plain raw string. The pointer handler scales from shown to natural pixels, then to
  // bins: at offsetX 200 in an image 1000 wide shown at 500, with left 80, width 640 and x_range
  // 512, x is (400 - 80) / 640 * 512 = 256. y counts upwards from the plot's lower edge.
  return R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>morv-receive live view</title>
<style>
  body { background: #18181c; color: #e6e6e6; font: 15px/1.4 system-ui, sans-serif; margin: 16px; }
  h1 { font-size: 20px; margin: 0 0 12px; }
  .state { padding: 2px 10px; border-radius: 10px; background: #444; }
  .state.running { background: #2a7d3f; }
  .state.complete { background: #3b528b; }
  .state.incomplete, .state.cut-short { background: #a33; }
  .figures { display: flex; flex-wrap: wrap; gap: 8px 28px; margin: 0 0 12px; }
  .figures div { min-width: 110px; }
  .figures dt { color: #999; font-size: 12px; }
  .figures dd { margin: 0; font-size: 20px; font-variant-numeric: tabular-nums; }
  #problems { color: #f77; margin: 0 0 12px; padding-left: 20px; }
  #stale { color: #f77; }
  .images { display: flex; flex-wrap: wrap; gap: 16px; align-items: flex-start; }
  img { max-width: min(100%, 760px); }
  #pointer { color: #999; min-height: 1.4em; }
</style>
</head>
<body>
<h1>Series <span id="series">-</span> <span id="state" class="state">waiting</span> <span id="stale"></span></h1>
<dl class="figures">
  <div><dt>Batches</dt><dd id="batches">0</dd></div>
  <div><dt>Events</dt><dd id="events">0</dd></div>
  <div><dt>Events per second</dt><dd id="rate">0</dd></div>
  <div><dt>Elapsed</dt><dd id="elapsed">0 s</dd></div>
  <div><dt>Exposure</dt><dd id="exposure">-</dd></div>
  <div><dt>File name</dt><dd id="filename">-</dd></div>
</dl>
<ul id="problems"></ul>
<div class="images">
  <div><img id="hits" src="hits.png" alt="Hit image: events per detector pixel"><div id="pointer"></div></div>
  <img id="time" src="time.png" alt="Events per millisecond since the series began">
</div>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const number = (n) => n.toLocaleString("en-US");
let status = null;

function show(s) {
  status = s;
  $("series").textContent = s.series_id > 0 ? s.series_id : "-";
  $("state").textContent = s.state;
  $("state").className = "state " + s.state.replace(" ", "-");
  $("batches").textContent = number(s.batches);
  $("events").textContent = number(s.events);
  $("rate").textContent = number(s.events_per_second);
  $("elapsed").textContent = s.elapsed_seconds.toFixed(1) + " s";
  $("exposure").textContent = s.series_id > 0 ? number(s.exposure_ms) + " ms" : "-";
  $("filename").textContent = s.filename || "-";
  const lines = s.problems.slice();
  if (s.problem_count > s.problems.length) lines.push("... " + (s.problem_count - s.problems.length) + " more");
  lines.push(...s.stray_problems);
  $("problems").replaceChildren(...lines.map((t) => { const li = document.createElement("li"); li.textContent = t; return li; }));
}

async function poll() {
  try {
    const r = await fetch("status.json", { cache: "no-store" });
    if (!r.ok) throw new Error("status " + r.status);
    show(await r.json());
    $("stale").textContent = "";
  } catch (e) {
    $("stale").textContent = "(receiver not answering)";
  }
}

// A picture is swapped in once it has loaded, so that the page never shows half of one.
let look = 0;
function refresh(id, path) {
  const next = new Image();
  next.onload = () => { $(id).src = next.src; };
  next.src = path + "?look=" + look;
}

$("hits").addEventListener("mousemove", (e) => {
  const p = status && status.hit_plot;
  const img = $("hits");
  if (!p) return;
  const x = (e.offsetX * img.naturalWidth / img.clientWidth - p.left) / p.width * p.x_range;
  const y = (p.top + p.height - e.offsetY * img.naturalHeight / img.clientHeight) / p.height * p.y_range;
  $("pointer").textContent = x >= 0 && y >= 0 && x < p.x_range && y < p.y_range
      ? "x " + Math.floor(x) + ", y " + Math.floor(y) : "";
});

poll();
setInterval(poll, 500);
setInterval(() => { ++look; refresh("hits", "hits.png"); refresh("time", "time.png"); }, 500);
</script>
</body>
</html>
)html";
}

}  // namespace liveview
