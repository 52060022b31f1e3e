#!/usr/bin/env python3
"""Soak: the built service on the simulated detector, morv-receive as its receiver on loopback,
many series in a row while the control interface is under load.

Every series gets a random exposure time (50 ms to 3 s) and, now and then, an early stop at a
random moment. The detector's event rate is drawn anew for every batch of series (the service is
started again for each batch, since the simulator reads its rate from the ini file). Meanwhile
eight clients send GET /v1/state, GETs and PUTs of both configuration endpoints and invalid
requests, and a ninth opens idle connections and drops them.

Asserts: the service never dies; every reply comes within its bound; the service's open
descriptors and threads return to their numbers from before the load; every series is framed exactly
once at the receiver, without problems; the events received equal the simulator's count of the
measurement, for every series. Prints a summary; exits non-zero on any failure.

  tests/soak/soak.py --build build-soak --series 500
"""

import argparse
import http.client
import json
import os
import queue
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "support"))
from control import free_port, proc_status, receiver_command, service_command, simulator_ini, wait_until  # noqa: E402

# Reply bounds, seconds. Start waits for the device and the series-start send, stop for the
# series' clean-up; everything else never waits on a series.
BOUND_REQUEST = 5.0
BOUND_START_STOP = 15.0


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Stats:
    """What every client records; one lock for all of it."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = 0
        self.by_kind = {}
        self.worst = {}  # kind -> seconds
        self.failures = []

    def record(self, kind, seconds, problem=None):
        with self.lock:
            self.requests += 1
            self.by_kind[kind] = self.by_kind.get(kind, 0) + 1
            self.worst[kind] = max(self.worst.get(kind, 0.0), seconds)
            if problem:
                self.failures.append(f"{kind}: {problem}")

    def fail(self, problem):
        with self.lock:
            self.failures.append(problem)


class Client:
    """One keep-alive HTTP/1.1 connection, opened again after the server closes it."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def request(self, method, path, body=None, timeout=BOUND_REQUEST):
        for attempt in range(2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
            self.conn.timeout = timeout
            if self.conn.sock is not None:
                self.conn.sock.settimeout(timeout)
            try:
                self.conn.request(method, path, body=body)
                r = self.conn.getresponse()
                data = r.read()
                if r.getheader("Connection", "").lower() == "close":
                    self.close()
                return r.status, r.getheader("Content-Type", ""), data
            except (ConnectionResetError, BrokenPipeError, http.client.RemoteDisconnected,
                    http.client.CannotSendRequest) as e:
                # A keep-alive connection the server had closed: one more try on a fresh one.
                self.close()
                if attempt == 1:
                    raise e
        raise AssertionError("unreachable")

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def timed(stats, kind, fn, bound):
    t0 = time.monotonic()
    try:
        result = fn()
    except Exception as e:  # a time-out or a broken connection is a finding, not a crash of the soak
        elapsed = time.monotonic() - t0
        stats.record(kind, elapsed, f"{type(e).__name__}: {e} after {elapsed:.3f} s")
        return None
    elapsed = time.monotonic() - t0
    stats.record(kind, elapsed, f"reply after {elapsed:.3f} s, bound {bound} s" if elapsed > bound else None)
    return result


def is_json_error(content_type, body):
    if not content_type.startswith("application/json"):
        return False
    try:
        doc = json.loads(body)
    except ValueError:
        return False
    return isinstance(doc, dict) and isinstance(doc.get("error"), str) and doc["error"] != ""


def raw_exchange(port, payload, timeout=BOUND_REQUEST):
    """Sends bytes, reads until the server closes or a reply's body is complete: the status."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(payload)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    m = re.match(rb"HTTP/1\.[01] (\d{3}) ", data)
    if not m:
        raise AssertionError(f"not an HTTP reply: {data[:80]!r}")
    return int(m.group(1)), data


# Invalid requests: (name, method, path, body, statuses the interface may answer).
INVALID = [
    ("exposure not a number", "PUT", "/v1/config/exposure-time", '{"value": "fast"}', {409}),
    ("exposure too large", "PUT", "/v1/config/exposure-time", '{"value": 1e30}', {409}),
    ("filename not a string", "PUT", "/v1/config/filename", '{"value": 7}', {409}),
    ("empty body", "PUT", "/v1/config/exposure-time", "", {500}),
    ("broken json", "PUT", "/v1/config/filename", '{"value": "a', {500}),
    ("config wrong method", "DELETE", "/v1/config/filename", None, {405}),
    ("unknown path", "GET", "/v2/nothing", None, {404}),
    ("start wrong method", "GET", "/v1/start", None, {404, 405}),
    ("state wrong method", "POST", "/v1/state", None, {404, 405}),
]


def client_loop(port, seed, stats, stop):
    rng = random.Random(seed)
    c = Client(port)
    while not stop.is_set():
        kind = rng.choices(["state", "get-config", "put-config", "invalid", "raw"], [40, 15, 20, 20, 5])[0]
        if kind == "state":
            r = timed(stats, "GET /v1/state", lambda: c.request("GET", "/v1/state"), BOUND_REQUEST)
            if r and (r[0] != 200 or '"state"' not in r[2].decode(errors="replace")):
                stats.fail(f"GET /v1/state: {r[0]} {r[2][:120]!r}")
        elif kind == "get-config":
            path = rng.choice(["/v1/config/exposure-time", "/v1/config/filename"])
            r = timed(stats, "GET config", lambda: c.request("GET", path), BOUND_REQUEST)
            if r and (r[0] != 200 or "value" not in json.loads(r[2])):
                stats.fail(f"GET {path}: {r[0]} {r[2][:120]!r}")
        elif kind == "put-config":
            # Valid values only, within the soak's own range, so every series stays in bounds.
            if rng.random() < 0.5:
                path, body = "/v1/config/exposure-time", json.dumps({"value": rng.randint(50, 3000)})
            else:
                path, body = "/v1/config/filename", json.dumps({"value": f"/data/client-{seed}-{rng.randint(0, 99)}.h5"})
            r = timed(stats, "PUT config", lambda: c.request("PUT", path, body), BOUND_REQUEST)
            # A PUT while a series runs is refused with 500 "cannot configure while acquiring".
            if r and not (r[0] == 200 or (r[0] == 500 and is_json_error(r[1], r[2]))):
                stats.fail(f"PUT {path}: {r[0]} {r[2][:120]!r}")
        elif kind == "invalid":
            name, method, path, body, statuses = rng.choice(INVALID)
            r = timed(stats, "invalid", lambda: c.request(method, path, body), BOUND_REQUEST)
            if r is None:
                continue
            busy = method == "PUT" and r[0] == 500 and b"cannot configure while acquiring" in r[2]
            if r[0] not in statuses and not busy:
                stats.fail(f"{name}: status {r[0]}, expected one of {sorted(statuses)}: {r[2][:120]!r}")
            elif r[1].startswith("application/json") and not is_json_error(r[1], r[2]):
                stats.fail(f"{name}: error body is not {{\"error\": ...}}: {r[2][:120]!r}")
        else:
            payload = rng.choice([b"GARBAGE\r\n\r\n", b"GET /v1/state HTTP/1.1\r\nContent-Length: x\r\n\r\n",
                                  b"GET /v1/state HTTP/9.9\r\nHost: a\r\n\r\n",
                                  b"PUT /v1/config/filename HTTP/1.1\r\nHost: a\r\nContent-Length: 2000000\r\n\r\n"])
            r = timed(stats, "malformed", lambda: raw_exchange(port, payload), BOUND_REQUEST)
            if r and not 400 <= r[0] < 500:
                stats.fail(f"malformed request {payload[:30]!r}: status {r[0]}")
    c.close()


def idle_loop(port, seed, stats, stop):
    """Opens up to four connections that send nothing (or half a request) and drops them."""
    rng = random.Random(seed)
    opened = []
    while not stop.is_set():
        if len(opened) < 4 and rng.random() < 0.6:
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=BOUND_REQUEST)
                if rng.random() < 0.3:
                    s.sendall(b"GET /v1/sta")
                opened.append(s)
                stats.record("idle connection", 0.0)
            except OSError as e:
                stats.record("idle connection", 0.0, f"cannot connect: {e}")
        elif opened:
            opened.pop(rng.randrange(len(opened))).close()
        stop.wait(rng.uniform(0.05, 1.0))
    for s in opened:
        s.close()


class Receiver:
    """morv-receive for the whole life of one service; its series summaries arrive on a queue."""

    def __init__(self, build, port, tmp):
        self.stderr = open(os.path.join(tmp, "receive.err"), "w+")
        self.proc = subprocess.Popen(receiver_command(build, port, "-quiet"), stdout=subprocess.PIPE,
                                     stderr=self.stderr, text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def summary(self, timeout):
        return self.lines.get(timeout=timeout)

    def finish(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            rc = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.reader.join(timeout=5)
        self.stderr.seek(0)
        # Where it listens and when it has connected are news, not problems.
        news = ("receiving from", ": connected to tcp://")
        problems = [l.strip() for l in self.stderr if not any(n in l for n in news)]
        self.stderr.close()
        return rc, problems


def read_report(path, measurement, timeout=5.0):
    def find():
        if not os.path.exists(path):
            return None
        with open(path) as f:
            for line in f:
                rec = json.loads(line)
                if rec["measurement"] == measurement:
                    return rec
        return None

    found = [None]
    wait_until(lambda: found.__setitem__(0, find()) or found[0] is not None, timeout)
    return found[0]


def run_batch(args, rng, batch_no, series_count, stats, totals):
    rate = rng.choice(args.rates)
    failures = []
    with tempfile.TemporaryDirectory(prefix="morv-soak-") as tmp:
        ini, report = simulator_ini(tmp, f"seed = {rng.randrange(1 << 32)}\nevent_rate = {rate}\n"
                                    "statistics_divider_interval_ms = 1000\n")
        control, data = free_port(), free_port()
        log = open(os.path.join(tmp, "service.log"), "w+")
        service = subprocess.Popen(service_command(args.build, ini, control, data), stdout=subprocess.DEVNULL,
                                   stderr=log)
        receiver = None
        stop = threading.Event()
        threads = []
        try:
            driver = Client(control)
            if not wait_until(lambda: service.poll() is None and _up(control), 20):
                raise AssertionError("service did not come up")
            receiver = Receiver(args.build, data, tmp)
            if not wait_until(lambda: '"connected_clients":1' in driver.request("GET", "/v1/state")[2].decode(), 20):
                raise AssertionError("receiver did not connect")
            driver.close()
            time.sleep(0.2)
            base_threads, base_fds = proc_status(service.pid, "Threads"), open_fds(service.pid)
            threads = start_load(control, rng, args.clients, stats, stop)

            ids = {"series": 0, "measurement": 0}
            for n in range(1, series_count + 1):
                if service.poll() is not None:
                    raise AssertionError(f"service ended with status {service.returncode}")
                failures += run_series(driver, receiver, report, n, rng, stats, totals, ids)
                if failures and args.stop_on_failure:
                    break

            stop.set()
            for t in threads:
                t.join(timeout=BOUND_REQUEST * 3)
            driver.close()
            # Connections closed by the clients end their server side within a moment, and the I/O
            # threads the control interface started while handlers blocked leave again.
            max_threads = base_threads
            if not wait_until(lambda: proc_status(service.pid, "Threads") <= max_threads
                              and open_fds(service.pid) == base_fds, 15, step=0.1):
                failures.append(f"batch {batch_no}: threads {proc_status(service.pid, 'Threads')} "
                                f"(before {base_threads}), open descriptors "
                                f"{open_fds(service.pid)} (before {base_fds}) after the load")
            totals["threads"] = f"{base_threads} before the load, {proc_status(service.pid, 'Threads')} after"
            totals["peak_rss_kib"] = max(totals["peak_rss_kib"], proc_status(service.pid, "VmHWM"))
            if service.poll() is not None:
                failures.append(f"batch {batch_no}: service ended with status {service.returncode}")
        except Exception as e:
            failures.append(f"batch {batch_no} (rate {rate}): {type(e).__name__}: {e}")
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=BOUND_REQUEST * 3)
            if receiver is not None:
                rc, problems = receiver.finish()
                if problems:
                    failures.append(f"batch {batch_no}: morv-receive reported: " + "; ".join(problems[:5]))
            crashed = service.poll() is not None
            if not crashed:
                service.kill()
            service.wait()
            if failures:
                log.seek(0)
                tail = log.readlines()[-15:]
                failures.append(f"batch {batch_no}: service log ends with:\n    " + "    ".join(tail))
            log.close()
    return failures


def start_load(port, rng, clients, stats, stop):
    threads = [threading.Thread(target=client_loop, args=(port, rng.random(), stats, stop)) for _ in range(clients)]
    threads.append(threading.Thread(target=idle_loop, args=(port, rng.random(), stats, stop)))
    for t in threads:
        t.start()
    return threads


def _up(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


# A whole series: `complete`, or `stopped` where a stop ended it before its exposure did.
SUMMARY = re.compile(r"series (\d+) (complete|stopped): (.*)")


def run_series(driver, receiver, report, n, rng, stats, totals, ids):
    """One series: configure, start, maybe stop early, then check framing and counts. `ids` carries
    the last series number the receiver framed and the measurements the device has made."""
    failures = []
    exposure_ms = rng.randint(50, 3000)
    for path, body in (("/v1/config/exposure-time", {"value": exposure_ms}),
                       ("/v1/config/filename", {"value": f"/data/soak-{n}.h5"})):
        r = timed(stats, "PUT config", lambda: driver.request("PUT", path, json.dumps(body)), BOUND_REQUEST)
        if r is None or r[0] != 200:
            return [f"series {n}: PUT {path}: {r and (r[0], r[2][:120])}"]
    r = timed(stats, "POST /v1/start", lambda: driver.request("POST", "/v1/start", timeout=BOUND_START_STOP),
              BOUND_START_STOP)
    if r is None or r[0] != 200:
        # A failed start may use a series number: the next one is not known any more.
        ids["series"] = None
        return [f"series {n}: start: {r and (r[0], r[2][:200])}"]
    totals["series"] += 1
    ids["measurement"] += 1
    started = time.monotonic()
    # A client may have changed the exposure time just before the start: the longest is 3 s.
    stopped = rng.random() < 0.3
    if stopped:
        time.sleep(rng.uniform(0, 1.2 * exposure_ms / 1000))
        r = timed(stats, "POST /v1/stop", lambda: driver.request("POST", "/v1/stop", timeout=BOUND_START_STOP),
                  BOUND_START_STOP)
        if r is None or r[0] != 200:
            failures.append(f"series {n}: stop: {r and (r[0], r[2][:200])}")
        totals["stops"] += 1
    try:
        line = receiver.summary(timeout=3.0 + 60.0)
    except queue.Empty:
        return failures + [f"series {n}: no series summary from the receiver within 63 s"]
    m = SUMMARY.match(line)
    if not m:
        return failures + [f"series {n}: unexpected receiver line {line!r}"]
    if m.group(2) == "stopped" and not stopped:
        failures.append(f"series {n}: stopped, though nobody stopped it: {line}")
    fields = dict(re.findall(r"(\w+)=(\S+)", m.group(3)))
    framed = int(m.group(1))
    if ids["series"] is not None and framed != ids["series"] + 1:
        failures.append(f"series {n}: the receiver framed series {framed} after {ids['series']} (one twice or missing)")
    ids["series"] = framed
    if fields.get("problems") != "0":
        failures.append(f"series {n}: receiver found problems: {line}")
    # The series is over once it is framed; the state must be READY again (not ERROR).
    if not wait_until(lambda: '"state":"READY"' in driver.request("GET", "/v1/state")[2].decode(), 10):
        failures.append(f"series {n}: state {driver.request('GET', '/v1/state')[2]!r} after the series")
    rec = read_report(report, ids["measurement"])
    if rec is None:
        return failures + [f"series {n}: no simulator report for measurement {ids['measurement']}"]
    events = int(fields.get("events", -1))
    totals["events"] += events
    totals["seconds"] += time.monotonic() - started
    if events != rec["events"]:
        failures.append(f"series {n}: received {events} events, the simulator made {rec['events']} "
                        f"(interrupted={rec['interrupted']}, words dropped {rec['words_dropped']})")
    if int(fields.get("exposure_ns", -1)) != rec["exposure_ms"] * 1_000_000:
        failures.append(f"series {n}: series-start exposure {fields.get('exposure_ns')} ns, "
                        f"device measured with {rec['exposure_ms']} ms")
    return failures


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build-soak")
    p.add_argument("--series", type=int, default=500)
    p.add_argument("--batch", type=int, default=50, help="series per service start (one event rate each)")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--clients", type=int, default=8)
    p.add_argument("--rates", type=int, nargs="+",
                   default=[1_000, 10_000, 100_000, 500_000, 1_000_000, 2_000_000],
                   help="event rates to draw from, events/s")
    p.add_argument("--stop-on-failure", action="store_true")
    args = p.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 31)
    rng = random.Random(seed)
    print(f"soak: {args.series} series, seed {seed} (--seed {seed} repeats the choices)", flush=True)

    stats = Stats()
    totals = {"series": 0, "stops": 0, "events": 0, "seconds": 0.0, "peak_rss_kib": 0, "threads": "-"}
    failures = []
    t0 = time.monotonic()
    batch_no, left = 0, args.series
    while left > 0:
        batch_no += 1
        count = min(args.batch, left)
        failures += run_batch(args, rng, batch_no, count, stats, totals)
        left -= count
        print(f"  batch {batch_no}: {args.series - left}/{args.series} series, {totals['events']:,} events, "
              f"{stats.requests:,} requests, {len(failures) + len(stats.failures)} failures "
              f"({time.monotonic() - t0:.0f} s)", flush=True)
        if (failures or stats.failures) and args.stop_on_failure:
            break

    wall = time.monotonic() - t0
    worst = max(stats.worst.items(), key=lambda kv: kv[1]) if stats.worst else ("-", 0.0)
    print(f"series:        {totals['series']} framed and counted ({totals['stops']} stopped early)")
    print(f"requests:      {stats.requests:,} ({', '.join(f'{k} {v:,}' for k, v in sorted(stats.by_kind.items()))})")
    print(f"events:        {totals['events']:,}")
    print(f"worst reply:   {worst[1] * 1000:.0f} ms ({worst[0]}); "
          + ", ".join(f"{k} {v * 1000:.0f} ms" for k, v in sorted(stats.worst.items())))
    print(f"peak RSS:      {totals['peak_rss_kib'] / 1024:.0f} MiB (service)")
    print(f"threads:       {totals['threads']} (last batch)")
    print(f"wall time:     {wall:.0f} s")
    all_failures = failures + stats.failures
    if all_failures:
        print(f"FAILED: {len(all_failures)} problem(s); the first 20:")
        for f in all_failures[:20]:
            print("  " + f)
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
