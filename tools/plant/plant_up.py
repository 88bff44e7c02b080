#!/usr/bin/python3
"""A plant for a script's test: a PostgreSQL of its own and the collector on the given broker,
until SIGTERM. Prints "plant: ready" once the collector has subscribed.

usage: plant_up.py MQTT_URL TOPIC_ROOT"""
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engines import Collector, Postgres, stop_all, wait_until


def main():
    url, root = sys.argv[1], sys.argv[2]
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    pg = Postgres().start()
    try:
        collector = Collector(url, root, pg.conninfo(), serve=False)
        wait_until("the collector subscribed", lambda: "taking " + root + "/#" in collector.stderr(), 30)
        print("plant: ready", flush=True)
        done.wait()
        print(collector.stderr(), file=sys.stderr)
    finally:
        stop_all()
        pg.remove()


if __name__ == "__main__":
    main()
