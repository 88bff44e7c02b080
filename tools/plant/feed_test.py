#!/usr/bin/python3
"""The plant feed against a real Mosquitto broker, a real subscriber with a persistent session
(QoS 1) and the plant's collector on a real PostgreSQL, whose acknowledgement alone makes a
record delivered: every record of the journal arrives, through a broker restart, a station
killed mid-run, a broker that is down for the whole run, a wrong password and a CA that is not
the broker's. The scanners are emulated on pseudo-terminals, paced at 115200 baud.

usage: feed_test.py [SCENARIO...]"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engines import (Broker, Collector, Failed, Postgres, Relay, Station, Subscriber, emulator, journal_records, port_open, retained,
                     stop_all, wait_until, write_job)

IMAGE = 24 * 1024  # about 4.5 s an upgrade at 115200 baud
ROOT_TOPIC = "acme/plant1/line3/station2"
FAILURES = []
PG = []  # the one PostgreSQL server of the run


def collector(broker_url, name, extra=()):
    """The plant's collector for this scenario, on a database of its own."""
    return Collector(broker_url, ROOT_TOPIC.rsplit("/", 1)[0], PG[0].database(name), serve=False, extra=extra)


def check(name, ok, detail=""):
    print("%s  %s%s" % ("ok  " if ok else "FAIL", name, "" if ok else ": " + detail), flush=True)
    if not ok:
        FAILURES.append(name)


def scanners(n, *args):
    return [emulator("--baud", "115200", *args) for _ in range(n)]


def slowest(records):
    return max(r["seconds"] for r in records) if records else 0


def same_set(name, journal, received):
    ids = [r["record_id"] for r in journal]
    got = {r["record_id"] for r in received}
    check(name + ": every record of the journal arrived", set(ids) == got, "journal %s, received %s" % (sorted(ids), sorted(got)))
    seqs = sorted(r["seq"] for r in journal)
    check(name + ": seq 1..N without a gap", seqs == list(range(1, len(seqs) + 1)), str(seqs))


def four_scanners(work):
    broker = Broker(os.path.join(work, "broker")).start()
    sub = Subscriber(broker.port, ROOT_TOPIC + "/#", "plant-sub-1")
    collector(broker.url(), "four")
    ports = scanners(4)
    job = write_job(work, ports, ["A1", "A2", "A3", "A4"], IMAGE)
    journal = os.path.join(work, "s.sqlite")
    station = Station(["--job", job, "--no-wait", "--journal", journal, "--mqtt", broker.url(), "--topic", ROOT_TOPIC])
    wait_until("four records", lambda: station.state().get("counts", {}).get("passed") == 4, 90)
    wait_until("the feed caught up", lambda: "connected (0 records waiting)" in station.feed(), 30)
    wait_until("four records at the subscriber", lambda: len(sub.records()) >= 4, 30)
    # A control on the page is an audit event, and goes on ROOT/event.
    request = urllib.request.Request(station.url + "/api/operator", data=b'{"name": "Ana"}', method="POST")
    urllib.request.urlopen(request, timeout=10).close()
    event = wait_until("the operator's event at the subscriber", lambda: sub.payloads("event"), 30)
    check("four: an audit event on ROOT/event", json.loads(event[0]).get("kind") == "operator", event[0])
    check("four: the station stops in order", station.stop() == 130, station.stderr())
    records = journal_records(journal)
    same_set("four", records, sub.records())
    status = json.loads(retained(broker.port, ROOT_TOPIC + "/status") or "{}")
    check("four: retained status offline after an orderly stop", status.get("status") == "offline", str(status))
    state = json.loads(retained(broker.port, ROOT_TOPIC + "/state") or "{}")
    check("four: retained state is the console's", state.get("counts", {}).get("passed") == 4, str(state)[:300])
    check("four: the status named the station and release", status.get("station") == "line3-s2" and status.get("release") == "K7 2.31",
          str(status))
    sub.stop()
    broker.stop()
    return slowest(records)


def broker_restarted(work, calm):
    broker = Broker(os.path.join(work, "broker")).start()
    sub = Subscriber(broker.port, ROOT_TOPIC + "/#", "plant-sub-2")
    collector(broker.url(), "restart")
    ports = scanners(4)
    job = write_job(work, ports, ["A1", "A2", "A3", "A4"], IMAGE)
    journal = os.path.join(work, "s.sqlite")
    station = Station(["--job", job, "--no-wait", "--journal", journal, "--mqtt", broker.url(), "--topic", ROOT_TOPIC])
    wait_until("the feed connected", lambda: "plant feed: connected" in station.feed(), 30)
    broker.stop()
    waiting = wait_until("records waiting while the broker is away",
                         lambda: station.feed() if "not connected (4 records waiting)" in station.feed() else None, 90)
    check("restart: the page says the feed is away and what waits", waiting.startswith("plant feed: not connected (4 records waiting)"), waiting)
    broker.start()
    wait_until("the waiting count back to zero", lambda: "connected (0 records waiting)" in station.feed(), 60)
    wait_until("four records at the subscriber", lambda: len({r["record_id"] for r in sub.records()}) >= 4, 30)
    station.stop()
    records = journal_records(journal)
    same_set("restart", records, sub.records())
    # Reported, not asserted: a shared machine's noise is larger than what is looked for here.
    print("      slowest upgrade: %.2f s with the broker away, %.2f s with it there" % (slowest(records), calm), flush=True)
    check("restart: the scanners all passed", all(r["outcome"] == "success" for r in records))
    sub.stop()
    broker.stop()


