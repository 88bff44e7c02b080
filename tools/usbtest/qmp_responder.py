#!/usr/bin/env python3
"""Carries out what the guest asks of the machine around it.

The guest prints lines "QMP <verb> <args>" on its console; this follows the console log and
does each one through QEMU's monitor, as a person at the bench would plug and pull adapters:

  QMP pull ID                 unplug the adapter ID
  QMP plug ID CHARDEV SERIAL [PORT]
                              plug an FT232 adapter in, wired to CHARDEV (added on first use
                              from the pty named CHARDEV=PATH on our command line), at the
                              root port or hub port PORT ("3.1") if given
  QMP hub ID PORT             plug a USB hub into root port PORT
  QMP plugnull ID SERIAL PORT plug an FT232 adapter with nothing behind it at PORT; the serial
                              number ESCAPES stands for one holding a terminal escape sequence
  QMP kill NAME               kill the emulator whose pid is in WORK/emu_NAME.pid

Usage: qmp_responder.py SOCKET CONSOLE_LOG WORK [CHARDEV=PTY ...]
"""
import json
import os
import signal
import socket
import sys
import time

sock_path, log_path, work = sys.argv[1:4]
ptys = dict(arg.split("=", 1) for arg in sys.argv[4:])

for _ in range(200):
    try:
        s = socket.socket(socket.AF_UNIX)
        s.connect(sock_path)
        break
    except OSError:
        time.sleep(0.05)
else:
    sys.exit("qmp_responder: no monitor at " + sock_path)
monitor = s.makefile("rw")
monitor.readline()


def qmp(command, **arguments):
    """Raises OSError or ValueError once QEMU has gone."""
    monitor.write(json.dumps({"execute": command, "arguments": arguments}) + "\n")
    monitor.flush()
    while True:
        reply = json.loads(monitor.readline())
        if "error" in reply:
            print("qmp_responder: %s: %s" % (command, reply["error"].get("desc")), file=sys.stderr)
        if "event" not in reply:
            return reply


qmp("qmp_capabilities")
chardevs = set()


def answer(ask):
    if ask[0] == "pull":
        qmp("device_del", id=ask[1])
    elif ask[0] == "plug":
        device, chardev, serial = ask[1:4]
        # A chardev the guest was booted with is there already.
        if chardev not in chardevs and chardev in ptys:
            qmp("chardev-add", id=chardev, backend={"type": "serial", "data": {"device": ptys[chardev]}})
            chardevs.add(chardev)
        where = {"port": ask[4]} if len(ask) > 4 else {}
        qmp("device_add", driver="usb-serial", id=device, bus="xhci.0", chardev=chardev, serial=serial, **where)
    elif ask[0] == "plugnull":
        device, serial, port = ask[1:4]
        if serial == "ESCAPES":
            serial = "K\x1b]2;title\x07"
        # A file, not the null backend: an adapter is plugged in only once its line is open.
        qmp("chardev-add", id="null" + device, backend={"type": "file", "data": {"out": os.devnull}})
        qmp("device_add", driver="usb-serial", id=device, bus="xhci.0", chardev="null" + device, serial=serial, port=port)
    elif ask[0] == "hub":
        qmp("device_add", driver="usb-hub", id=ask[1], bus="xhci.0", port=ask[2])
    elif ask[0] == "kill":
        os.kill(int(open(os.path.join(work, "emu_" + ask[1] + ".pid")).read()), signal.SIGKILL)


done = 0
while True:
    try:
        lines = open(log_path, errors="replace").read().replace("\r", "").split("\n")
    except FileNotFoundError:
        lines = []
    asks = [line[line.index("QMP ") + 4:].split() for line in lines[:-1] if "QMP " in line]
    try:
        for ask in asks[done:]:
            answer(ask)
        qmp("query-status")
    except (OSError, ValueError):
        break  # QEMU has gone
    done = len(asks)
    time.sleep(0.1)
