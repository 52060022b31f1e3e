#!/usr/bin/python3
"""The live view in a real browser: the service on the simulated detector runs a series with its
events on a spot, morv-receive serves the live view (-live-port), and headless Chromium, driven
over its DevTools pipe, loads the page while the series runs. The page's hit image must show the
spot where the simulator puts it (a pixel check against the plot's place in /status.json), and
the page's figures must advance between two looks. The first look, after the series ran a while
with nobody looking, shows its events already; at 1280 x 900 the hit image, the t spectrum and the
time plot are all in view, nearly at their own size, and the progress bar counts against the
exposure. With --screenshot the page is also saved as a
PNG (docs/live-view.png is made so). Without Debian's chromium the test is skipped (status 77).

  tests/e2e/receive/live_view_e2e.py --build build [--screenshot docs/live-view.png]
"""

import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from control import (await_state, check, free_port, http, receiver_command, service_command,  # noqa: E402
                     simulator_ini)

SPOT_X, SPOT_Y, SIGMA = 4000, 12000, 300
SKIP = 77


class DevTools:
    """Chromium's DevTools protocol over --remote-debugging-pipe: JSON messages, each ended by a
    NUL byte, written to the browser's descriptor 3 and read from its descriptor 4."""

    def __init__(self, chromium, url, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def descriptors():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                 "--remote-debugging-pipe", "--window-size=1280,900", "--hide-scrollbars",
                 "--disable-dev-shm-usage"]  # containers give /dev/shm too little room
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # the sandbox refuses to run as root
        self.process = subprocess.Popen([chromium] + flags + ["about:blank"], preexec_fn=descriptors, pass_fds=(3, 4),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.pending = b""
        self.next_id = 0
        target = self.call("Target.createTarget", {"url": url})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]

    def call(self, method, params=None, session=None, timeout=20):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while b"\0" not in self.pending:
                chunk = os.read(self.from_browser, 1 << 20)
                check(chunk, f"chromium closed its DevTools pipe during {method}")
                self.pending += chunk
            raw, self.pending = self.pending.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == self.next_id:
                check("error" not in reply, f"{method}: {reply.get('error')}")
                return reply["result"]
        raise AssertionError(f"no answer to {method}")

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True, "awaitPromise": True},
                           self.session)
        check("exceptionDetails" not in result, f"{expression[:60]}...: {result.get('exceptionDetails')}")
        return result["result"].get("value")

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except (AssertionError, OSError):
            pass
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        os.close(self.to_browser)
        os.close(self.from_browser)


