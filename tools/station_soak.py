#!/usr/bin/python3
"""A shift at one station: kelmo_flash station --watch --serve --log --csv, with two pages
reading its event stream, scanners plugged into eight sockets and pulled again and again (a new
emulated scanner each time, some with faults drawn from a seed), and the operator's keys and the
console's controls used at random. At 10, 50 and 100 % of the attempts the line is let run dry
and the station's descriptors, threads and resident memory are measured: they must not grow with
the attempts. At the end every attempt must be in both record files exactly once, both files must
parse with standard readers, and every scanner whose upgrade passed must hold the file.

usage: station_soak.py [ATTEMPTS] [SEED]"""
import csv
import hashlib
import json
import os
import random
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("KELMO_BIN", os.path.join(ROOT, "build", "bin"))
USB_ID = "1a86:7523"
SOCKETS = 8
PULLED_FOR = 1.3  # longer than the station's look for scanners that came or went (0.5 s)
# What a shift may add to the station's memory: the records it keeps for its page and its
# counters (well under a kilobyte an attempt), and the allocator's slack.
RSS_GROWTH_KB = 8 * 1024

# Scanners as they come to a line: most good, some that a retry gets past, some that fail.
FAULTS = [
    ([], 70),
    (["--fault", "refuse:block=2,count=2"], 8),            # passes with resends
    (["--fault", "checksum:p=0.05", "--seed", "{seed}"], 6),
    (["--fault", "refuse:block=1,count=0"], 5),           # refuses a block every time: fails, retried, fails
    (["--fault", "drop:p=0.3", "--seed", "{seed}"], 5),    # loses replies: slow, may fail
    # (No hang-up: the emulator would end and free its pseudo-terminal while the link to it
    # still stands, and the next scanner could be given the same one.)
    (["--product", "01020304"], 6),                        # another product: fails at once
]


class Failed(Exception):
    pass


def first_line(proc, what, seconds=60):
    """The first line a child prints, waited for with a bound; what it said when it never came."""
    ready, _, _ = select.select([proc.stdout], [], [], seconds)
    line = proc.stdout.readline() if ready else ""
    if not line.strip():
        raise Failed("%s printed no line within %d s" % (what, seconds))
    return line.strip()


