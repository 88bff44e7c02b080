#!/usr/bin/python3
"""The collector against a real Mosquitto and a real PostgreSQL: three stations with jobs of
their own, the collector killed with SIGKILL and started again, the database stopped and
started, the broker restarted; after each, the table's rows equal the union of the journals by
record_id. A malformed message is skipped and counted. The plant page in headless Chromium shows
three tiles, a station killed turns offline, a failed socket shows its label and reason.

usage: collect_test.py"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engines import (BIN, Broker, Collector, Failed, Postgres, Station, emulator, journal_records, stop_all, wait_until, write_job)

ROOT = "acme/plant1"
FAILURES = []


def check(name, ok, detail=""):
    print("%s  %s%s" % ("ok  " if ok else "FAIL", name, "" if ok else ": " + detail), flush=True)
    if not ok:
        FAILURES.append(name)


def rows(pg):
    return set(pg.query("SELECT record_id FROM attempts").split())


def count_rows(pg):
    return int(pg.query("SELECT count(*) FROM attempts").strip() or 0)


def union(journals):
    ids = set()
    for path in journals:
        ids |= {r["record_id"] for r in journal_records(path)}
    return ids


def settle(name, pg, journals, seconds=60):
    want = union(journals)
    try:
        wait_until(name + ": the table equals the journals", lambda: rows(pg) == want, seconds)
    except Failed:
        pass
    got = rows(pg)
    check(name + ": rows equal the union of the journals (%d)" % len(want), got == want,
          "missing %d, extra %d" % (len(want - got), len(got - want)))
    check(name + ": nothing twice", count_rows(pg) == len(got))


def start_station(work, name, ports, labels, broker, image=16 * 1024, extra=()):
    folder = os.path.join(work, name)
    os.makedirs(folder, exist_ok=True)
    job = write_job(folder, ports, labels, image, release="K7 2.31", station=name)
    journal = os.path.join(folder, "journal.sqlite")
    station = Station(["--job", job, "--no-wait", "--journal", journal, "--mqtt", broker.url(), "--topic", ROOT + "/" + name] + list(extra))
    return station, journal


def page_check(collector, work):
    """The page in headless Chromium: a tile a station, an offline one, a failed socket's reason."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    options = webdriver.ChromeOptions()
    for flag in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage", "--window-size=1280,900"]:
        options.add_argument(flag)
    options.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get(collector.url + "/")

        def tiles():
            return {t.get_attribute("data-topic"): t for t in driver.find_elements(By.CSS_SELECTOR, "section.station")}

        wait_until("a tile for every station", lambda: {ROOT + "/line-" + x for x in "abcde"} == set(tiles()), 30)
        offline = wait_until("line-c offline on the page",
                             lambda: "offline" in tiles()[ROOT + "/line-c"].get_attribute("class") and tiles()[ROOT + "/line-c"], 60)
        check("page: a station killed turns offline", "offline" in offline.text, offline.text)
        failed = tiles()[ROOT + "/line-b"].text
        check("page: a failed socket with its label and reason", "B2" in failed and "Product and file is not equipped with" in failed, failed)
        online = tiles()[ROOT + "/line-a"].text
        check("page: an online station with its release and counts", "online" in online and "K7 2.31" in online and "passed" in online, online)
        driver.save_screenshot(os.path.join(work, "plant.png"))
        if os.environ.get("PLANT_SCREENSHOT"):
            driver.save_screenshot(os.environ["PLANT_SCREENSHOT"])
    finally:
        driver.quit()