def killed(work):
    broker = Broker(os.path.join(work, "broker")).start()
    sub = Subscriber(broker.port, ROOT_TOPIC + "/#", "plant-sub-3")
    collector(broker.url(), "kill")
    relay = Relay(broker.port)
    quick, slow = scanners(1)[0], emulator("--baud", "115200", "--write-ms", "40")
    job = write_job(work, [quick, slow], ["A1", "A2"], IMAGE)
    journal = os.path.join(work, "s.sqlite")
    station = Station(["--job", job, "--no-wait", "--journal", journal, "--mqtt", relay.url(), "--topic", ROOT_TOPIC])
    wait_until("the feed connected", lambda: "plant feed: connected" in station.feed(), 30)
    online = json.loads(retained(broker.port, ROOT_TOPIC + "/status") or "{}")
    check("kill: status online while it runs", online.get("status") == "online", str(online))
    relay.hold()  # what the station sends now never reaches the broker
    wait_until("A1's record waiting", lambda: "(1 record waiting)" in station.feed(), 60)
    station.stop(signal.SIGKILL)
    offline = wait_until("the Last Will", lambda: json.loads(retained(broker.port, ROOT_TOPIC + "/status") or "{}").get("status") == "offline" and True, 30)
    check("kill: the Last Will says offline between the two", offline)
    check("kill: the record never reached the subscriber", sub.records() == [], str(sub.records()))
    first = journal_records(journal)
    check("kill: the journal kept the record shown", len(first) == 1, str(first))
    relay.cut()
    again = emulator()
    job = write_job(work, [again], ["A1"], IMAGE)
    station = Station(["--job", job, "--no-wait", "--journal", journal, "--mqtt", broker.url(), "--topic", ROOT_TOPIC])
    wait_until("both records delivered", lambda: len({r["record_id"] for r in sub.records()}) >= 2, 60)
    station.stop()
    records = journal_records(journal)
    same_set("kill", records, sub.records())
    check("kill: seq went on", sorted(r["seq"] for r in records) == [1, 2])
    sub.stop()
    broker.stop()


def broker_late(work):
    folder = os.path.join(work, "broker")
    broker = Broker(folder).start()
    sub = Subscriber(broker.port, ROOT_TOPIC + "/#", "plant-sub-4")
    collector(broker.url(), "late")
    wait_until("the subscriber's session", lambda: "plant-sub-4" in open(os.path.join(folder, "mosquitto.log")).read(), 10)
    time.sleep(1.5)  # one autosave: the session outlives the broker
    broker.stop()
    ports = scanners(2)
    job = write_job(work, ports, ["A1", "A2"], IMAGE)
    journal = os.path.join(work, "s.sqlite")
    station = Station(["--job", job, "--no-wait", "--journal", journal, "--mqtt", broker.url(), "--topic", ROOT_TOPIC])
    wait_until("both passed without a broker", lambda: station.state().get("counts", {}).get("passed") == 2, 90)
    # The feed counts what waits between its tries, a moment after the records are journaled.
    waits = lambda: "not connected (2 records waiting)" in station.feed()
    try:
        wait_until("the page counting both records", waits, 10)
    except Failed:
        pass
    check("late: the page says what waits", waits(), station.feed())
    broker.start()
    wait_until("delivered once the broker is there", lambda: "connected (0 records waiting)" in station.feed(), 60)
    wait_until("both at the subscriber", lambda: len(sub.records()) >= 2, 30)
    station.stop()
    same_set("late", journal_records(journal), sub.records())
    sub.stop()
    broker.stop()


