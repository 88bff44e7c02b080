#!/usr/bin/python3
"""The plant against its own network, on a real Mosquitto with the README's ACL and a real
PostgreSQL: forged and malformed messages (retained ones too, and a collector started again after
them), a record the database refuses beside honest ones, a record under another station's name,
a client that takes the collector's old client id, a station publishing under another's root,
invented tiles, and the plant page's questions with bad values or the database stopped.

usage: hostile_test.py"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import threading

from engines import BIN, Broker, Collector, Failed, Postgres, Station, emulator, free_port, spawn, stop_all, wait_until, write_job

ROOT = "acme/plant1"
FAILURES = []
PASSWORDS = {"collector": "c-pass-1", "line-a": "a-pass-1", "line-b": "b-pass-1", "line-c": "c-pass-2", "line-d": "d-pass-1"}


def check(name, ok, detail=""):
    print("%s  %s%s" % ("ok  " if ok else "FAIL", name, "" if ok else ": " + detail), flush=True)
    if not ok:
        FAILURES.append(name)


def reference_broker(folder):
    """The README's reference setup: a user a station, the collector read-only, each station
    writing only under its own root."""
    os.makedirs(folder, exist_ok=True)
    pw = os.path.join(folder, "passwords")
    open(pw, "w").close()
    for user, password in PASSWORDS.items():
        subprocess.run(["mosquitto_passwd", "-b", pw, user, password], check=True, capture_output=True)
    acl = os.path.join(folder, "acl")
    with open(acl, "w") as f:
        f.write("user collector\ntopic read %s/#\ntopic write %s/+/ack\n\npattern write %s/%%u/#\npattern read %s/%%u/ack\n" % (ROOT, ROOT, ROOT, ROOT))
    os.chmod(pw, 0o600)
    os.chmod(acl, 0o600)
    port = free_port()
    broker = Broker(folder, port=port, extra=["listener %d 127.0.0.1" % port, "allow_anonymous false", "password_file " + pw,
                                              "acl_file " + acl])
    return broker.start()


def auth_file(folder, user):
    path = os.path.join(folder, user + ".auth")
    with open(path, "w") as f:
        f.write("%s\n%s\n" % (user, PASSWORDS[user]))
    os.chmod(path, 0o600)
    return path


def publish(broker, user, topic, payload, retain=False):
    args = ["mosquitto_pub", "-p", str(broker.port), "-u", user, "-P", PASSWORDS[user], "-t", topic, "-q", "1", "-s"]
    if retain:
        args.append("-r")
    out = subprocess.run(args, input=payload.encode() if isinstance(payload, str) else payload, capture_output=True)
    if out.returncode != 0:
        raise Failed("mosquitto_pub as %s on %s: %s" % (user, topic, out.stderr.decode(errors="replace")))


def record(station, station_id, **fields):
    r = {"record_id": str(uuid.uuid4()), "seq": 1, "station": station, "station_id": station_id, "started": "2026-12-17T08:00:00Z",
         "ended": "2026-12-17T08:00:09Z", "release": "K7 2.31", "serial": "KS1", "label": "A1", "outcome": "success", "exit": 0}
    r.update(fields)
    return r


def stored(pg, record_id):
    return pg.query("SELECT count(*) FROM attempts WHERE record_id = '%s'" % record_id).strip() == "1"


def honest(pg, broker, user, station_id, what, seconds=30, **fields):
    """An honest record on the station's own topic; True once the database holds it."""
    r = record(user, station_id, **fields)
    publish(broker, user, "%s/%s/record" % (ROOT, user), json.dumps(r))
    try:
        wait_until(what, lambda: stored(pg, r["record_id"]), seconds)
        return True
    except Failed:
        return False


