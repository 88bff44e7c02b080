#!/usr/bin/python3
"""Every record from the first one: a station counts a record delivered only when the plant's
database holds it. Against a real Mosquitto and a real PostgreSQL: a station that runs before any
collector ever ran; a collector killed while its session's messages wait, started again with a
new client id (its session lost); a record lost in the middle (a gap) sent again; the station's
end message, its page and the database agree.

usage: ack_test.py"""
import json
import os
import signal
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engines import Broker, Collector, Failed, Postgres, Station, emulator, journal_records, stop_all, wait_until, write_job

ROOT = "acme/plant1"
FAILURES = []


def check(name, ok, detail=""):
    print("%s  %s%s" % ("ok  " if ok else "FAIL", name, "" if ok else ": " + detail), flush=True)
    if not ok:
        FAILURES.append(name)


def stored(pg, station):
    return set(pg.query("SELECT record_id FROM attempts WHERE station = '%s'" % station).split())


def start_station(work, name, n, broker):
    folder = os.path.join(work, name)
    os.makedirs(folder, exist_ok=True)
    ports = [emulator() for _ in range(n)]
    job = write_job(folder, ports, ["%s%d" % (name[-1].upper(), i + 1) for i in range(n)], 4096, station=name)
    journal = os.path.join(folder, "journal.sqlite")
    station = Station(["--job", job, "--no-wait", "--journal", journal, "--mqtt", broker.url(), "--topic", ROOT + "/" + name])
    return station, journal


def attempts(station):
    return station.state().get("counts", {}).get("attempts", 0)


def idle(station, n):
    state = station.state()
    return state.get("counts", {}).get("attempts", 0) >= n and state["counts"].get("running") == 0


def retry(station, label):
    slot = next(s for s in station.state()["slots"] if s["label"] == label)
    request = urllib.request.Request(station.url + "/api/slots/%s/retry" % slot["id"], data=b"", method="POST")
    urllib.request.urlopen(request, timeout=10).close()


def agrees(name, pg, station, journal, collector, topic):
    want = {r["record_id"] for r in journal_records(journal)}
    try:
        wait_until(name + ": the database holds every record", lambda: stored(pg, topic.rsplit("/", 1)[1]) == want, 90)
        wait_until(name + ": the station has nothing waiting", lambda: "connected (0 records waiting)" in station.feed(), 90)
        wait_until(name + ": the page says nothing waits",
                   lambda: any(s["topic"] == topic and s.get("waiting") == 0 and s.get("stored") == len(want)
                               for s in collector.get("/api/stations")["stations"]), 30)
    except Failed:
        pass
    got = stored(pg, topic.rsplit("/", 1)[1])
    check(name + ": the database holds every record of the journal (%d)" % len(want), got == want,
          "missing %d, extra %d" % (len(want - got), len(got - want)))
    check(name + ": the station's feed line says nothing waits", "connected (0 records waiting)" in station.feed(), station.feed())
    tile = next((s for s in collector.get("/api/stations")["stations"] if s["topic"] == topic), {})
    check(name + ": the page says nothing waits and what is stored", tile.get("waiting") == 0 and tile.get("stored") == len(want), str(tile))


def main():
    with tempfile.TemporaryDirectory(prefix="kelmo_ack_") as work:
        os.environ["XDG_STATE_HOME"] = os.path.join(work, "state")
        pg = None
        try:
            pg = Postgres().start()
            broker = Broker(os.path.join(work, "broker")).start()

            # No collector has ever run: the broker takes the records and drops them.
            a, ja = start_station(work, "line-a", 3, broker)
            wait_until("line-a's three records", lambda: idle(a, 3), 60)
            wait_until("line-a connected", lambda: a.feed().startswith("plant feed: connected"), 30)
            still = wait_until("the records still waiting after the broker took them",
                               lambda: a.feed() if "connected (3 records waiting)" in a.feed() else None, 30)
            check("before any collector: the broker's acknowledgement is not a delivery", "3 records waiting" in still, still)

            collector = Collector(broker.url(), ROOT, pg.conninfo())
            agrees("collector started after the station", pg, a, ja, collector, ROOT + "/line-a")

            # The collector killed and its session lost: what the broker kept for it is gone.
            collector.proc.send_signal(signal.SIGKILL)
            collector.proc.wait()
            b, jb = start_station(work, "line-b", 2, broker)
            wait_until("line-b's two records", lambda: idle(b, 2), 60)
            retry(a, "A1")  # seq 4 of line-a, kept by the broker for the old session only
            wait_until("line-a's fourth record", lambda: idle(a, 4), 60)
            collector = Collector(broker.url(), ROOT, pg.conninfo(), extra=["--client-id", "kelmo-collect-new-session"])
            agrees("session lost: a new station", pg, b, jb, collector, ROOT + "/line-b")
            agrees("session lost: a station the plant knew", pg, a, ja, collector, ROOT + "/line-a")

            # A gap: seq 5 lost while the collector is away, seq 6 stored after it; 5 is asked for.
            collector.proc.send_signal(signal.SIGKILL)
            collector.proc.wait()
            retry(a, "A2")
            wait_until("line-a's fifth record", lambda: idle(a, 5), 60)
            collector = Collector(broker.url(), ROOT, pg.conninfo(), extra=["--client-id", "kelmo-collect-third-session"])
            wait_until("the collector subscribed", lambda: "taking " + ROOT + "/#" in collector.stderr(), 30)
            retry(a, "A3")
            wait_until("line-a's sixth record", lambda: idle(a, 6), 60)
            agrees("a gap in seq filled", pg, a, ja, collector, ROOT + "/line-a")
            held = pg.query("SELECT records_held FROM stations WHERE station = 'line-a'").strip()
            check("a gap in seq filled: the database holds 1..6 without a gap", held == "6", held)

            # The station's end message agrees.
            for s, name in ((a, "line-a"), (b, "line-b")):
                s.stop()
                try:
                    wait_until(name + "'s end message", lambda: "plant feed: every record" in s.stderr() or "not stored" in s.stderr(), 10)
                except Failed:
                    pass
                said = s.stderr()
                check(name + ": the end message says every record is stored", "plant feed: every record stored by the plant" in said, said[-600:])
        except Failed as failure:
            check("acknowledgement", False, str(failure))
        finally:
            stop_all()
            if pg:
                pg.remove()
    if FAILURES:
        print("ack_test: %d failed: %s" % (len(FAILURES), ", ".join(FAILURES)))
        return 1
    print("ack_test: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
