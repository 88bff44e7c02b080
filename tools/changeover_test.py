#!/usr/bin/python3
"""Releases an engineer signed, changed over while the line runs: a station of four sockets on
release A (signed by key A); while A1 and A2 write, the engineer posts the job of release B
(signed by key B); the operator's token and an unsigned job are refused; an operator badge is
typed into the page at a scanner's speed; A3 and A4, plugged in afterwards, get release B with
the badge's operator. Every control is in the journal's events. Headless Chromium for the page.

usage: changeover_test.py"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "plant"))
from engines import BIN, Failed, emulator, spawn, stop_all, wait_until

FAILURES = []
USB_ID = "1a86:7523"


def check(name, ok, detail=""):
    print("%s  %s%s" % ("ok  " if ok else "FAIL", name, "" if ok else ": " + detail), flush=True)
    if not ok:
        FAILURES.append(name)


def minisign(*args):
    subprocess.run(["minisign"] + list(args), check=True, capture_output=True, stdin=subprocess.DEVNULL)


def key_id(pub):
    # 16 hex digits: the comment leaves out leading zeros.
    return open(pub).read().split("public key ")[1].split()[0].zfill(16)


def make_release(work, name, size, seed, key, station="line7"):
    image = bytes((i * seed + 7) & 0xFF for i in range(size))
    with open(os.path.join(work, name + ".krn"), "wb") as f:
        f.write(image)
    job = {"release": name, "file": name + ".krn", "sha256": hashlib.sha256(image).hexdigest(), "match": "usb:" + USB_ID,
           "station": station, "slots": {"1-1.%d" % n: "A%d" % n for n in range(1, 5)}}
    path = os.path.join(work, name + ".json")
    with open(path, "w") as f:
        json.dump(job, f, indent=1)
    minisign("-S", "-s", key, "-m", path, "-t", "release=" + name)
    return path


def post(url, path, token, body):
    request = urllib.request.Request(url + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, json.loads(reply.read() or b"{}")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"{}")


def get_state(url, token):
    request = urllib.request.Request(url + "api/state", headers={"Authorization": "Bearer " + token})
    with urllib.request.urlopen(request, timeout=10) as reply:
        return json.loads(reply.read())


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    for flag in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync", "--window-size=1280,900"]:
        options.add_argument(flag)
    options.binary_location = "/usr/bin/chromium"
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def main():
    with tempfile.TemporaryDirectory(prefix="kelmo_changeover_") as work:
        try:
            run(work)
        except Failed as failure:
            check("changeover", False, str(failure))
        finally:
            stop_all()
    if FAILURES:
        print("changeover_test: %d failed: %s" % (len(FAILURES), ", ".join(FAILURES)))
        return 1
    print("changeover_test: all passed")
    return 0


def run(work):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    for k in ("a", "b"):
        minisign("-G", "-W", "-f", "-p", os.path.join(work, k + ".pub"), "-s", os.path.join(work, k + ".key"))
    with open(os.path.join(work, "trust.pub"), "w") as f:
        f.write("# release keys of the line: A and, rotated in, B\n")
        for k in ("a", "b"):
            if k == "b":
                f.write("# B: Ines Duarte's release key\n")
            f.write(open(os.path.join(work, k + ".pub")).read().splitlines()[1] + "\n")
    job_a = make_release(work, "A", 48 * 1024, 3, os.path.join(work, "a.key"))
    job_b = make_release(work, "B", 48 * 1024, 5, os.path.join(work, "b.key"))
    operator_token, engineer_token = "operator-token-0123456789", "engineer-token-9876543210"
    # The engineer's token file names its engineer; the operator's is a bare token.
    for name, text in (("op.token", operator_token + "\n"), ("eng.token", engineer_token + "\nname: Ines Duarte\n")):
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
    links = [os.path.join(work, "socket-A%d" % n) for n in range(1, 5)]
    described = ";".join("%s,%s,KS%04d,1-1.%d" % (link, USB_ID, n, n) for n, link in enumerate(links, 1))
    journal = os.path.join(work, "line7.sqlite")
    station = spawn([os.path.join(BIN, "kelmo_flash"), "station", "--job", job_a, "--trust", os.path.join(work, "trust.pub"), "--no-wait",
                     "--serve", "127.0.0.1:0", "--token-file", os.path.join(work, "op.token"), "--engineer-token-file",
                     os.path.join(work, "eng.token"), "--journal", journal],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=dict(os.environ, KELMO_ISP_SYSTEM_PORTS="0",
                                                                                           KELMO_ISP_USB_PORTS=described))
    said = []
    import threading
    threading.Thread(target=lambda: [said.append(l) for l in station.stdout], daemon=True).start()
    line = wait_until("the console's address", lambda: next((l for l in list(said) if l.startswith("console: ")), None), 30)
    url = line.split()[1]
    for n in (0, 1):
        os.symlink(emulator("--baud", "115200"), links[n])
    wait_until("A1 and A2 writing", lambda: sum(s["state"] == "writing" for s in get_state(url, operator_token)["slots"]) == 2, 60)

    check("the station says the trust and the job's signer at start",
          any(l.startswith("release A, signed by ") and "(trust: " + os.path.join(work, "trust.pub") + ")" in l for l in said), "\n".join(said[:8]))
    job_text = open(job_b).read()
    signature = open(job_b + ".minisig").read()
    status, answer = post(url, "api/job", engineer_token, {"job": job_text, "signature": signature, "check": True})
    check("a check names the release and its signer, and takes nothing", status == 200 and
          answer.get("reason", "").startswith("release B for station line7, signed by ") and "(B: Ines Duarte's release key)" in answer["reason"]
          and get_state(url, operator_token)["job"]["release"] == "A", "%d %s" % (status, answer))
    status, answer = post(url, "api/job", operator_token, {"job": job_text, "signature": signature})
    check("the operator's token cannot change the release", status == 403, "%d %s" % (status, answer))
    status, answer = post(url, "api/job", engineer_token, {"job": job_text, "signature": ""})
    check("an unsigned job is refused with the reason", status == 422 and "no signature" in answer.get("reason", ""), "%d %s" % (status, answer))
    other_line = make_release(work, "B-line8", 16 * 1024, 11, os.path.join(work, "b.key"), station="line8")
    status, answer = post(url, "api/job", engineer_token, {"job": open(other_line).read(), "signature": open(other_line + ".minisig").read()})
    check("a job signed for another station is refused with the reason", status == 422 and "line8" in answer.get("reason", ""),
          "%d %s" % (status, answer))
    since_before = get_state(url, operator_token)["counts"]["since"]
    time.sleep(1.1)  # the counters' time is in whole seconds
    status, answer = post(url, "api/job", engineer_token, {"job": job_text, "signature": signature})
    check("the engineer's signed job is taken", status == 202, "%d %s" % (status, answer))
    # The page's state follows at the station's next look: wait for it, then read what it says.
    try:
        state = wait_until("the state naming release B", lambda: (lambda st: st if st["job"]["release"] == "B" else None)(
            get_state(url, operator_token)), 10)
    except Failed:
        state = get_state(url, operator_token)
    check("A1 and A2 write on, on release A", [s["release"] for s in state["slots"][:2]] == ["A", "A"] and state["job"]["release"] == "B",
          json.dumps(state)[:400])
    check("the changeover restarts the counters, with the two under way in them", state["counts"]["attempts"] == 2 and
          state["counts"]["since"] > since_before, "%s, before %s" % (json.dumps(state["counts"]), since_before))

    # The badge, typed at a scanner's speed into the page's field, then Return.
    driver = browser()
    try:
        driver.get(url + "?token=" + operator_token)
        field = wait_until("the operator field", lambda: driver.find_element(By.ID, "operator-field"), 30)
        check("an operator sees no release control", not driver.find_element(By.ID, "changeover").is_displayed())
        for c in "BADGE-0042":
            field.send_keys(c)
            time.sleep(0.004)
        field.send_keys(Keys.RETURN)
        wait_until("the badge's operator", lambda: get_state(url, operator_token)["operator"] == "BADGE-0042", 20)
        driver.get(url + "?token=" + engineer_token)
        wait_until("the engineer's release control", lambda: driver.find_element(By.ID, "changeover").is_displayed(), 20)
        check("the engineer sees the release control", True)
        role = wait_until("the page's role", lambda: driver.find_element(By.ID, "role").text, 20)
        check("the page says its role and whose token it is", "engineer Ines Duarte" in role, role)
        # A changeover from the page is confirmed first, naming the release and its signer.
        driver.find_element(By.ID, "job-file").send_keys(job_a)
        driver.find_element(By.ID, "sig-file").send_keys(job_a + ".minisig")
        driver.find_element(By.ID, "change-release").click()
        from selenium.webdriver.support.ui import WebDriverWait
        from selenium.webdriver.support import expected_conditions
        alert = WebDriverWait(driver, 20).until(expected_conditions.alert_is_present())
        asked = alert.text
        alert.dismiss()
        check("the page asks to confirm, naming the release and its signer", asked.startswith("Change this station to release A for station line7")
              and "signed by " in asked, asked)
        said_now = wait_until("the page's answer", lambda: driver.find_element(By.ID, "changeover-said").text, 20)
        check("dismissed: nothing changed", said_now == "not changed" and get_state(url, operator_token)["job"]["release"] == "B", said_now)
    finally:
        driver.quit()

    for n in (2, 3):
        os.symlink(emulator("--baud", "115200"), links[n])
    wait_until("four passed", lambda: get_state(url, operator_token)["counts"]["passed"] == 4, 120)
    station.terminate()
    station.wait(60)

    records = {r["label"]: r for r in json.loads("[" + ",".join(subprocess.run(
        [os.path.join(BIN, "kelmo_flash"), "records", "--journal", journal, "--json"], capture_output=True, text=True).stdout.split()) + "]")}
    a, b = key_id(os.path.join(work, "a.pub")), key_id(os.path.join(work, "b.pub"))
    for label, release, signer, operator in (("A1", "A", a, ""), ("A2", "A", a, ""), ("A3", "B", b, "BADGE-0042"), ("A4", "B", b, "BADGE-0042")):
        r = records.get(label, {})
        check("%s: release %s, signed by %s, operator %s" % (label, release, signer, operator or "(none)"),
              r.get("release") == release and r.get("signer") == signer and r.get("operator") == operator and r.get("outcome") == "success",
              json.dumps(r)[:300])
    events = [json.loads(l) for l in subprocess.run([os.path.join(BIN, "kelmo_flash"), "records", "--journal", journal, "--events", "--json"],
                                                   capture_output=True, text=True).stdout.splitlines() if l.strip()]
    kinds = [(e["kind"], e["role"], e["from"]) for e in reversed(events)]
    check("the events: three refused changeovers, the changeover, the operator",
          kinds == [("changeover_refused", "operator", "127.0.0.1"), ("changeover_refused", "engineer", "127.0.0.1"),
                    ("changeover_refused", "engineer", "127.0.0.1"), ("changeover", "engineer", "127.0.0.1"),
                    ("operator", "operator", "127.0.0.1")], str(kinds))
    changeover = next((e for e in events if e["kind"] == "changeover"), {})
    check("the changeover names the engineer whose token it was, and the signer with the trust's comment",
          changeover.get("who") == "Ines Duarte" and changeover.get("signer") == b + " (B: Ines Duarte's release key)", json.dumps(changeover))
    table = subprocess.run([os.path.join(BIN, "kelmo_flash"), "records", "--journal", journal, "--events"], capture_output=True, text=True).stdout
    check("records --events as a table", table.startswith("time") and "signed by " + b in table, table[:500])


if __name__ == "__main__":
    sys.exit(main())
