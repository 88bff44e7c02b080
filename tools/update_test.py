#!/usr/bin/python3
"""The desk's releases against real servers: a signed index served by nginx over HTTP and over
HTTPS (with a CA made here), and the same from a folder, each case run by `kelmo_flash update`
against the emulator. A row per case and source: exit status, the message, and what the scanner
got (nothing but its identification where the release is refused; not a byte where the index is).
Then the cut upgrade: the emulator pulled mid-write, one with the same USB identity plugged in,
and the upgrade finished offline from the cache. The index of the good case is made by the
README's recipe: `kelmo_flash index add`, then `minisign -S`.

usage: update_test.py"""
import hashlib
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "plant"))
from engines import BIN, Failed, free_port, port_open, spawn, stop_all, wait_until

FLASH = os.path.join(BIN, "kelmo_flash")
PRODUCT = "0A0B0C0D"
FAILURES = []


def check(name, ok, detail=""):
    print("%s  %s%s" % ("ok  " if ok else "FAIL", name, "" if ok else ": " + detail), flush=True)
    if not ok:
        FAILURES.append(name)


def run(*args, **kwargs):
    return subprocess.run(list(args), capture_output=True, text=True, stdin=subprocess.DEVNULL, **kwargs)


def image(size, seed, product=PRODUCT):
    data = bytearray((i * seed + 11) & 0xFF for i in range(size))
    data[0x1100:0x1104] = bytes.fromhex(product)
    return bytes(data)


class Emulator:
    def __init__(self, work, name, *args):
        self.summary = os.path.join(work, name + ".summary.json")
        self.proc = spawn([os.path.join(BIN, "kelmo_scanner_emu"), "--product", PRODUCT, "--summary-json", self.summary] + list(args),
                          stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        self.port = self.proc.stdout.readline().strip() if ready else ""
        if not self.port:
            raise Failed("the emulator printed no port")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)
        with open(self.summary) as f:
            return json.load(f)


class Nginx:
    """nginx on two loopback ports, HTTP and HTTPS, serving root; its own folder for everything."""

    def __init__(self, work, root, cert, key):
        self.dir = os.path.join(work, "nginx")
        os.makedirs(self.dir)
        self.http, self.https = free_port(), free_port()
        self.log = os.path.join(self.dir, "access.log")
        common = """
          root %(root)s;
          absolute_redirect off;
          location /slow/ { limit_rate 120k; }
          location /moved/ { rewrite ^/moved/(.*)$ /good/$1 permanent; }
          location /elsewhere/ { rewrite ^/elsewhere/(.*)$ http://127.0.0.2:%(http)d/good/$1 redirect; }
        """ % {"root": root, "http": self.http}
        conf = """
daemon off;
master_process off;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 64; }
http {
  access_log %(log)s;
  client_body_temp_path %(dir)s/body;
  proxy_temp_path %(dir)s/proxy;
  fastcgi_temp_path %(dir)s/fastcgi;
  uwsgi_temp_path %(dir)s/uwsgi;
  scgi_temp_path %(dir)s/scgi;
  types { application/json json; }
  default_type application/octet-stream;
  server { listen 127.0.0.1:%(http)d; %(common)s }
  server { listen 127.0.0.1:%(https)d ssl; ssl_certificate %(cert)s; ssl_certificate_key %(key)s; %(common)s }
}
""" % {"dir": self.dir, "log": self.log, "http": self.http, "https": self.https, "common": common, "cert": cert, "key": key}
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)

    def start(self):
        self.proc = spawn(["/usr/sbin/nginx", "-p", self.dir, "-c", self.conf], stderr=subprocess.PIPE, text=True)
        wait_until("nginx listening", lambda: port_open(self.http) and port_open(self.https), 20)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)

    def requests(self, path):
        """(status, bytes) of every request of path, in order."""
        out = []
        with open(self.log) as f:
            for line in f:
                parts = line.split('"')
                if len(parts) > 2 and parts[1].split(" ")[1:2] == [path]:
                    fields = parts[2].split()
                    out.append((int(fields[0]), int(fields[1])))
        return out


