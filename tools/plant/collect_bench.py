#!/usr/bin/python3
"""How many records a second the collector stores: 32 stations' worth of publishers (mosquitto_pub,
QoS 1, one record a line) into a real Mosquitto, the collector into a real PostgreSQL. The figure
goes into bench/results.json as collector_records_per_s. Then the plant page over a table of
2,000,000 rows: four /api/attempts at once, and /api/stations asked while they run
(page_attempts_2m_s, page_stations_during_s).

usage: collect_bench.py [RECORDS_PER_PUBLISHER]"""
import json
import os
import threading
import urllib.request
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engines import ROOT, Broker, Collector, Postgres, spawn, stop_all, wait_until

PUBLISHERS = 32


def timed_get(url, out, key):
    start = time.time()
    with urllib.request.urlopen(url, timeout=120) as r:
        r.read()
    out[key] = time.time() - start


def page_over_a_large_table(pg, broker, rows=2000000):
    """Four questions of the page at once over a large table, and the board asked meanwhile."""
    pg.query("INSERT INTO attempts (record_id, station, topic, started, ended, release, serial, outcome, record) "
             "SELECT 'big-' || g, 's' || mod(g, 32), 'bench/s' || mod(g, 32), timestamptz '2026-01-01' + g * interval '1 second', "
             "timestamptz '2026-01-01' + g * interval '1 second' + interval '9 seconds', 'K7 2.31', 'KS' || g, 'success', '{}'::jsonb "
             "FROM generate_series(1, %d) g" % rows)
    pg.query("ANALYZE attempts")
    collector = Collector(broker.url(), "bench", pg.conninfo())
    times = {}
    askers = [threading.Thread(target=timed_get, args=(collector.url + "/api/attempts", times, "attempts%d" % i)) for i in range(4)]
    for t in askers:
        t.start()
    timed_get(collector.url + "/api/stations", times, "stations")
    for t in askers:
        t.join()
    attempts = sorted(v for k, v in times.items() if k.startswith("attempts"))
    print("plant page over %d rows: /api/attempts %.3f s (slowest of four at once %.3f s); /api/stations meanwhile %.3f s" %
          (rows, attempts[len(attempts) // 2], attempts[-1], times["stations"]))
    return {"page_attempts_2m_s": round(attempts[len(attempts) // 2], 3), "page_attempts_2m_slowest_s": round(attempts[-1], 3),
            "page_stations_during_s": round(times["stations"], 3)}


def main():
    per = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    total = PUBLISHERS * per
    with tempfile.TemporaryDirectory(prefix="kelmo_collect_bench_") as work:
        pg = Postgres().start()
        try:
            broker = Broker(os.path.join(work, "broker"), extra=["max_queued_messages 100000"]).start()
            collector = Collector(broker.url(), "bench", pg.conninfo(), serve=False)
            wait_until("the collector subscribed", lambda: "taking bench/#" in collector.stderr(), 30)
            files = []
            for p in range(PUBLISHERS):
                path = os.path.join(work, "records%d.jsonl" % p)
                with open(path, "w") as f:
                    for seq in range(1, per + 1):
                        f.write(json.dumps({"started": "2026-12-17T08:00:00Z", "ended": "2026-12-17T08:00:09Z", "station": "s%d" % p,
                                            "release": "K7 2.31", "operator": "Ana", "label": "A%d" % (seq % 32 + 1), "serial": "KS%06d" % seq,
                                            "outcome": "success", "exit": 0, "seconds": 9.1, "attempt": 1, "resends": 0,
                                            "record_id": str(uuid.uuid4()), "seq": seq, "station_id": "bench%d" % p, "version": "bench"}) + "\n")
                files.append(path)
            start = time.time()
            pubs = [spawn(["mosquitto_pub", "-p", str(broker.port), "-t", "bench/s%d/record" % p, "-q", "1", "-l", "-i", "bench-pub-%d" % p],
                          stdin=open(files[p]), stdout=subprocess.DEVNULL) for p in range(PUBLISHERS)]

            def stored():
                return int(pg.query("SELECT count(*) FROM attempts").strip() or 0)

            wait_until("every record stored", lambda: stored() >= total, 300, every=0.05)
            seconds = time.time() - start
            for p in pubs:
                p.wait(30)
            page = page_over_a_large_table(pg, broker)
        finally:
            stop_all()
            pg.remove()
    rate = total / seconds
    print("collector: %d records from %d publishers stored in %.2f s: %.0f records/s (goal >= 2000)" % (total, PUBLISHERS, seconds, rate))
    results = os.path.join(ROOT, "bench", "results.json")
    figures = {}
    if os.path.exists(results):
        with open(results) as f:
            figures = json.load(f)
    figures["collector_records_per_s"] = round(rate, 1)
    figures.update(page)
    figures["collector_records"] = total
    with open(results, "w") as f:
        json.dump(figures, f)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