def until(what, look, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        value = look()
        if value:
            return value
        check(time.monotonic() < deadline, f"never: {what}")
        time.sleep(0.1)


# The page's figures as it shows them, once it has loaded.
FIGURES = """document.getElementById("elapsed") && JSON.stringify(Object.fromEntries(
    ["series", "state", "batches", "events", "rate", "elapsed"].map((id) => [id, document.getElementById(id).textContent])))"""

# The colour of the page's hit image at detector pixels, through the plot's place in the image.
PIXELS = """(async () => {
  if (!location.href.startsWith("http")) return null;  // the page itself has not come yet
  const s = await (await fetch("status.json")).json();
  const img = document.getElementById("hits");
  const p = s.hit_plot;
  if (!p || !img || !img.complete || img.naturalWidth < p.left + p.width) return null;
  const c = document.createElement("canvas");
  c.width = img.naturalWidth;
  c.height = img.naturalHeight;
  const g = c.getContext("2d");
  g.drawImage(img, 0, 0);
  const at = ([x, y]) => Array.from(g.getImageData(Math.floor(p.left + x / p.x_range * p.width),
      Math.floor(p.top + p.height - (y + 0.5) / p.y_range * p.height), 1, 1).data.slice(0, 3));
  return POINTS.map(at);
})()"""


# Where the three pictures lie on the page and at what size they are shown, once all have loaded.
LAYOUT = """(() => {
  const imgs = ["hits", "spectrum", "time"].map((id) => document.getElementById(id));
  if (!imgs.every((i) => i && i.complete && i.naturalWidth > 0)) return null;
  return {view: [window.innerWidth, window.innerHeight], progress: document.getElementById("progress").value,
          images: imgs.map((i) => { const r = i.getBoundingClientRect();
              return {id: i.id, right: r.right, bottom: r.bottom, scale: r.width / i.naturalWidth}; })};
})()"""

# The first picture the page got: the hit image before any refresh, read where the spot lies.
FIRST_LOOK = """(async () => {
  const img = document.getElementById("hits");
  if (!img || !img.complete || img.naturalWidth === 0) return null;
  if (img.src.includes("look=")) return "refreshed";
  return "first";
})()"""


def numbers(figures):
    return {k: float(v.replace(",", "").rstrip(" s")) for k, v in figures.items() if k in ("batches", "events",
                                                                                            "elapsed")}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--screenshot", help="save the page as PNG here")
    args = p.parse_args()
    chromium = shutil.which("chromium")
    if not chromium:
        print("SKIP: Debian's chromium is not installed (scripts/install-deps installs it)")
        return SKIP
    with tempfile.TemporaryDirectory() as tmp:
        ini, _ = simulator_ini(tmp, f"seed = 3\nevent_rate = 200000\ndistribution = spot\nspot_x = {SPOT_X}\n"
                                    f"spot_y = {SPOT_Y}\nspot_sigma = {SIGMA}\n", report=False)
        control, data, live = free_port(), free_port(), free_port()
        service = subprocess.Popen(service_command(args.build, ini, control, data), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        receiver = browser = None
        try:
            await_state(control, '"state":"READY"')
            receiver = subprocess.Popen(receiver_command(args.build, data, "-series", "1", "-quiet",
                                                         "-live-port", str(live)),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            await_state(control, '"connected_clients":1')
            http(control, "PUT", "/v1/config/exposure-time", json.dumps({"value": 20000}))
            http(control, "PUT", "/v1/config/filename", json.dumps({"value": "/data/spot.h5"}))
            check(http(control, "POST", "/v1/start")[0] == 200, "start")
            until("the series runs at the receiver", lambda: '"state":"running"' in http(live, "GET", "/status.json")[1])

            # Nobody looks for a while: the first look must still show the events so far.
            until("a few batches", lambda: json.loads(http(live, "GET", "/status.json")[1])["batches"] >= 3)
            browser = DevTools(chromium, f"http://127.0.0.1:{live}/", os.path.join(tmp, "profile"))
            points0 = PIXELS.replace("POINTS", json.dumps([[SPOT_X, SPOT_Y]]))
            first_look = until("the first hit image", lambda: (
                lambda c, which: (which, c) if c and which else None)(browser.evaluate(points0), browser.evaluate(FIRST_LOOK)))
            if first_look[0] == "first":
                check(first_look[1][0] != [0, 0, 0], f"the first look shows no events at the spot: {first_look}")
            first = json.loads(until("the page shows events", lambda: (
                lambda f: f if f and json.loads(f)["events"] != "0" else None)(browser.evaluate(FIGURES))))
            check(first["state"] == "running" and first["series"] == "1", f"page during the series: {first}")

            # The spot's centre is bright (the top of the colour scale); eight widths away on every side
            # no event falls, also where a mirrored image would put the spot.
            points = [[SPOT_X, SPOT_Y]] + [[SPOT_X + dx, SPOT_Y + dy] for dx, dy in
                                           ((8 * SIGMA, 0), (-8 * SIGMA, 0), (0, 8 * SIGMA), (0, -8 * SIGMA))]
            points.append([SPOT_X, 16383 - SPOT_Y])
            script = PIXELS.replace("POINTS", json.dumps(points))
            colours = until("the page's hit image holds the spot", lambda: (
                lambda c: c if c and c[0][0] > 150 and c[0][1] > 150 else None)(browser.evaluate(script)))
            check(all(c == [0, 0, 0] for c in colours[1:]), f"away from the spot the plot is empty: {colours}")

            later = until("the figures advance", lambda: (lambda f: f if numbers(f)["batches"] > numbers(first)["batches"]
                                                          else None)(json.loads(browser.evaluate(FIGURES))))
            a, b = numbers(first), numbers(later)
            check(b["events"] > a["events"] and b["elapsed"] > a["elapsed"], f"two looks: {first} then {later}")

            layout = until("all three pictures loaded", lambda: browser.evaluate(LAYOUT))
            for image in layout["images"]:
                check(image["right"] <= layout["view"][0] and image["bottom"] <= layout["view"][1],
                      f"{image['id']} out of view in a 1280 x 900 window: {layout}")
                check(image["scale"] >= 0.85, f"{image['id']} shrunk to {image['scale']:.2f}: {layout}")
            check(0 < layout["progress"] <= 1, f"progress against the exposure: {layout}")

            if args.screenshot:
                shot = browser.call("Page.captureScreenshot", {"format": "png"}, browser.session)
                with open(args.screenshot, "wb") as f:
                    f.write(base64.b64decode(shot["data"]))
            check(http(control, "POST", "/v1/stop")[0] == 200, "stop")
            stdout, stderr = receiver.communicate(timeout=30)
        finally:
            if browser:
                browser.close()
            if receiver and receiver.poll() is None:
                receiver.kill()
                receiver.wait()
            service.kill()
            service.wait()
        check(receiver.returncode == 0, f"morv-receive exit status {receiver.returncode}: {stderr}")
        check("series 1 stopped:" in stdout, stdout)
    print(f"ok: the spot at ({SPOT_X}, {SPOT_Y}) in the page's hit image; figures {first} then {later}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
