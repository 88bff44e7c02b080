"""The plant's real engines for tests: a Mosquitto broker on a free loopback port with
persistence, a subscriber with a persistent session, scanners emulated on pseudo-terminals, and a
TCP relay that can hold a station's traffic to show what the broker never got. Everything started
here is stopped by stop_all(), whatever the outcome."""
import hashlib
import json
import os
import select
import signal
import socket
import subprocess
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = os.environ.get("KELMO_BIN", os.path.join(ROOT, "build", "bin"))
STARTED = []


class Failed(Exception):
    pass


def wait_until(what, done, seconds=60, every=0.1):
    until = time.time() + seconds
    while time.time() < until:
        value = done()
        if value:
            return value
        time.sleep(every)
    raise Failed("%s did not happen within %d s" % (what, seconds))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def spawn(args, **kwargs):
    proc = subprocess.Popen(args, **kwargs)
    STARTED.append(proc)
    return proc


def stop_all():
    for proc in reversed(STARTED):
        if proc.poll() is None:
            try:
                os.kill(proc.pid, signal.SIGCONT)
            except OSError:
                pass
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    STARTED.clear()


class Broker:
    """mosquitto on a loopback port of its own, persistence in folder; extra: config lines."""

    def __init__(self, folder, port=None, extra=()):
        self.folder = folder
        self.port = port or free_port()
        self.conf = os.path.join(folder, "mosquitto.conf")
        os.makedirs(folder, exist_ok=True)
        with open(self.conf, "w") as f:
            f.write("persistence true\npersistence_location %s/\nautosave_interval 1\n" % folder)
            f.write("log_dest file %s/mosquitto.log\n" % folder)
            if os.geteuid() == 0:
                f.write("user root\n")  # else it drops to a user that cannot write our folder
            if not any(line.startswith("listener") for line in extra):
                f.write("listener %d 127.0.0.1\nallow_anonymous true\n" % self.port)
            for line in extra:
                f.write(line + "\n")
        self.proc = None

    def start(self):
        self.proc = spawn(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until("the broker listening on %d" % self.port, lambda: port_open(self.port) or self.proc.poll() is not None, 20)
        if self.proc.poll() is not None:
            raise Failed("mosquitto ended at start: %s" % open(os.path.join(self.folder, "mosquitto.log")).read()[-2000:])
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(20)
        self.proc = None

    def url(self):
        return "mqtt://127.0.0.1:%d" % self.port


class Subscriber:
    """mosquitto_sub with a persistent session (QoS 1, a fixed client id): every message under
    topic, as (topic, payload), in the order it came; it reconnects by itself."""

    def __init__(self, port, topic, client_id, extra=()):
        self.messages = []
        self.lock = threading.Lock()
        self.proc = spawn(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-q", "1", "-c", "-i", client_id,
                           "-v"] + list(extra), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            topic, _, payload = line.rstrip("\n").partition(" ")
            with self.lock:
                self.messages.append((topic, payload))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)

    def payloads(self, leaf):
        with self.lock:
            return [p for t, p in self.messages if t.endswith("/" + leaf)]

    def records(self):
        return [json.loads(p) for p in self.payloads("record")]


def retained(port, topic, seconds=5):
    """What the broker holds retained on topic, or None."""
    out = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-C", "1", "-W", str(seconds), "--retained-only"],
                         capture_output=True, text=True)
    return out.stdout.strip() or None


def emulator(*args):
    proc = spawn([os.path.join(BIN, "kelmo_scanner_emu")] + list(args), stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([proc.stdout], [], [], 20)
    line = proc.stdout.readline() if ready else ""
    if not line.strip():
        raise Failed("the emulator printed no port")
    return line.strip()


def write_job(folder, ports, labels, image_size, release="K7 2.31", station="line3-s2"):
    image = bytes((i * 7 + 3) & 0xFF for i in range(image_size))
    with open(os.path.join(folder, "k7.krn"), "wb") as f:
        f.write(image)
    job = {"release": release, "station": station, "file": "k7.krn", "sha256": hashlib.sha256(image).hexdigest(),
           "ports": ports, "slots": dict(zip(ports, labels))}
    path = os.path.join(folder, "job.json")
    with open(path, "w") as f:
        json.dump(job, f)
    return path


class Station:
    """kelmo_flash station with its console; --json keeps stdout for records."""

    def __init__(self, args, env=None, prefix=()):
        self.proc = spawn(list(prefix) + [os.path.join(BIN, "kelmo_flash"), "station", "--json", "--serve", "127.0.0.1:0"] + args,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=dict(os.environ, KELMO_ISP_SYSTEM_PORTS="0", **(env or {})))
        self.err = []
        self.out = []
        threading.Thread(target=self._read, args=(self.proc.stderr, self.err), daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stdout, self.out), daemon=True).start()
        line = wait_until("the console's address", lambda: next((l for l in list(self.err) if l.startswith("console: ")), None), 30)
        self.url = line.split()[1].rstrip("/")

    @staticmethod
    def _read(stream, lines):
        for line in stream:
            lines.append(line.rstrip("\n"))

    def state(self):
        try:
            with urllib.request.urlopen(self.url + "/api/state", timeout=5) as r:
                return json.loads(r.read())
        except OSError:
            return {}

    def feed(self):
        return self.state().get("feed", "")

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        try:
            return self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise Failed("the station did not stop within 60 s of signal %d" % sig)

    def stderr(self):
        return "\n".join(self.err)