def refused(work):
    folder = os.path.join(work, "broker")
    os.makedirs(folder)
    passwords = os.path.join(folder, "passwords")
    subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, "station2", "right-password"], check=True)
    port = Broker(folder).port
    tls_port = Broker(folder).port
    named_port = Broker(folder).port
    ca = make_certificates(folder)
    broker = Broker(folder, port, ["listener %d 127.0.0.1" % port, "allow_anonymous false", "password_file " + passwords,
                                   "listener %d 127.0.0.1" % tls_port, "cafile " + ca["ca"], "certfile " + ca["cert"],
                                   "keyfile " + ca["key"], "allow_anonymous true",
                                   # Signed by the right CA, for another host: its name must be checked.
                                   "listener %d 127.0.0.1" % named_port, "cafile " + ca["ca"], "certfile " + ca["named"],
                                   "keyfile " + ca["namedkey"]]).start()
    wait_until("the TLS listeners", lambda: port_open(tls_port) and port_open(named_port), 10)
    auth = os.path.join(work, "mqtt.auth")
    with open(auth, "w") as f:
        f.write("station2\nwrong-password\n")
    os.chmod(auth, 0o600)
    for name, args, said in [
        ("a wrong password", ["--mqtt", "mqtt://127.0.0.1:%d" % port, "--mqtt-auth", auth], "--mqtt-auth"),
        ("a CA that is not the broker's", ["--mqtt", "mqtts://127.0.0.1:%d" % tls_port, "--mqtt-ca", ca["other"]], "TLS"),
        ("the right CA's certificate for another host", ["--mqtt", "mqtts://127.0.0.1:%d" % named_port, "--mqtt-ca", ca["ca"]], "TLS"),
    ]:
        ports = scanners(1)
        job = write_job(work, ports, ["A1"], 8 * 1024)
        journal = os.path.join(work, name.replace(" ", "_") + ".sqlite")
        station = Station(["--job", job, "--no-wait", "--journal", journal, "--topic", ROOT_TOPIC] + args)
        wait_until(name + ": the scanner passed", lambda: station.state().get("counts", {}).get("passed") == 1, 60)
        line = wait_until(name + ": told, with the record waiting",
                          lambda: station.feed() if said in station.feed() and "(1 record waiting)" in station.feed() else None, 30)
        check(name + ": said plainly, the station flashes on", line.startswith("plant feed: not connected (1 record waiting): "), line)
        print("      " + line, flush=True)
        check(name + ": the password is never shown", "wrong-password" not in station.stderr() + line)
        station.stop()
        check(name + ": journaled", len(journal_records(journal)) == 1)
    # The broker's own CA: delivered over TLS.
    collector("mqtts://127.0.0.1:%d" % tls_port, "tls", ["--mqtt-ca", ca["ca"]])
    ports = scanners(1)
    job = write_job(work, ports, ["A1"], 8 * 1024)
    journal = os.path.join(work, "tls.sqlite")
    station = Station(["--job", job, "--no-wait", "--journal", journal, "--topic", ROOT_TOPIC, "--mqtt", "mqtts://127.0.0.1:%d" % tls_port,
                       "--mqtt-ca", ca["ca"]])
    wait_until("the record delivered over TLS", lambda: station.state().get("counts", {}).get("passed") == 1 and
               "plant feed: connected (0 records waiting)" in station.feed(), 60)
    station.stop()
    check("TLS with the broker's CA delivers", True)
    broker.stop()


def make_certificates(folder):
    """A CA, the broker's certificate signed by it, one it signed for another host name, and
    another CA the station may be given."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True)
    paths = {k: os.path.join(folder, k + ".pem") for k in ("ca", "cakey", "cert", "key", "named", "namedkey", "other", "otherkey")}
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=plant CA", "-keyout", paths["cakey"], "-out", paths["ca"])
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=other CA", "-keyout", paths["otherkey"], "-out", paths["other"])
    for name, host, san in (("cert", "127.0.0.1", "IP:127.0.0.1"), ("named", "plant-other.example", "DNS:plant-other.example")):
        key = paths["key" if name == "cert" else name + "key"]
        csr, ext = os.path.join(folder, name + ".csr"), os.path.join(folder, name + ".cnf")
        run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + host, "-keyout", key, "-out", csr)
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\n" % san)
        run("x509", "-req", "-in", csr, "-CA", paths["ca"], "-CAkey", paths["cakey"], "-CAcreateserial", "-days", "2",
            "-extfile", ext, "-out", paths[name])
    return paths


def main():
    wanted = sys.argv[1:] or ["four", "restart", "kill", "late", "refused"]
    with tempfile.TemporaryDirectory(prefix="kelmo_feed_") as work:
        os.environ["XDG_STATE_HOME"] = os.path.join(work, "state")
        calm = 0
        try:
            PG.append(Postgres().start())
            for name in wanted:
                folder = os.path.join(work, name)
                os.makedirs(folder)
                print("-- %s" % name, flush=True)
                try:
                    if name == "four":
                        calm = four_scanners(folder)
                    elif name == "restart":
                        broker_restarted(folder, calm)
                    elif name == "kill":
                        killed(folder)
                    elif name == "late":
                        broker_late(folder)
                    elif name == "refused":
                        refused(folder)
                except Failed as e:
                    check(name, False, str(e))
                finally:
                    stop_all()
        finally:
            stop_all()
            if PG:
                PG[0].remove()
    if FAILURES:
        print("feed_test: %d failed: %s" % (len(FAILURES), ", ".join(FAILURES)))
        return 1
    print("feed_test: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