def main():
    with tempfile.TemporaryDirectory(prefix="kelmo_plant_") as work:
        os.environ["XDG_STATE_HOME"] = os.path.join(work, "state")
        pg = None
        try:
            pg = Postgres().start()
            broker = Broker(os.path.join(work, "broker")).start()
            collector = Collector(broker.url(), ROOT, pg.conninfo())
            wait_until("the collector subscribed", lambda: "taking " + ROOT + "/#" in collector.stderr(), 30)
            paced = ("--baud", "115200")
            a, ja = start_station(work, "line-a", [emulator(*paced), emulator(*paced)], ["A1", "A2"], broker)
            b, jb = start_station(work, "line-b", [emulator(*paced), emulator("--product", "01020304")], ["B1", "B2"], broker)
            c, jc = start_station(work, "line-c", [emulator(*paced)], ["C1"], broker)
            journals = [ja, jb, jc]
            # Killed mid-run: the collector, while records arrive.
            wait_until("a first row", lambda: count_rows(pg) >= 1, 60)
            collector.proc.send_signal(signal.SIGKILL)
            collector.proc.wait()
            wait_until("every station done", lambda: all(s.state().get("counts", {}).get("running") == 0 for s in (a, b, c)), 90)
            collector = Collector(broker.url(), ROOT, pg.conninfo())
            settle("collector killed and started again", pg, journals)

            # The database away while records come: nothing taken, then everything.
            pg.stop()
            d, jd = start_station(work, "line-d", [emulator(*paced)], ["D1"], broker)
            journals.append(jd)
            wait_until("line-d done", lambda: d.state().get("counts", {}).get("running") == 0 and d.state()["counts"]["attempts"] == 1, 60)
            said = wait_until("the collector says the database is away", lambda: "taking no messages" in collector.stderr(), 30)
            check("database away: the collector says so", said)
            pg.start()
            settle("database stopped and started", pg, journals)

            # The broker restarted: the collector's session survives it.
            broker.stop()
            broker.start()
            e, je = start_station(work, "line-e", [emulator(*paced)], ["E1"], broker)
            journals.append(je)
            wait_until("line-e done", lambda: e.state().get("counts", {}).get("attempts") == 1 and e.state()["counts"]["running"] == 0, 60)
            settle("broker restarted", pg, journals)

            # A malformed message by hand: skipped and counted; the collector goes on.
            before = collector.get("/api/stations")["collector"]["skipped"]
            for payload in ["not json", json.dumps({"no": "record_id"}), json.dumps({"record_id": "x", "started": "yesterday"})]:
                subprocess.run(["mosquitto_pub", "-p", str(broker.port), "-t", ROOT + "/line-x/record", "-q", "1", "-m", payload], check=True)
            wait_until("three skipped", lambda: collector.get("/api/stations")["collector"]["skipped"] >= before + 3, 30)
            check("malformed: skipped, counted, logged with the topic", "skipped a message on " + ROOT + "/line-x/record" in collector.stderr())
            check("malformed: nothing half inserted", pg.query("SELECT count(*) FROM attempts WHERE record_id = 'x'").strip() == "0")

            # The plant's questions, from the database.
            serial_rows = collector.get("/api/attempts?station=line-b&release=" + urllib.parse.quote("K7 2.31"))
            check("api/attempts: by station and release", len(serial_rows) == len(journal_records(jb)) and
                  all(r["station"] == "line-b" for r in serial_rows), str(serial_rows)[:300])
            inj = collector.get("/api/attempts?serial=" + urllib.parse.quote("x' OR '1'='1"))
            check("api/attempts: an injection-shaped value finds nothing", inj == [], str(inj)[:200])
            out = subprocess.run([os.path.join(BIN, "kelmo_flash"), "records", "--db", pg.conninfo(), "--station", "line-a", "--json"],
                                 capture_output=True, text=True)
            check("records --db: the plant's database asked", out.returncode == 0 and
                  len([l for l in out.stdout.splitlines() if l.strip()]) == len(journal_records(ja)), out.stderr + out.stdout[:300])

            # The page: line-c killed turns offline (its Last Will), line-b shows its failed socket.
            c.stop(signal.SIGKILL)
            page_check(collector, work)
            stations = {s["topic"]: s for s in collector.get("/api/stations")["stations"]}
            check("api/stations: every station", {ROOT + "/line-" + x for x in "abcde"} <= set(stations), str(list(stations)))
            for s in (a, b, d, e):
                s.stop()
        except Failed as failure:
            check("collect", False, str(failure))
        finally:
            stop_all()
            if pg:
                pg.remove()
    if FAILURES:
        print("collect_test: %d failed: %s" % (len(FAILURES), ", ".join(FAILURES)))
        return 1
    print("collect_test: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
