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


def start_station(work, name, ports, labels, broker, image=16 * 1024, extra=(), serials=()):
    folder = os.path.join(work, name)
    os.makedirs(folder, exist_ok=True)
    job = write_job(folder, ports, labels, image, release="K7 2.31", station=name)
    journal = os.path.join(folder, "journal.sqlite")
    # Scanners described as USB devices carry their serial into the records.
    described = ";".join("%s,1a86:7523,%s,1-1.%d" % (port, serial, n) for n, (port, serial) in enumerate(zip(ports, serials), 1))
    station = Station(["--job", job, "--no-wait", "--journal", journal, "--mqtt", broker.url(), "--topic", ROOT + "/" + name] + list(extra),
                      env={"KELMO_ISP_USB_PORTS": described} if described else None)
    return station, journal


LAYOUT_JS = """
const bad = [];
const inside = (outer, inner) => inner.left >= outer.left - 1 && inner.right <= outer.right + 1 && inner.top >= outer.top - 1 &&
  inner.bottom <= outer.bottom + 1;
for (const t of document.querySelectorAll('section.station')) {
  const box = t.getBoundingClientRect();
  if (t.scrollWidth > t.clientWidth + 1) bad.push(t.dataset.topic + ': wider than its tile');
  for (const e of t.querySelectorAll('*')) {
    const r = e.getBoundingClientRect();
    if (r.width && !inside(box, r)) bad.push(t.dataset.topic + ': ' + e.tagName + ' "' + e.textContent.slice(0, 40) + '" outside its tile');
  }
}
for (const e of document.querySelectorAll('#filters > *, figure, .figures, #records h2')) {
  const r = e.getBoundingClientRect();
  if (r.right > document.documentElement.clientWidth + 1) bad.push(e.tagName + ' ' + (e.id || e.className) + ' past the right edge');
}
for (const e of document.querySelectorAll('#filters label, #filters button, #filters a, figcaption, .badge, .pareto .what'))
  if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflow !== 'visible') bad.push('cut: ' + e.textContent.slice(0, 40));
return bad;
"""


