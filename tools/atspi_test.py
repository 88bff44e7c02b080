#!/usr/bin/python3
"""The dialog as a screen reader meets it: a real X display (Xvfb) with a window manager, a session
bus and the accessibility bus of at-spi2-core, the dialog's tree read through AT-SPI (pyatspi) in
every shipped language, failing on any control without a name; then a whole upgrade against the
emulator with the keyboard alone (xdotool key presses, in the order of the five steps), each
step's focus and the outcome read back through AT-SPI, in German.

usage: atspi_test.py"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "plant"))
from engines import BIN, Failed, emulator, spawn, stop_all, wait_until

FAILURES = []
PASSED = []
STARTED_PIDS = []  # what was started outside spawn() (the session bus forks itself)
LANGUAGES = ["en", "de", "fr", "es", "pt_BR", "zh_CN"]
# Roles a person reaches or reads; frames, panels, fillers and scroll bars only hold them.
NAMED_ROLES = {"push button", "combo box", "text", "list", "list item", "progress bar", "check box", "radio button",
               "menu item", "dialog", "label"}


def check(name, ok, detail=""):
    print("%s  %s%s" % ("ok  " if ok else "FAIL", name, "" if ok else ": " + detail), flush=True)
    (PASSED if ok else FAILURES).append(name)


def start_display():
    """Xvfb, openbox, a session bus and the accessibility bus; the environment for the dialog."""
    env = dict(os.environ)
    r, w = os.pipe()
    spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x900x24", "-nolisten", "tcp"], pass_fds=(w,),
          stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    until = time.time() + 30
    while not number.endswith(b"\n") and time.time() < until:
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    if not number.strip():
        raise Failed("Xvfb did not start in 30 s")
    env["DISPLAY"] = ":" + number.decode().strip()
    bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                         capture_output=True, text=True, env=env, check=True).stdout.split()
    env["DBUS_SESSION_BUS_ADDRESS"] = bus[0]
    STARTED_PIDS.append(int(bus[1]))
    spawn(["openbox"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=env, stdout=subprocess.DEVNULL,
          stderr=subprocess.DEVNULL)
    wait_until("the window manager", lambda: "window id" in subprocess.run(
        ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True, env=env).stdout, 30)
    env.update({"QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_ACCESSIBILITY": "1",
                "KELMO_ISP_SYSTEM_PORTS": "0"})
    os.environ.update({k: env[k] for k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS")})
    return env



def the_dialog(pyatspi, pid):
    """The dialog's accessible, once the application with that pid shows it."""
    def find():
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            try:
                if app is not None and app.get_process_id() == pid:
                    for child in app:
                        if child.getRoleName() == "dialog" and child.name.startswith("KARNO_Update"):
                            return child
            except Exception:  # an application going away while it is read
                continue
        return None
    return wait_until("the dialog in the accessibility tree", find, 60, 0.2)


def walk(node, path=""):
    here = "%s/%s '%s'" % (path, node.getRoleName(), node.name)
    yield node, here
    for child in node:
        if child is not None:
            yield from walk(child, here)


def unnamed(dialog, pyatspi):
    missing = []
    for node, where in walk(dialog):
        states = node.getState()
        if node.getRoleName() in NAMED_ROLES and states.contains(pyatspi.STATE_SHOWING) and not node.name.strip():
            missing.append(where)
    return missing


def focused(dialog, pyatspi):
    for node, _ in walk(dialog):
        if node.getState().contains(pyatspi.STATE_FOCUSED):
            return "%s '%s'" % (node.getRoleName(), node.name)
    return None


def on_focus(dialog, pyatspi, expected, seconds=10):
    """What has the focus once it is on expected, or after seconds what has it then."""
    until = time.time() + seconds
    while True:
        got = focused(dialog, pyatspi) or "nothing"
        if expected in got or time.time() > until:
            return got
        time.sleep(0.2)


