#!/usr/bin/python3
"""How many records a second the collector stores: 32 stations' worth of publishers (mosquitto_pub,
QoS 1, one record a line) into a real Mosquitto, the collector into a real PostgreSQL. The figure
goes into bench/results.json as collector_records_per_s.

usage: collect_bench.py [RECORDS_PER_PUBLISHER]"""
import json
import os
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engines import ROOT, Broker, Collector, Postgres, spawn, stop_all, wait_until

PUBLISHERS = 32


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
    figures["collector_records"] = total
    with open(results, "w") as f:
        json.dump(figures, f)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