def page_check(collector, work, pg):
    """The page in headless Chromium at 1920x1080 and 1366x768: a tile a station, an offline one
    strongly marked with its old failures stale, nothing cut or outside its tile; the records
    view searched by serial, filtered, exported; the first-pass plot and the failure Pareto."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
    options = webdriver.ChromeOptions()
    for flag in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage", "--window-size=1920,1080",
                 "--force-device-scale-factor=1"]:
        options.add_argument(flag)
    options.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        from selenium.common.exceptions import StaleElementReferenceException

        def tiles():
            return {t.get_attribute("data-topic"): t for t in driver.find_elements(By.CSS_SELECTOR, "section.station")}

        def read(what):
            # The tiles are drawn again at every change of the board: read them whole, again if one went stale.
            for _ in range(100):
                try:
                    return what()
                except (StaleElementReferenceException, KeyError, IndexError):
                    time.sleep(0.05)
            return what()

        for width, height in ((1920, 1080), (1366, 768)):
            driver.set_window_size(width, height)
            driver.get(collector.url + "/")
            size = "%dx%d" % (width, height)
            wait_until("a tile for every station", lambda: {ROOT + "/line-" + x for x in "abcde"} == set(read(tiles)), 30)
            offline = wait_until("line-c offline on the page", lambda: read(lambda: "offline" in tiles()[ROOT + "/line-c"].get_attribute("class")
                                                                                and tiles()[ROOT + "/line-c"].text), 60)
            first = read(lambda: driver.find_elements(By.CSS_SELECTOR, "section.station")[0].get_attribute("data-topic"))
            check(size + ": a station killed is marked OFFLINE, listed first", "OFFLINE" in offline and first == ROOT + "/line-c", offline)
            failed = read(lambda: tiles()[ROOT + "/line-b"].text)
            check(size + ": a failed socket with its label and reason", "B2" in failed and "Product and file is not equipped with" in failed, failed)
            online = read(lambda: tiles()[ROOT + "/line-a"].text)
            check(size + ": an online station with its release, counts and what waits", "online since" in online and "K7 2.31" in online and
                  "passed" in online and "every record stored" in online, online)
            wait_until("the records table", lambda: len(driver.find_elements(By.CSS_SELECTOR, "#record-table tbody tr")) > 0, 30)
            bad = driver.execute_script(LAYOUT_JS)
            check(size + ": nothing cut, nothing outside its tile", bad == [], "; ".join(bad[:8]))
            shot = os.path.join(work, "plant-%s.png" % size)
            driver.save_screenshot(shot)
            if os.environ.get("PLANT_SCREENSHOT"):
                # The whole page, records and figures below the tiles included.
                wait_until("the figures", lambda: driver.find_elements(By.CSS_SELECTOR, "#yield-plot polyline"), 20)
                driver.set_window_size(width, driver.execute_script("return document.documentElement.scrollHeight") + 140)
                driver.save_screenshot(os.environ["PLANT_SCREENSHOT"].replace(".png", "-%s.png" % size))
                driver.set_window_size(width, height)

        # The records view: every row by ended, a serial searched, a filter, the export, the figures.
        rows = lambda: driver.find_elements(By.CSS_SELECTOR, "#record-table tbody tr")
        total = int(pg.query("SELECT count(*) FROM attempts WHERE ended >= now() - interval '24 hours'").strip())
        wait_until("every record in the table", lambda: len(rows()) == total, 30)
        ended = [r.find_elements(By.TAG_NAME, "td")[0].get_attribute("title") for r in rows()]
        check("records: newest first by ended", ended == sorted(ended, reverse=True), str(ended[:5]))
        serial = pg.query("SELECT serial FROM attempts WHERE serial <> '' LIMIT 1").strip()
        check("records: a scanner's serial reached the database", serial.startswith("KS420"), serial)
        if serial:
            field = driver.find_element(By.ID, "f-serial")
            field.clear()
            field.send_keys(serial)
            driver.find_element(By.CSS_SELECTOR, "#filters button").click()
            want = int(pg.query("SELECT count(*) FROM attempts WHERE serial = '%s'" % serial.replace("'", "''")).strip())
            wait_until("the serial's rows", lambda: len(rows()) == want, 20)
            check("records: a serial searched", all(serial in r.text for r in rows()), str([r.text for r in rows()][:3]))
            field.clear()
        Select(driver.find_element(By.ID, "f-station")).select_by_visible_text("line-b")
        Select(driver.find_element(By.ID, "f-outcome")).select_by_visible_text("mismatch")
        driver.find_element(By.CSS_SELECTOR, "#filters button").click()
        want = int(pg.query("SELECT count(*) FROM attempts WHERE station = 'line-b' AND outcome = 'mismatch'").strip())
        wait_until("the filtered rows", lambda: len(rows()) == want and "record" in driver.find_element(By.ID, "found").text, 20)
        check("records: filtered by station and outcome", want > 0 and all("line-b" in r.text and "mismatch" in r.text for r in rows()),
              str([r.text for r in rows()][:3]))
        csv_text = driver.execute_script("return fetch(document.getElementById('export').href, {credentials: 'same-origin'}).then(r => r.text());")
        lines = [l for l in csv_text.split("\r\n") if l]
        check("records: the export is the filtered rows as CSV", lines[0].startswith("ended,started,station") and len(lines) == want + 1,
              csv_text[:300])
        Select(driver.find_element(By.ID, "f-station")).select_by_index(0)
        Select(driver.find_element(By.ID, "f-outcome")).select_by_index(0)
        driver.find_element(By.CSS_SELECTOR, "#filters button").click()
        wait_until("the plot's lines", lambda: len(driver.find_elements(By.CSS_SELECTOR, "#yield-plot polyline")) >= 3, 20)
        pareto = wait_until("the Pareto", lambda: driver.find_element(By.ID, "pareto").text, 20)
        check("figures: a first-pass line per station, failures by outcome", "mismatch" in pareto, pareto)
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
            a, ja = start_station(work, "line-a", [emulator(*paced), emulator(*paced)], ["A1", "A2"], broker, serials=["KS4203", "KS4204"])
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
            page_check(collector, work, pg)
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