def message_text(dialog):
    for node, _ in walk(dialog):
        if node.getRoleName() == "text" and node.name in MESSAGE_NAMES:
            t = node.queryText()
            return t.getText(0, t.characterCount)
    return ""


MESSAGE_NAMES = {"Message Window", "Meldungen"}


def key(env, *keys):
    for k in keys:
        subprocess.run(["xdotool", "key", "--clearmodifiers", k], env=env, check=True)
        time.sleep(0.4)


def main():
    import pyatspi
    work = tempfile.mkdtemp(prefix="kelmo_atspi_")
    try:
        env = start_display()
        port = emulator()
        env["KELMO_ISP_EXTRA_PORTS"] = port
        isp = os.path.join(BIN, "kelmo_isp")

        # Every control named, in every language.
        for language in LANGUAGES:
            proc = spawn([isp, "--lang", language], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            dialog = the_dialog(pyatspi, proc.pid)
            missing = unnamed(dialog, pyatspi)
            check("%s: every control has a name" % language, not missing, "; ".join(missing))
            proc.terminate()
            proc.wait(10)

        # A whole upgrade with the keyboard alone, in German, read through AT-SPI.
        image = os.path.join(work, "update.krn")
        with open(image, "wb") as out:
            out.write(bytes((i * 7 + 3) & 0xFF for i in range(6000)))
        log = open(os.path.join(work, "isp.log"), "w")
        proc = spawn([isp, "--lang", "de"], env=env, stdout=log, stderr=log)
        dialog = the_dialog(pyatspi, proc.pid)
        window = wait_until("the dialog's window", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "KARNO_Update"], capture_output=True, text=True,
            env=env).stdout.split(), 30)[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", window], env=env, timeout=10)
        time.sleep(0.5)
        steps = [
            ("focus starts on Quit", [], "push button 'Beenden'"),
            ("Tab passes the message window", ["Tab"], "text 'Meldungen'"),
            ("Tab reaches Step 1, the port list", ["Tab"], "Schritt 1: Richtigen COM-Anschluss wählen"),
            ("Down picks the scanner; Tab reaches Step 2", ["Down", "Tab"], "Schritt 2: Zu aktualisierende Daten wählen"),
            ("Down picks software; Tab reaches Step 3", ["Down", "Tab"], "push button 'Datei öffnen'"),
        ]
        for name, keys, expected in steps:
            key(env, *keys)
            got = on_focus(dialog, pyatspi, expected)
            check(name, expected in got, got)
        key(env, "space")
        wait_until("the file dialog", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", r"\*\.krn"], capture_output=True, text=True,
            env=env).stdout.strip(), 15)
        subprocess.run(["xdotool", "type", "--delay", "5", image], env=env, check=True)
        key(env, "Return")
        key(env, "Tab")
        got = on_focus(dialog, pyatspi, "Aktualisieren")
        check("Tab reaches Step 4, Upgrade", "push button 'Aktualisieren'" in got, got)
        key(env, "Return")
        text = wait_until("the outcome in the message window",
                          lambda: (lambda t: t if "erfolgreich" in t or "fehler" in t.lower() else None)(message_text(dialog)),
                          60, 0.3)
        check("the outcome is read through AT-SPI", text.strip() == "Programmierung erfolgreich!", repr(text))
        progress = [n for n, _ in walk(dialog) if n.getRoleName() == "progress bar"]
        value = progress[0].queryValue().currentValue if progress else None
        check("the progress bar tells its value", value is not None and value >= 100, repr(value))
        proc.terminate()
        proc.wait(10)
    except Failed as e:
        check("the screen-reader run", False, str(e))
    finally:
        stop_all()
        for pid in STARTED_PIDS:
            try:
                os.kill(pid, 15)
            except OSError:
                pass
        shutil.rmtree(work, ignore_errors=True)
    print("atspi: %d passed, %d failed" % (len(PASSED), len(FAILURES)))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
