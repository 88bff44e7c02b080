#!/usr/bin/python3
"""What the collector says when it cannot work, against a real PostgreSQL and a real Mosquitto:
each kind of database trouble told apart with what to do, a connection string that can never
work ends it with exit 1, and a broker that refuses its password is said once, not at every try.

usage: messages_test.py"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engines import BIN, Broker, Failed, Postgres, _pg_bin, stop_all

FAILURES = []


def check(name, ok, detail=""):
    print("%s  %s%s" % ("ok  " if ok else "FAIL", name, "" if ok else ": " + detail), flush=True)
    if not ok:
        FAILURES.append(name)


def collect(broker_url, conninfo, seconds, env=None, extra=()):
    """collect for a few seconds (or until it ends by itself): its exit and what it said."""
    proc = subprocess.Popen([os.path.join(BIN, "kelmo_flash"), "collect", "--mqtt", broker_url, "--topic", "acme/plant1", "--db", conninfo]
                            + list(extra), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=dict(os.environ, **(env or {})))
    try:
        err = proc.communicate(timeout=seconds)[1]
    except subprocess.TimeoutExpired:
        proc.terminate()
        err = proc.communicate(timeout=30)[1]
    return proc.returncode, err


def main():
    with tempfile.TemporaryDirectory(prefix="kelmo_messages_") as work:
        pg = None
        try:
            pg = Postgres()
            # One user who must give a password; the rest of the server trusts its socket.
            hba = os.path.join(pg.data, "pg_hba.conf")
            with open(hba) as f:
                rest = f.read()
            with open(hba, "w") as f:
                f.write("local all pwuser scram-sha-256\n" + rest)
            pg.start()
            pg.query("CREATE ROLE pwuser LOGIN PASSWORD 'right-one'; CREATE ROLE nologin")
            pg.query("CREATE DATABASE plant OWNER pwuser")
            broker = Broker(os.path.join(work, "broker")).start()
            where = "host=%s port=%d" % (pg.folder, pg.port)
            wrong = os.path.join(work, "pgpass")
            with open(wrong, "w") as f:
                f.write("*:*:*:pwuser:wrong-one\n")
            os.chmod(wrong, 0o600)
            for name, conninfo, env, said in [
                ("no password", where + " dbname=plant user=pwuser", {"PGPASSFILE": os.path.join(work, "none")},
                 "the server refused user pwuser's password: put a line %s:%d:plant:pwuser:PASSWORD in ~/.pgpass" % (pg.folder, pg.port)),
                ("a wrong password", where + " dbname=plant user=pwuser", {"PGPASSFILE": wrong}, "the server refused user pwuser's password"),
                ("no such database", where + " dbname=nosuch user=postgres", {}, "the server has no database nosuch: make it with 'createdb -O postgres nosuch'"),
                ("no such user", where + " dbname=plant user=nobody", {}, "the server has no user nobody: make it with 'createuser --pwprompt nobody'"),
                ("a user that may not log in", where + " dbname=plant user=nologin", {}, "user nologin may not log in: 'ALTER ROLE nologin LOGIN'"),
                ("no server there", "host=%s port=1 dbname=plant user=postgres" % pg.folder, {}, "cannot reach the PostgreSQL server at %s:1: is it running" % pg.folder),
            ]:
                code, err = collect(broker.url(), conninfo, 4, env)
                check("database, %s: told apart, with what to do" % name, said in err, err[-500:])
                check("database, %s: the password never shown" % name, "wrong-one" not in err and "right-one" not in err, err[-300:])
            for conninfo in ["host=%s port=99999999 dbname=plant" % pg.folder, "postgresql://kelmo@localhost:notaport/plant"]:
                started = time.monotonic()
                code, err = collect(broker.url(), conninfo, 30)
                check("database, a connection string that can never work (%s): exit 1 at once" % conninfo.split()[-1], code == 1 and
                      "the connection string cannot work: fix --db" in err and time.monotonic() - started < 20, "%s %s" % (code, err[-300:]))
            code, err = collect(broker.url(), where + " dbname=plant user=postgres", 3)
            check("database: no NOTICE lines at a start", "NOTICE" not in err and "already exists" not in err, err[-300:])

            # A broker that refuses the collector's user: said once.
            folder = os.path.join(work, "locked")
            os.makedirs(folder)
            passwords = os.path.join(folder, "passwords")
            subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, "collector", "right-password"], check=True)
            port = Broker(folder).port
            locked = Broker(folder, port, ["listener %d 127.0.0.1" % port, "allow_anonymous false", "password_file " + passwords]).start()
            auth = os.path.join(work, "collector.auth")
            with open(auth, "w") as f:
                f.write("collector\nwrong-password\n")
            os.chmod(auth, 0o600)
            code, err = collect(locked.url(), where + " dbname=plant user=postgres", 8, extra=["--mqtt-auth", auth])
            lines = [l for l in err.splitlines() if "user name or password" in l]
            check("broker refuses the password: said once, plainly", len(lines) == 1 and "lost the broker" not in err, err[-600:])
            check("broker refuses the password: never shown", "wrong-password" not in err)
        except Failed as failure:
            check("messages", False, str(failure))
        finally:
            stop_all()
            if pg:
                pg.remove()
    if FAILURES:
        print("messages_test: %d failed: %s" % (len(FAILURES), ", ".join(FAILURES)))
        return 1
    print("messages_test: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