class Scanner:
    """One emulated scanner, plugged into a socket by linking its port there."""

    def __init__(self, work, serial, args):
        self.flash = os.path.join(work, "flash-%d.bin" % serial)
        # It serves until pulled: a pseudo-terminal freed earlier could be handed to the next
        # scanner while its old link still stands, and one scanner would show in two sockets.
        self.proc = subprocess.Popen([os.path.join(BIN, "kelmo_scanner_emu"), "--flash-file", self.flash, *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.pty = first_line(self.proc, "an emulator")

    def pull(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()

    def holds(self, image):
        try:
            with open(self.flash, "rb") as f:
                return f.read(len(image)) == image
        except OSError:
            return False


class Page(threading.Thread):
    """A page of the console: its event stream read as it comes, reconnected when dropped."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.events, self.stop = port, 0, False

    def run(self):
        while not self.stop:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                    s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.port)
                    while not self.stop:
                        try:
                            data = s.recv(65536)
                        except socket.timeout:
                            continue
                        if not data:
                            break
                        self.events += data.count(b"\ndata: ") + data.startswith(b"data: ")
            except OSError:
                time.sleep(0.5)


class Station:
    def __init__(self, work, job, log, records_csv):
        self.described = []
        self.links = []
        for n in range(1, SOCKETS + 1):
            link = os.path.join(work, "socket-A%d" % n)
            self.links.append(link)
            self.described.append("%s,%s,KS%04d,1-1.%d" % (link, USB_ID, n, n))
        env = dict(os.environ, KELMO_ISP_SYSTEM_PORTS="0", KELMO_ISP_USB_PORTS=";".join(self.described))
        self.err = open(os.path.join(work, "station.err"), "w")
        self.proc = subprocess.Popen([os.path.join(BIN, "kelmo_flash"), "station", "--job", job, "--no-wait", "--stall", "20",
                                      "--serve", "127.0.0.1:0", "--log", log, "--csv", records_csv],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True, env=env)
        # Its screen, one line an event when not on a terminal: read, so that it never blocks.
        self.said = []
        self.url = None
        self.addressed = threading.Event()
        threading.Thread(target=self._drain, daemon=True).start()
        if not self.addressed.wait(60):
            raise Failed("the station printed no console address within 60 s: " + "".join(self.said))
        self.port = int(self.url.rsplit(":", 1)[1].strip("/"))

    def _drain(self):
        for line in self.proc.stdout:
            if line.startswith("console: ") and self.url is None:
                self.url = line.split()[1]
                self.addressed.set()
            self.said = (self.said + [line])[-20:]

    def state(self):
        with urllib.request.urlopen(self.url + "api/state", timeout=10) as reply:
            return json.load(reply)

    def post(self, path):
        request = urllib.request.Request(self.url + path.lstrip("/"), data=b"", method="POST")
        try:
            with urllib.request.urlopen(request, timeout=10) as reply:
                return reply.status
        except urllib.error.HTTPError as e:
            return e.code

    def key(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def figures(self):
        pid = self.proc.pid
        status = open("/proc/%d/status" % pid).read()
        field = lambda name: int(next(l for l in status.splitlines() if l.startswith(name + ":")).split()[1])
        return {"descriptors": len(os.listdir("/proc/%d/fd" % pid)), "threads": field("Threads"), "rss_kb": field("VmRSS")}


class Records:
    """The station's --log as it grows: read on from where the last look ended."""

    def __init__(self, path):
        self.path, self.offset, self.pending = path, 0, ""
        self.by_label = {}

    def update(self):
        try:
            with open(self.path) as f:
                f.seek(self.offset)
                text = f.read()
                self.offset = f.tell()
        except FileNotFoundError:
            return
        text = self.pending + text
        lines = text.split("\n")
        self.pending = lines.pop()
        for line in lines:
            if line.strip():
                record = json.loads(line)
                self.by_label.setdefault(record["label"], []).append(record)

    def count(self, label):
        return len(self.by_label.get(label, []))

    def total(self):
        return sum(len(v) for v in self.by_label.values())


def press(station, rng, controls, verb, slot):
    """Stop or Retry on one socket, from the page or by the operator's key, as chance has it."""
    if rng.random() < 0.5:
        station.post("/api/slots/%s/%s" % (slot["id"], verb))
        controls["console " + verb] += 1
    else:
        station.key(verb[0] + " " + slot["label"])
        controls["key " + verb] += 1


def soak(work, attempts, seed):
    rng = random.Random(seed)
    image = os.urandom(6000)
    image = image[:0x1100] + b"\xff\xff\xff\xff" + image[0x1104:]
    with open(os.path.join(work, "k7.krn"), "wb") as f:
        f.write(image)
    job = os.path.join(work, "job.json")
    with open(job, "w") as f:
        json.dump({"release": "K7 software 2.31", "file": "k7.krn", "sha256": hashlib.sha256(image).hexdigest(),
                   "station": "Line 3 / bench 2", "operator": "Ana", "match": "usb:" + USB_ID, "retries": 1,
                   "slots": {"1-1.%d" % n: "A%d" % n for n in range(1, SOCKETS + 1)}}, f)
    log, records_csv = os.path.join(work, "shift.jsonl"), os.path.join(work, "shift.csv")
    station = Station(work, job, log, records_csv)
    records = Records(log)
    pages = [Page(station.port), Page(station.port)]
    for page in pages:
        page.start()

    labels = ["A%d" % n for n in range(1, SOCKETS + 1)]
    plugged = {}       # label -> (scanner, records before it, when its end was first seen)
    pull_until = {label: 0.0 for label in labels}
    passed_scanners = []
    serial = 0
    figures = []
    checkpoints = [max(1, attempts // 10), max(1, attempts // 2), attempts]
    draining = False
    deadline = time.monotonic() + 60 + attempts * 3
    controls = {"console stop": 0, "console retry": 0, "key stop": 0, "key retry": 0, "retry failed": 0}
    total = 0
    while True:
        if time.monotonic() > deadline:
            raise Failed("the shift did not end in time; the station last said:\n" + "".join(station.said))
        if station.proc.poll() is not None:
            raise Failed("the station ended by itself (exit %d)" % station.proc.returncode)
        state = station.state()
        by_label = {slot["label"]: slot for slot in state["slots"]}
        records.update()
        total = records.total()
        now = time.monotonic()
        for label in labels:
            slot = by_label[label]
            if label in plugged:
                scanner, before, seen_end = plugged[label]
                ended = slot["state"] in ("passed", "failed", "stopped") and records.count(label) > before
                if ended and seen_end is None:
                    plugged[label] = (scanner, before, (now, records.count(label)))
                elif ended and now - seen_end[0] > 0.6 and records.count(label) == seen_end[1]:
                    # Its end, twice the console's publishing interval later: no retry is coming.
                    if not draining and rng.random() < 0.04:
                        # The operator starts it again: a new attempt on the scanner still there.
                        press(station, rng, controls, "retry", slot)
                        plugged[label] = (scanner, records.count(label), None)
                        continue
                    os.unlink(station.links[labels.index(label)])
                    scanner.pull()
                    if any(r["outcome"] == "success" for r in records.by_label[label][before:]):
                        passed_scanners.append((label, scanner))
                    del plugged[label]
                    pull_until[label] = now + PULLED_FOR
                elif not ended:
                    if slot["state"] == "writing" and rng.random() < 0.01:
                        press(station, rng, controls, "stop", slot)
                    plugged[label] = (scanner, before, None)
            elif not draining and now >= pull_until[label] and total + len(plugged) < attempts:
                serial += 1
                args = rng.choices([f for f, _ in FAULTS], weights=[w for _, w in FAULTS])[0]
                scanner = Scanner(work, serial, [a.replace("{seed}", str(seed * 1000 + serial)) for a in args])
                os.symlink(scanner.pty, station.links[labels.index(label)])
                plugged[label] = (scanner, records.count(label), None)
        if checkpoints and total >= checkpoints[0]:
            draining = True
        if draining and not plugged and state["counts"]["running"] == 0:
            time.sleep(1.5)  # the last children reaped, their pipes and threads gone
            f = station.figures()
            f["attempts"] = total
            figures.append(f)
            print("station_soak: at %5d attempts: %3d descriptors, %2d threads, %6d kB resident, %d events read by the pages"
                  % (total, f["descriptors"], f["threads"], f["rss_kb"], sum(p.events for p in pages)), flush=True)
            checkpoints.pop(0)
            draining = False
            if not checkpoints:
                break
            # With every scanner pulled, the operator starts the failed ones again (by key or from
            # the page): each fails at once for want of its scanner, and is recorded.
            if rng.random() < 0.5:
                station.key("R")
            else:
                station.post("/api/retry-failed")
            controls["retry failed"] += 1
            wait_until = time.monotonic() + 60
            quiet = 0
            while quiet < 3 and time.monotonic() < wait_until:
                time.sleep(0.3)
                quiet = quiet + 1 if station.state()["counts"]["running"] == 0 else 0
        time.sleep(0.1)

    final_state = station.state()
    station.proc.stdin.close()
    station.proc.send_signal(signal.SIGTERM)
    exit_status = station.proc.wait(60)
    for page in pages:
        page.stop = True

    problems = []
    if exit_status != 130:
        problems.append("the station ended with %d after SIGTERM, not 130" % exit_status)
    base = figures[0]
    for f in figures[1:]:
        if f["descriptors"] != base["descriptors"]:
            problems.append("descriptors grew: %d at %d attempts, %d at %d" % (base["descriptors"], base["attempts"], f["descriptors"], f["attempts"]))
        if f["threads"] != base["threads"]:
            problems.append("threads grew: %d at %d attempts, %d at %d" % (base["threads"], base["attempts"], f["threads"], f["attempts"]))
        if f["rss_kb"] > base["rss_kb"] + RSS_GROWTH_KB:
            problems.append("resident memory grew by %d kB between %d and %d attempts (bound %d kB)"
                            % (f["rss_kb"] - base["rss_kb"], base["attempts"], f["attempts"], RSS_GROWTH_KB))

    with open(log) as f:
        json_records = [json.loads(line) for line in f if line.strip()]
    with open(records_csv, newline="") as f:
        rows = list(csv.reader(f))
    header, csv_records = rows[0], [dict(zip(rows[0], r)) for r in rows[1:]]
    if any(len(r) != len(header) for r in rows):
        problems.append("a CSV row with another number of fields")
    expected = final_state["counts"]["attempts"]
    keys = [(r["label"], r["started"], str(r["attempt"])) for r in json_records]
    if len(json_records) != expected or len(csv_records) != expected:
        problems.append("%d attempts, %d JSON records, %d CSV records" % (expected, len(json_records), len(csv_records)))
    twice = [k for k in set(keys) if keys.count(k) > 1]
    if twice:
        problems.append("attempts recorded twice: " + "; ".join(
            json.dumps([r for r in json_records if (r["label"], r["started"], str(r["attempt"])) == k]) for k in twice[:3]))
    if keys != [(r["label"], r["started"], r["attempt"]) for r in csv_records]:
        problems.append("the CSV records are not the JSON ones")
    wrong = [label for label, scanner in passed_scanners if not scanner.holds(image)]
    if wrong:
        problems.append("%d scanners passed without holding the file (sockets %s)" % (len(wrong), ", ".join(wrong)))
    outcomes = {}
    for r in json_records:
        outcomes[r["outcome"]] = outcomes.get(r["outcome"], 0) + 1
    print("station_soak: %d attempts (%s); %d scanners passed, each holding the file; controls used: %s"
          % (len(json_records), ", ".join("%s %d" % kv for kv in sorted(outcomes.items())), len(passed_scanners),
             ", ".join("%s %d" % kv for kv in controls.items())))
    return problems


def main():
    attempts = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    work = tempfile.mkdtemp()
    started = time.monotonic()
    try:
        problems = soak(work, attempts, seed)
    except Failed as e:
        problems = [str(e)]
    finally:
        # Whatever a failure left running: the station (and so its upgrades) and the scanners.
        subprocess.run(["pkill", "-f", "station --job " + work], check=False)
        subprocess.run(["pkill", "-f", "kelmo_scanner_emu --flash-file " + work], check=False)
        subprocess.run(["rm", "-rf", work], check=False)
    for p in problems:
        print("station_soak: FAIL " + p)
    print("station_soak: %d attempts in %.0f s, seed %d" % (attempts, time.monotonic() - started, seed))
    print("station_soak: %d passed, %d failed" % (1 if not problems else 0, 1 if problems else 0))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