def make_certs(work):
    """A CA, a server certificate for 127.0.0.1 it signed, and another CA that signed nothing here."""
    d = os.path.join(work, "tls")
    os.makedirs(d)
    p = lambda n: os.path.join(d, n)
    for ca in ("ca", "other-ca"):
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p(ca + ".key"), "-out", p(ca + ".pem"),
            "-days", "2", "-subj", "/CN=kelmo test " + ca, check=True)
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("server.key"), "-out", p("server.csr"),
        "-subj", "/CN=127.0.0.1", check=True)
    with open(p("ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
        "-out", p("server.pem"), "-days", "2", "-extfile", p("ext"), check=True)
    return p("ca.pem"), p("other-ca.pem"), p("server.pem"), p("server.key")


def sign(key, path):
    run("minisign", "-S", "-s", key, "-m", path, "-t", "kelmo test index", check=True)


def write_index(folder, key, releases, version, expires="2099-01-01T00:00:00Z", product=PRODUCT):
    os.makedirs(folder, exist_ok=True)
    index = {"format": 1, "version": version, "expires": expires,
             "products": {product: {"channels": {"stable": releases}}}}
    with open(os.path.join(folder, "index.json"), "w") as f:
        json.dump(index, f, indent=1)
    sign(key, os.path.join(folder, "index.json"))


def release_entry(name, data, size=None, sha=None):
    return {"version": "2.31", "kind": "sof", "file": name, "size": size if size is not None else len(data),
            "sha256": sha or hashlib.sha256(data).hexdigest(), "date": "2026-12-01",
            "notes": {"en": "Reads trouble codes faster.", "de": "Liest Fehlercodes schneller."}}


def build_sites(root, work, key, other_key, good_image):
    """A folder per case under root, as a maker's server would hold them."""
    def put(folder, name, data):
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

    # good: made by the README's recipe.
    src = os.path.join(work, "K7-2.31.krn")
    with open(src, "wb") as f:
        f.write(good_image)
    good = os.path.join(root, "good")
    r = run(FLASH, "index", "add", good, src, "--product", PRODUCT, "--version", "2.31",
            "--notes", "en=Reads trouble codes faster.", "--notes", "de=Liest Fehlercodes schneller.")
    check("recipe: kelmo_flash index add", r.returncode == 0, r.stderr)
    sign(key, os.path.join(good, "index.json"))
    entry = release_entry("K7-2.31.krn", good_image)

    tampered = bytearray(good_image)
    tampered[5000] ^= 0x01
    put(os.path.join(root, "tampered"), "K7-2.31.krn", bytes(tampered))
    write_index(os.path.join(root, "tampered"), key, [entry], 1)

    put(os.path.join(root, "unknown-key"), "K7-2.31.krn", good_image)
    write_index(os.path.join(root, "unknown-key"), other_key, [entry], 1)

    put(os.path.join(root, "edited"), "K7-2.31.krn", good_image)
    write_index(os.path.join(root, "edited"), key, [entry], 1)
    path = os.path.join(root, "edited", "index.json")
    text = open(path).read().replace('"version": 1', '"version": 9')
    with open(path, "w") as f:
        f.write(text)

    put(os.path.join(root, "expired"), "K7-2.31.krn", good_image)
    write_index(os.path.join(root, "expired"), key, [entry], 1, expires="2026-01-01T00:00:00Z")

    # rollback: version 5 first (served by the test), then an older signed one put back.
    put(os.path.join(root, "rollback"), "K7-2.31.krn", good_image)
    write_index(os.path.join(work, "rollback-new"), key, [entry], 5)
    write_index(os.path.join(work, "rollback-old"), key, [entry], 3)

    escape = dict(entry, file="../good/K7-2.31.krn")
    write_index(os.path.join(root, "escape"), key, [escape], 1)

    put(os.path.join(root, "more"), "K7-2.31.krn", good_image + bytes(4096))
    write_index(os.path.join(root, "more"), key, [entry], 1)
    put(os.path.join(root, "less"), "K7-2.31.krn", good_image[:len(good_image) // 2])
    write_index(os.path.join(root, "less"), key, [entry], 1)

    write_index(os.path.join(root, "missing"), key, [entry], 1)

    other_product = dict(entry)
    write_index(os.path.join(root, "no-product"), key, [other_product], 1, product="11223344")

    # slow: a larger release, served at 120 KiB/s so that a download can be cut.
    big = image(600 * 1024, 13)
    put(os.path.join(root, "slow"), "K7-big.krn", big)
    write_index(os.path.join(root, "slow"), key, [release_entry("K7-big.krn", big)], 1)
    return big


def stalled_server():
    """A server that accepts and then says nothing: the kernel completes the handshake."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    return s


def update(base, env, trust, *extra):
    return run(FLASH, "update", "-p", env["KELMO_TEST_PORT"], "--index", base, "--trust", trust, "--yes", "--no-wait", "--json",
               "--timeout", "3", *extra, env=env, timeout=120)


def last_json(stdout):
    for line in reversed(stdout.strip().splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    return {}


def row(source, case, result, summary, want_exit, want_text, want_bytes):
    """want_bytes: 'none' (not a byte to the scanner), 'identify' (its identification only), 'all'."""
    got_text = result.stderr + result.stdout
    written = summary["packets"]["write"] + summary["packets"]["select"] + summary["packets"]["finish"]
    bytes_in = summary["bytes_in"]
    if want_bytes == "none":
        bytes_ok = bytes_in == 0
    elif want_bytes == "identify":
        bytes_ok = written == 0 and 0 < bytes_in < 64
    else:
        bytes_ok = summary["blocks_written"] > 0 and summary["finished"]
    ok = result.returncode == want_exit and want_text in got_text and bytes_ok
    message = next((l for l in result.stderr.splitlines() if l.startswith("kelmo_flash:")), result.stdout.strip().splitlines()[0:1])
    print("  %-6s %-12s exit %-3d bytes to scanner %-7d %s" % (source, case, result.returncode, bytes_in, message), flush=True)
    check("%s %s" % (source, case), ok,
          "exit %d (want %d), want %r in:\n%s\nbytes_in %d, write/select/finish %d" % (result.returncode, want_exit, want_text,
                                                                                       got_text, bytes_in, written))


def main():
    work = tempfile.mkdtemp(prefix="kelmo_update_")
    try:
        run_all(work)
    except Failed as e:
        check("the run", False, str(e))
    finally:
        stop_all()
        if not FAILURES:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("update_test: the run's files are in " + work)
    if FAILURES:
        print("update_test: %d failed: %s" % (len(FAILURES), ", ".join(FAILURES)))
        sys.exit(1)
    print("update_test: all passed")


def run_all(work):
    key_pub, key = os.path.join(work, "key.pub"), os.path.join(work, "key.sec")
    other_pub, other_key = os.path.join(work, "other.pub"), os.path.join(work, "other.sec")
    run("minisign", "-G", "-W", "-p", key_pub, "-s", key, check=True)
    run("minisign", "-G", "-W", "-p", other_pub, "-s", other_key, check=True)
    root = os.path.join(work, "site")
    good_image = image(64 * 1024, 7)
    big = build_sites(root, work, key, other_key, good_image)
    ca, other_ca, cert, cert_key = make_certs(work)
    nginx = Nginx(work, root, cert, cert_key)
    nginx.start()
    stall = stalled_server()

    sources = {
        "http": "http://127.0.0.1:%d/" % nginx.http,
        "https": "https://127.0.0.1:%d/" % nginx.https,
        "folder": root + "/",
    }
    for source, base in sources.items():
        home = os.path.join(work, "home-" + source)
        env = dict(os.environ, HOME=home, XDG_STATE_HOME=os.path.join(home, "state"), XDG_CONFIG_HOME=os.path.join(home, "config"))
        tls = ["--ca", ca] if source == "https" else []
        cases = [
            # case, site, extra args, exit, text, bytes
            ("good", "good", [], 0, "program successful!", "all"),
            ("tampered", "tampered", [], 2, "damaged or tampered with", "identify"),
            ("unknown-key", "unknown-key", [], 2, "signature", "none"),
            ("edited", "edited", [], 2, "signature", "none"),
            ("expired", "expired", [], 2, "the index expired on 2026-01-01", "none"),
            ("escape", "escape", [], 2, "leaves the index's folder", "none"),
            ("size-more", "more", [], 2, "bytes the index gives", "identify"),
            ("size-less", "less", [], 2, "bytes the index gives", "identify"),
            ("missing", "missing", [], 2, "404" if source != "folder" else "cannot read", "identify"),
            ("no-product", "no-product", [], 5, "the index has no release for product " + PRODUCT, "identify"),
        ]
        if source == "folder":
            cases.append(("expired-allowed", "expired", ["--allow-expired"], 0, "program successful!", "all"))
        else:
            cases.append(("expired-allowed", "expired", ["--allow-expired"], 2, "only for a folder you name", "none"))
            cases.append(("redirect-same", "moved", [], 0, "program successful!", "all"))
            cases.append(("redirect-away", "elsewhere", [], 2, "another scheme, host or port", "none"))
        if source == "https":
            cases.append(("wrong-ca", "good", ["--ca", other_ca], 2, "not trusted", "none"))
        for case, site, extra, want_exit, want_text, want_bytes in cases:
            env["XDG_CACHE_HOME"] = os.path.join(home, "cache-" + case)
            emu = Emulator(work, "%s-%s" % (source, case))
            env["KELMO_TEST_PORT"] = emu.port
            args = tls + extra if "--ca" not in extra else extra
            result = update(base + site, env, key_pub, *args)
            summary = emu.stop()
            row(source, case, result, summary, want_exit, want_text, want_bytes)
            if case == "good":
                j = last_json(result.stdout)
                check("%s: the record names index version, channel and signer" % source,
                      j.get("index_version") == 1 and j.get("channel") == "stable" and len(j.get("signer", "")) == 16, str(j))
            if case == "expired-allowed" and source == "folder":
                check("folder: an expired index taken is said in the record", last_json(result.stdout).get("index_expired_allowed") is True,
                      result.stdout)

        # Rollback: version 5 seen, then version 3 served under the same base.
        env["XDG_CACHE_HOME"] = os.path.join(home, "cache-rollback")
        site = os.path.join(root, "rollback")
        for version_dir in ("rollback-new", "rollback-old"):
            for name in ("index.json", "index.json.minisig"):
                shutil.copy(os.path.join(work, version_dir, name), os.path.join(site, name))
            emu = Emulator(work, "%s-%s" % (source, version_dir))
            env["KELMO_TEST_PORT"] = emu.port
            result = update(base + "rollback", env, key_pub, *tls)
            summary = emu.stop()
            if version_dir == "rollback-new":
                row(source, "rollback:v5", result, summary, 0, "program successful!", "all")
            else:
                row(source, "rollback:v3", result, summary, 2, "older than version 5 already seen", "none")

        if source == "folder":
            continue
        # A server that stalls: an error within the timeout, never a hang.
        emu = Emulator(work, source + "-stall")
        env["KELMO_TEST_PORT"] = emu.port
        env["XDG_CACHE_HOME"] = os.path.join(home, "cache-stall")
        started = time.time()
        result = update("%s://127.0.0.1:%d/" % (source, stall.getsockname()[1]), env, key_pub, *tls)
        took = time.time() - started
        row(source, "stall", result, emu.stop(), 2, "sent nothing for 3 s", "none")
        print("  %-6s stall took %.1f s with --timeout 3" % (source, took))

        # A broken download resumed: the first run killed mid-download, the second goes on from there.
        env["XDG_CACHE_HOME"] = os.path.join(home, "cache-slow")
        emu = Emulator(work, source + "-slow")
        env["KELMO_TEST_PORT"] = emu.port
        proc = spawn([FLASH, "update", "-p", emu.port, "--index", base + "slow", "--trust", key_pub, "--yes", "--no-wait", "-q"] + tls,
                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        part = os.path.join(env["XDG_CACHE_HOME"], "kelmo_isp", "releases", hashlib.sha256(big).hexdigest(), "K7-big.krn.part")
        wait_until("part of the download", lambda: os.path.exists(part) and os.path.getsize(part) > 100 * 1024, 30)
        proc.kill()
        proc.wait()
        cut_at = os.path.getsize(part)
        summary = emu.stop()
        check("%s: a download killed at %d bytes sent the scanner nothing but its identification" % (source, cut_at),
              summary["packets"]["write"] == 0, str(summary["packets"]))
        emu = Emulator(work, source + "-resume")
        env["KELMO_TEST_PORT"] = emu.port
        result = update(base + "slow", env, key_pub, *tls)
        row(source, "resumed", result, emu.stop(), 0, "program successful!", "all")
        requests = nginx.requests("/slow/K7-big.krn")
        check("%s: the second download was a range request for the rest" % source,
              len(requests) >= 2 and requests[-1][0] == 206 and requests[-1][1] <= len(big) - cut_at + 1024, str(requests))

    offline_and_cut(work, nginx, sources["http"], key_pub)


def offline_and_cut(work, nginx, base, key_pub):
    home = os.path.join(work, "home-cut")
    flash = os.path.join(work, "cut-flash.bin")
    env = dict(os.environ, HOME=home, XDG_STATE_HOME=os.path.join(home, "state"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_CACHE_HOME=os.path.join(home, "cache"))
    os.makedirs(os.path.join(home, "config", "kelmo_isp"))
    # The index given once, in the config file, as a desk would have it.
    with open(os.path.join(home, "config", "kelmo_isp", "kelmo_isp.conf"), "w") as f:
        f.write("# the maker's releases\nindex = %sgood\ntrust = %s\n" % (base, key_pub))
    serial, usb = "K7CUT0001", "1a86:7523"

    # The scanner pulled mid-write: the emulator hangs up after some exchanges.
    emu = Emulator(work, "cut-1", "--flash-file", flash, "--fault", "hangup:after=40")
    env["KELMO_ISP_USB_PORTS"] = "%s,%s,%s,1-1.4" % (emu.port, usb, serial)
    result = run(FLASH, "update", "-p", "usb:%s:%s" % (usb, serial), "--yes", "--no-wait", "--json", env=env, timeout=120)
    summary = emu.stop()
    j = last_json(result.stdout)
    check("cut: the first upgrade is cut off (link lost)", result.returncode == 9 and j.get("outcome") == "link_lost" and
          summary["blocks_written"] > 0, "exit %d %s\n%s" % (result.returncode, j, result.stderr))

    # Offline now: nginx is stopped. A scanner with the same identity is plugged in.
    nginx.stop()
    emu = Emulator(work, "cut-2", "--flash-file", flash)
    env["KELMO_ISP_USB_PORTS"] = "%s,%s,%s,1-1.4" % (emu.port, usb, serial)
    result = run(FLASH, "update", "-p", "usb:%s:%s" % (usb, serial), "--no-wait", "--json", env=env, timeout=120)
    check("cut: without --yes and no one at a terminal, it is said and nothing is written",
          result.returncode == 1 and "did not end" in result.stderr and "--yes" in result.stderr, result.stderr)
    result = run(FLASH, "update", "-p", "usb:%s:%s" % (usb, serial), "--yes", "--no-wait", "--json", env=env, timeout=120)
    summary = emu.stop()
    j = last_json(result.stdout)
    check("cut: finished offline from the cache", result.returncode == 0 and j.get("release") == "2.31" and j.get("finishes") and
          summary["finished"], "exit %d %s\n%s" % (result.returncode, j, result.stderr))
    with open(flash, "rb") as f:
        flashed = f.read()
    with open(os.path.join(work, "K7-2.31.krn"), "rb") as f:
        want = f.read()
    check("cut: the scanner's flash holds the release", flashed[:len(want)] == want)

    # Offline, with the release in the cache: the index as verified last time, checked again.
    emu = Emulator(work, "offline")
    env["KELMO_ISP_USB_PORTS"] = "%s,%s,%s,1-1.4" % (emu.port, usb, "K7OTHER")
    result = run(FLASH, "update", "-p", emu.port, "--yes", "--no-wait", "--json", env=env, timeout=120)
    summary = emu.stop()
    row("http", "offline", result, summary, 0, "cannot be reached", "all")
    check("offline: the record says so", last_json(result.stdout).get("index_offline") is True, result.stdout)


if __name__ == "__main__":
    main()