def status_of(url, path):
    try:
        with urllib.request.urlopen(url + path, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def start_collector(broker, pg, work):
    args = [os.path.join(BIN, "kelmo_flash"), "collect", "--mqtt", broker.url(), "--topic", ROOT, "--db", pg.conninfo(),
            "--mqtt-auth", auth_file(work, "collector"), "--serve", "127.0.0.1:0"]
    c = Collector.__new__(Collector)
    c.proc = spawn(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    c.err = []
    threading.Thread(target=Station._read, args=(c.proc.stderr, c.err), daemon=True).start()
    line = wait_until("the plant page's address", lambda: next((l for l in list(c.err) if l.startswith("plant page: ")), None), 30)
    c.url = line.split()[2].rstrip("/")
    wait_until("the collector subscribed", lambda: "taking " + ROOT + "/#" in c.stderr(), 30)
    return c


def twins(work, broker):
    folder = os.path.join(work, "twins")
    os.makedirs(folder)
    job = write_job(folder, [emulator()], ["T1"], 4096, station="line-d")
    first = os.path.join(folder, "first.sqlite")
    once = Station(["--job", job, "--no-wait", "--journal", first])
    wait_until("the first run's journal", lambda: once.state().get("counts", {}).get("passed") == 1, 60)
    once.stop()
    copy = os.path.join(folder, "copy.sqlite")
    for suffix in ("", "-wal", "-shm"):  # the whole disk, as an image copies it
        if os.path.exists(first + suffix):
            shutil.copy(first + suffix, copy + suffix)
    feed = ["--mqtt", broker.url(), "--topic", ROOT + "/line-d", "--mqtt-auth", auth_file(work, "line-d")]

    def pair(prefix):
        jobs = []
        for n in ("p1", "p2"):
            os.makedirs(os.path.join(folder, n), exist_ok=True)
            jobs.append(write_job(os.path.join(folder, n), [emulator()], ["T1"], 4096, station="line-d"))
        a = Station(["--job", jobs[0], "--no-wait", "--journal", first] + feed)
        b = Station(["--job", jobs[1], "--no-wait", "--journal", copy] + feed, prefix=prefix)
        return a, b

    a, b = pair(())
    try:
        said = wait_until("a takeover said", lambda: next((s.feed() for s in (a, b) if "taken over" in s.feed()), None), 90)
        check("twins on one computer: a takeover is said", True, said)
        print("      " + said, flush=True)
    except Failed:
        check("twins on one computer: a takeover is said", False, a.feed() + " | " + b.feed())
    for s in (a, b):
        s.stop()
    if shutil.which("unshare") and os.geteuid() == 0:
        a, b = pair(("unshare", "-u", "sh", "-c", "hostname other-pc && exec \"$@\"", "sh"))
        wait_until("both connected", lambda: all("plant feed: connected" in s.feed() for s in (a, b)), 30)
        time.sleep(15)
        lines = [s.feed() for s in (a, b)]
        check("twins on two computers: both stay connected, no takeover",
              all(l.startswith("plant feed: connected") and "taken over" not in l for l in lines), str(lines))
        for s in (a, b):
            s.stop()


def skipped(c):
    return c.get("/api/stations")["collector"]["skipped"]


def main():
    with tempfile.TemporaryDirectory(prefix="kelmo_hostile_") as work:
        pg = None
        try:
            pg = Postgres().start()
            broker = reference_broker(os.path.join(work, "broker"))
            c = start_collector(broker, pg, work)
            check("honest records are stored", honest(pg, broker, "line-a", "id-a", "a first record") and
                  honest(pg, broker, "line-b", "id-b", "line-b's first record"), c.stderr()[-2000:])

            # Each of these once ended the collector, and retained, at every restart.
            deep = "[" * 250000 + "]" * 250000
            deep_small = "[" * 30000 + "]" * 30000  # within the size limit: the depth limit refuses it
            poison = [
                ("state", deep_small),
                ("state", json.dumps({"counts": {"passed": "many"}})),
                ("state", json.dumps({"counts": 5})),
                ("state", json.dumps({"counts": {"failed": None}})),
                ("state", deep),
                ("status", '{"status":"online","station":' + deep + '}'),
            ]
            before = skipped(c)
            for leaf, payload in poison:
                publish(broker, "line-c", "%s/line-c/%s" % (ROOT, leaf), payload, retain=True)
            publish(broker, "line-c", ROOT + "/line-c/record", deep)
            publish(broker, "line-c", ROOT + "/line-c/record",
                    json.dumps(record("line-c", "id-c", started="2026-12-17T08:00:00." + "1" * 100000 + "Z")))
            publish(broker, "line-c", ROOT + "/line-c/record", json.dumps(record("line-c", "id-c", started="2026-02-31T08:00:00Z")))
            # A member's name that would retitle the terminal the log is read on (the broker keeps
            # control bytes out of topics; the collector escapes them in both).
            publish(broker, "line-c", ROOT + "/line-c/record", json.dumps(record("line-c", "id-c", **{"\x1b]2;x\x07": "y" * 300})))
            alive = honest(pg, broker, "line-a", "id-a", "a record after the poison")
            check("malformed: the collector lives on and stores what follows", alive and c.proc.poll() is None,
                  "exit %s: %s" % (c.proc.poll(), c.stderr()[-2000:]))
            wait_until("the malformed counted", lambda: skipped(c) >= before + 7, 20)
            check("malformed: no control byte of a topic or a name reaches the log", "\x1b" not in c.stderr() and
                  "\\x1B]2;x\\x07" in c.stderr(), c.stderr()[-1500:])
            check("malformed: each skipped, counted and logged with its topic", skipped(c) >= before + 7 and
                  "skipped a message on %s/line-c/state: " % ROOT in c.stderr() and "nested deeper" in c.stderr(), c.stderr()[-2000:])

            # A record the database would refuse for its content beside honest ones of others.
            long_serial = record("line-c", "id-c", serial="S" * 6000)
            publish(broker, "line-c", ROOT + "/line-c/record", json.dumps(long_serial))
            got = [honest(pg, broker, "line-b", "id-b", "honest record %d" % i, 20, serial="KS%d" % i) for i in range(3)]
            check("a 6000-character serial: skipped, and the three honest records after it stored", all(got) and
                  not stored(pg, long_serial["record_id"]), str(got))

            # Started again with every poison still retained.
            c.proc.send_signal(signal.SIGKILL)
            c.proc.wait()
            c = start_collector(broker, pg, work)
            check("restarted after retained poison: it lives and stores", honest(pg, broker, "line-a", "id-a", "a record after restart") and
                  c.proc.poll() is None, c.stderr()[-2000:])

            # A record under another station's name, or another station's id, on line-c's own topic.
            forged = [record("line-b", "id-c"), record("line-c", "id-b"), record("line-c", "id-c-2")]
            honest(pg, broker, "line-c", "id-c", "line-c binds its topic", 20)
            for r in forged:
                publish(broker, "line-c", ROOT + "/line-c/record", json.dumps(r))
            # A root of its own below line-c's (the ACL lets line-c write there) naming line-a.
            beneath = record("line-a", "id-a")
            forged.append(beneath)
            publish(broker, "line-c", ROOT + "/line-c/sub/record", json.dumps(beneath))
            honest(pg, broker, "line-c", "id-c", "an honest line-c record after the forged ones")
            check("forged names and ids are refused, and said", not any(stored(pg, r["record_id"]) for r in forged) and
                  "another topic's" in c.stderr() and "is not the one of this topic's station" in c.stderr() and
                  "is not this topic's station" in c.stderr(), c.stderr()[-2000:])
            rows = pg.query("SELECT DISTINCT station || ' ' || topic FROM attempts ORDER BY 1").split("\n")
            check("every stored row's station is its topic's", all(not line or line.split(" ")[1].endswith("/" + line.split(" ")[0])
                                                                   for line in rows), str(rows))

            # A station writes only under its own root: the ACL.
            under_b = record("line-b", "id-b")
            publish(broker, "line-a", ROOT + "/line-b/record", json.dumps(under_b))
            honest(pg, broker, "line-b", "id-b", "an honest line-b record after it")
            check("ACL: line-a cannot publish under line-b's root", not stored(pg, under_b["record_id"]))

            # The old derivable client id, with a persistent session, takes nothing from the collector.
            h = 14695981039346656037
            for ch in ROOT.encode():
                h = ((h ^ ch) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
            thief = subprocess.Popen(["mosquitto_sub", "-p", str(broker.port), "-u", "line-a", "-P", PASSWORDS["line-a"], "-t", ROOT + "/#",
                                      "-q", "1", "-c", "-i", "kelmo-collect-%016x" % h], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            time.sleep(1)
            got = [honest(pg, broker, "line-b", "id-b", "a record while a thief listens %d" % i, 20) for i in range(3)]
            thief.terminate()
            thief.wait(10)
            check("takeover: a client with the old client id takes no record", all(got), str(got))
            check("takeover: the collector's id is made once and kept",
                  pg.query("SELECT value FROM collector WHERE key = 'client_id %s'" % ROOT).strip().startswith("kelmo-collect-"))

            # A duplicate record_id with other content leaves the first row.
            first = record("line-a", "id-a", serial="FIRST")
            publish(broker, "line-a", ROOT + "/line-a/record", json.dumps(first))
            wait_until("the first", lambda: stored(pg, first["record_id"]), 20)
            again = dict(first, serial="SECOND")
            publish(broker, "line-a", ROOT + "/line-a/record", json.dumps(again))
            honest(pg, broker, "line-a", "id-a", "a record after the duplicate")
            check("a duplicate record_id leaves the first row",
                  pg.query("SELECT serial FROM attempts WHERE record_id = '%s'" % first["record_id"]).strip() == "FIRST")

            # Invented tiles: a link shown as its address, gone when their retained messages are cleared.
            publish(broker, "line-c", ROOT + "/line-c/status", json.dumps({"status": "online", "station": "line-c",
                                                                           "console": "http://192.0.2.7:8080/"}), retain=True)
            publish(broker, "line-c", ROOT + "/line-c/state", json.dumps({"counts": {"passed": 2}}), retain=True)
            tile = wait_until("line-c's tile", lambda: next((s for s in c.get("/api/stations")["stations"]
                                                             if s["topic"] == ROOT + "/line-c" and s["passed"] == 2), None), 20)
            check("a tile's link is the address it names", tile["console"] == "http://192.0.2.7:8080/", str(tile))
            for leaf in ("status", "state"):
                subprocess.run(["mosquitto_pub", "-p", str(broker.port), "-u", "line-c", "-P", PASSWORDS["line-c"], "-t",
                                "%s/line-c/%s" % (ROOT, leaf), "-r", "-n", "-q", "1"], check=True)
            try:
                wait_until("line-c's tile gone", lambda: all(s["topic"] != ROOT + "/line-c" for s in c.get("/api/stations")["stations"]), 20)
                gone = True
            except Failed:
                gone = False
            check("a tile whose status and state are cleared is dropped", gone, str(c.get("/api/stations")["stations"])[:400])

            # Two PCs copied from one disk: one journal's secret, one station. On one computer they
            # share a client id and keep taking each other's place, and say so; on two computers
            # (another host name) each has its own and both stay connected.
            twins(work, broker)

            # The page's questions: bad values are the asker's fault, a database away is the server's.
            release_rows = c.get("/api/attempts?release=K7%202.31")
            other = c.get("/api/attempts?release=nothing-like-it")
            check("api/attempts: the release filter filters", len(release_rows) > 0 and other == [], "%d / %s" % (len(release_rows), other))
            for query in ["since=2026-02-31", "since=0000-01-01", "serial=%FF", "station=%C0%AF"]:
                code, body = status_of(c.url, "/api/attempts?" + query)
                check("api/attempts?%s: 400" % query, code == 400, "%d %s" % (code, body[:200]))
            out = subprocess.run([os.path.join(BIN, "kelmo_flash"), "records", "--db", pg.conninfo(), "--since", "2026-02-31"],
                                 capture_output=True, text=True)
            check("records --since 2026-02-31: exit 1", out.returncode == 1, out.stderr)
            pg.stop()
            code, body = status_of(c.url, "/api/attempts")
            check("api/attempts with the database stopped: 503 with the reason", code == 503 and "database" in body, "%d %s" % (code, body[:200]))
            code, _ = status_of(c.url, "/api/stations")
            check("api/stations answers while the database is away", code == 200)
            pg.start()
            c.proc.send_signal(signal.SIGTERM)
            c.proc.wait(30)
        except Failed as failure:
            check("hostile", False, str(failure))
        finally:
            stop_all()
            if pg:
                pg.remove()
    if FAILURES:
        print("hostile_test: %d failed: %s" % (len(FAILURES), ", ".join(FAILURES)))
        return 1
    print("hostile_test: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