def journal_records(path):
    out = subprocess.run([os.path.join(BIN, "kelmo_flash"), "records", "--journal", path, "--json"], capture_output=True, text=True)
    if out.returncode != 0:
        raise Failed("records: %s" % out.stderr)
    return [json.loads(l) for l in out.stdout.splitlines() if l.strip()]


class Relay:
    """A TCP relay from a loopback port to the broker. hold() keeps what the station sends from
    the broker (as a network that stopped carrying it); cut() drops both sides at once, the way a
    pulled cable or a dead station looks to the broker."""

    def __init__(self, target_port):
        self.target = target_port
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]
        self.holding = False
        self.pairs = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target))
            self.pairs.append((client, upstream))
            threading.Thread(target=self._pump, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, False), daemon=True).start()

    def _pump(self, src, dst, from_station):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if from_station and self.holding:
                    continue  # lost on the way
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.close()
            except OSError:
                pass

    def hold(self):
        self.holding = True

    def cut(self):
        for a, b in self.pairs:
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        self.pairs = []
        self.holding = False

    def url(self):
        return "mqtt://127.0.0.1:%d" % self.port


def _pg_bin(name):
    for folder in sorted(__import__("glob").glob("/usr/lib/postgresql/*/bin"), reverse=True):
        if os.path.exists(os.path.join(folder, name)):
            return os.path.join(folder, name)
    return name


class Postgres:
    """A PostgreSQL server of the test's own: initdb and pg_ctl in a fresh folder, as the
    postgres user when we are root, listening only on a Unix socket in that folder."""

    def __init__(self):
        self.folder = __import__("tempfile").mkdtemp(prefix="kelmo_pg_")
        self.port = free_port()
        self.as_user = []
        if os.geteuid() == 0:
            import pwd
            pw = pwd.getpwnam("postgres")
            os.chown(self.folder, pw.pw_uid, pw.pw_gid)
            self.as_user = ["runuser", "-u", "postgres", "--"]
        self.data = os.path.join(self.folder, "data")
        out = subprocess.run(self.as_user + [_pg_bin("initdb"), "-D", self.data, "-U", "postgres", "-A", "trust", "--no-sync"],
                             capture_output=True, text=True)
        if out.returncode != 0:
            raise Failed("initdb: " + out.stderr[-1000:])
        with open(os.path.join(self.data, "postgresql.conf"), "a") as f:
            f.write("listen_addresses = ''\nunix_socket_directories = '%s'\nport = %d\nfsync = on\n" % (self.folder, self.port))

    def conninfo(self):
        return "host=%s port=%d dbname=postgres user=postgres" % (self.folder, self.port)

    def start(self):
        out = subprocess.run(self.as_user + [_pg_bin("pg_ctl"), "-D", self.data, "-l", os.path.join(self.folder, "log"), "-w", "-t", "60", "start"],
                             capture_output=True, text=True)
        if out.returncode != 0:
            raise Failed("pg_ctl start: " + out.stderr[-1000:] + open(os.path.join(self.folder, "log")).read()[-1000:])
        return self

    def stop(self, mode="fast"):
        subprocess.run(self.as_user + [_pg_bin("pg_ctl"), "-D", self.data, "-m", mode, "-w", "stop"], capture_output=True)

    def database(self, name):
        """A database of its own on this server (one per scenario: a topic binds one station), as a conninfo."""
        self.query("CREATE DATABASE %s" % name)
        return "host=%s port=%d dbname=%s user=postgres" % (self.folder, self.port, name)

    def query(self, sql, database="postgres"):
        out = subprocess.run(["psql", "-h", self.folder, "-p", str(self.port), "-U", "postgres", "-d", database, "-At", "-c", sql],
                             capture_output=True, text=True)
        if out.returncode != 0:
            raise Failed("psql: " + out.stderr)
        return out.stdout

    def remove(self):
        self.stop("immediate")
        subprocess.run(["rm", "-rf", self.folder])


class Collector:
    """kelmo_flash collect with its page, its stderr read as it comes."""

    def __init__(self, broker_url, root, conninfo, serve=True, extra=()):
        args = [os.path.join(BIN, "kelmo_flash"), "collect", "--mqtt", broker_url, "--topic", root, "--db", conninfo] + list(extra)
        if serve:
            args += ["--serve", "127.0.0.1:0"]
        self.proc = spawn(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.err = []
        threading.Thread(target=Station._read, args=(self.proc.stderr, self.err), daemon=True).start()
        self.url = None
        if serve:
            line = wait_until("the plant page's address", lambda: next((l for l in list(self.err) if l.startswith("plant page: ")), None), 30)
            self.url = line.split()[2].rstrip("/")

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=5) as r:
            return json.loads(r.read())

    def stderr(self):
        return "\n".join(self.err)
