#!/usr/bin/python3
"""The station's console in a real browser: headless Chromium driven by Selenium against a
station upgrading emulators. With --screenshot PATH [SOCKETS], a station of 16 sockets (or as
many as asked) is captured instead."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import hashlib

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("KELMO_BIN", os.path.join(ROOT, "build", "bin"))
USB_ID = "1a86:7523"
started = []
passed = failed = 0


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print("ok   " + name)
    else:
        failed += 1
        print("FAIL " + name + (("\n     " + detail) if detail else ""))


def emulator(*args):
    """A scanner on a pseudo-terminal; its path."""
    proc = subprocess.Popen([os.path.join(BIN, "kelmo_scanner_emu"), "--baud", "115200", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    started.append(proc)
    return proc.stdout.readline().strip()


def station(work, sockets, image_size):
    """Emulators described as USB scanners in labelled slots, and a station serving its console
    for a job naming them by identity; (process, url). sockets: (label, serial, emulator args)."""
    image = os.urandom(image_size)
    with open(os.path.join(work, "k7.krn"), "wb") as f:
        f.write(image)
    described, slots = [], {}
    for n, (label, serial, args) in enumerate(sockets, 1):
        location = "1-1.%d" % n
        described.append("%s,%s,%s,%s" % (emulator(*args), USB_ID, serial, location))
        slots[location] = label
    job = {"release": "K7 software 2.31", "file": "k7.krn", "sha256": hashlib.sha256(image).hexdigest(),
           "station": "Line 3 / bench 2", "operator": "Ana", "match": "usb:" + USB_ID, "slots": slots}
    with open(os.path.join(work, "job.json"), "w") as f:
        json.dump(job, f)
    env = dict(os.environ, KELMO_ISP_SYSTEM_PORTS="0", KELMO_ISP_USB_PORTS=";".join(described))
    proc = subprocess.Popen([os.path.join(BIN, "kelmo_flash"), "station", "--job", os.path.join(work, "job.json"),
                             "--no-wait", "--serve", "127.0.0.1:0"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True, env=env)
    started.append(proc)
    for line in proc.stdout:
        if line.startswith("console: "):
            return proc, line.split()[1]
    raise SystemExit("browser: the station printed no console address")


def browser(width, height):
    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=%d,%d" % (width, height), "--force-device-scale-factor=1"):
        options.add_argument(arg)
    options.binary_location = "/usr/bin/chromium"
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def tile(driver, label):
    for t in driver.find_elements(By.CSS_SELECTOR, "section.tile"):
        if t.find_element(By.CLASS_NAME, "label").text == label:
            return t
    return None


def wait(driver, what, seconds=60):
    try:
        return WebDriverWait(driver, seconds, poll_frequency=0.2).until(lambda d: what(d))
    except Exception:
        return None


def tile_is(label, state):
    def seen(driver):
        t = tile(driver, label)
        return t if t is not None and t.get_attribute("data-state") == state else None
    return seen


# Every part of every tile inside it, the state's words whole, what to do never cut, and no
# sliver of a fourth line under a clamped reason.
LAYOUT_JS = """
const bad = [];
for (const t of document.querySelectorAll('section.tile')) {
  const box = t.getBoundingClientRect(), label = t.querySelector('.label').textContent;
  for (const e of t.children) {
    const r = e.getBoundingClientRect();
    if (r.width && (r.left < box.left - 1 || r.right > box.right + 1 || r.bottom > box.bottom + 1))
      bad.push(label + ': ' + e.className + ' "' + e.textContent.slice(0, 30) + '" outside its tile');
  }
  const state = t.querySelector('.state');
  if (state.scrollWidth > state.clientWidth + 1) bad.push(label + ': the state "' + state.textContent + '" is cut');
  const todo = t.querySelector('.todo');
  if (todo && !todo.hidden && todo.scrollHeight > todo.clientHeight + 1) bad.push(label + ': what to do is cut');
  const detail = t.querySelector('.detail');
  const lines = detail.clientHeight / parseFloat(getComputedStyle(detail).lineHeight);
  if (Math.abs(lines - Math.round(lines)) > 0.15) bad.push(label + ': the reason shows ' + lines.toFixed(2) + ' lines');
}
return bad;
"""


def run_checks(work):
    sockets = [("A1", "KS0001", []), ("A2", "KS0002", ["--fault", "refuse:block=2,count=100"]),
               ("A3", "KS0003", []), ("A4", "KS0004", [])]
    proc, url = station(work, sockets, 30000)
    driver = browser(1366, 768)
    try:
        driver.get(url)
        labels = wait(driver, lambda d: [t.find_element(By.CLASS_NAME, "label").text
                                         for t in d.find_elements(By.CSS_SELECTOR, "section.tile")] or None, 20)
        check("the tiles appear with their labels, in the job's order", labels == ["A1", "A2", "A3", "A4"], repr(labels))
        busy = wait(driver, lambda d: any(t.get_attribute("data-state") in ("writing", "verifying")
                                          for t in d.find_elements(By.CSS_SELECTOR, "section.tile")), 20)
        bad = driver.execute_script(LAYOUT_JS) if busy else ["no tile was writing or verifying"]
        check("at 1366 px a busy tile's state and bar stay inside it", bad == [], "; ".join(bad))
        a2 = wait(driver, tile_is("A2", "failed"))
        reason = a2.find_element(By.CLASS_NAME, "detail").text if a2 else ""
        check("a failed scanner's tile says failed and why", a2 is not None and "failed" in a2.text and len(reason) > 10,
              a2.text if a2 else "no failed tile")
        todo = a2.find_element(By.CLASS_NAME, "todo").text if a2 else ""
        check("what to do is shown whole, apart from the diagnosis", len(todo) > 5 and todo in a2.get_attribute("textContent"), todo)
        bad = driver.execute_script(LAYOUT_JS)
        check("at 1366 px every tile holds its parts, nothing cut", bad == [], "; ".join(bad))
        a1 = wait(driver, tile_is("A1", "passed"))
        check("a passed tile shows the scanner's serial", a1 is not None and "KS0001" in a1.text, a1.text if a1 else "")
        if a2 is not None:
            button = a2.find_element(By.CSS_SELECTOR, "button.retry")
            button.click()
            running = wait(driver, lambda d: (t := tile(d, "A2")) and t.get_attribute("data-state") not in ("failed",) and "attempt 2" in t.text, 20)
            check("pressing Retry starts it again", running is not None)
            again = wait(driver, tile_is("A2", "passed"))
            check("and the retried scanner passes", again is not None and "KS0002" in again.text, again.text if again else "")
        counts = driver.find_element(By.ID, "passed").text, driver.find_element(By.ID, "failed").text
        check("the counters follow", counts == ("4", "0"), repr(counts))
        # The keyboard reaches the controls: Tab from the page's start lands on the operator's
        # field (a badge scanner types there), then on Start all (the next tray).
        driver.find_element(By.ID, "release").click()
        webdriver.ActionChains(driver).send_keys(Keys.TAB).perform()
        first = driver.switch_to.active_element.get_attribute("id")
        webdriver.ActionChains(driver).send_keys(Keys.TAB).perform()
        focused = driver.switch_to.active_element
        check("the controls are reached by Tab", first == "operator-field" and focused.text == "Start all", "%s, %s" % (first, focused.text))
        proc.send_signal(signal.SIGTERM)
        proc.wait(20)
        lost = wait(driver, lambda d: d.find_element(By.ID, "link").is_displayed() or None, 15)
        check("a lost connection is shown", lost is not None)
    finally:
        driver.quit()


def run_tabs(work):
    """Eight pages of one console open in one browser, as on a line's few screens: the Stop of
    the eighth still reaches the station (a browser gives a host six connections)."""
    proc, url = station(work, [("A1", "KS0101", []), ("A2", "KS0102", [])], 160000)
    driver = browser(1366, 768)
    try:
        tabs = []
        for n in range(8):
            if n:
                driver.switch_to.new_window("tab")
            driver.get(url)
            tabs.append(driver.current_window_handle)
            wait(driver, lambda d: tile(d, "A1"), 20)
        writing = wait(driver, tile_is("A1", "writing"), 60)
        check("eight tabs open, the eighth sees A1 writing", writing is not None)
        if writing is None:
            return
        pressed = time.monotonic()
        writing.find_element(By.CSS_SELECTOR, "button.stop").click()
        stopped = wait(driver, tile_is("A1", "stopped"), 20)
        took = time.monotonic() - pressed
        check("Stop on the eighth tab stops its socket (%.1f s)" % took, stopped is not None)
        others = 0
        for handle in tabs[:-1]:
            driver.switch_to.window(handle)
            others += wait(driver, tile_is("A1", "stopped"), 10) is not None
        check("and every other tab shows it stopped", others == 7, "%d of 7" % others)
    finally:
        driver.quit()
        proc.send_signal(signal.SIGTERM)
        proc.wait(20)


def screenshot(work, path, count=16):
    sockets = []
    for n in range(1, count + 1):
        args = []
        if n in (6, 13):
            args = ["--product", "01020304"]
        elif n % 3 == 0:
            args = ["--write-ms", "40"]
        sockets.append(("%s%d" % ("ABCD"[(n - 1) // 8], (n - 1) % 8 + 1), "KS%04d" % (4200 + n), args))
    proc, url = station(work, sockets, 40000)
    driver = browser(1920, 1080)
    try:
        driver.get(url)
        wait(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, "section.tile.passed")) >= count // 2 or None, 120)
        driver.save_screenshot(path)
        print("browser: " + path)
    finally:
        driver.quit()
        proc.send_signal(signal.SIGTERM)
        proc.wait(20)


def main():
    work = tempfile.mkdtemp()
    try:
        if len(sys.argv) in (3, 4) and sys.argv[1] == "--screenshot":
            screenshot(work, sys.argv[2], int(sys.argv[3]) if len(sys.argv) == 4 else 16)
            return 0
        run_checks(work)
        run_tabs(work)
    finally:
        for proc in started:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        subprocess.run(["rm", "-rf", work])
    print("browser: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
