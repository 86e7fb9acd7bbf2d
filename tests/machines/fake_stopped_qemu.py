#!/usr/bin/env python3
"""Stands in for QEMU on a nested KVM: a machine with System Management Mode (Secure Boot) is refused
at once, as that KVM refuses it; any other has its guest stopped in its first instructions: it
prints what KVM prints then, and serves a monitor on the socket of QEMU's -qmp option that reports
the run state "internal-error"."""
import json
import os
import socket
import sys

args = sys.argv[1:]
if "q35,smm=on" in args:
    sys.stderr.write("qemu-system-x86_64: System Management Mode not supported by this hypervisor.\n")
    sys.exit(1)
qmp = next(args[i + 1] for i, a in enumerate(args) if a == "-qmp")
path = qmp[len("unix:"):].split(",server")[0]
sys.stderr.write("KVM internal error. Suberror: 1\nextra data[0]: 0x0000000000000000\n"
                 "emulation failure\nEAX=00000000 EBX=00000000 ECX=00000000 EDX=00060fb1\n"
                 "Code=ff ff ff ff <ea> 5b e0 00 f0 30 36 2f\n")
sys.stderr.flush()
if os.path.exists(path):
    os.unlink(path)
server = socket.socket(socket.AF_UNIX)
server.bind(path)
server.listen(8)
while True:
    conn, _ = server.accept()
    f = conn.makefile("rw")
    f.write('{"QMP": {"version": {"qemu": {"micro": 0, "minor": 2, "major": 7}}, "capabilities": []}}\n')
    f.flush()
    for line in f:
        req = json.loads(line)
        if req.get("execute") == "query-status":
            f.write('{"return": {"status": "internal-error", "singlestep": false, "running": false}}\n')
        else:
            f.write('{"return": {}}\n')
        f.flush()
        if req.get("execute") == "quit":
            sys.exit(0)
    conn.close()
