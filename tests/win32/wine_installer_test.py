#!/usr/bin/python3
"""VandrySetup.exe under Wine, as an administrator would use it: a silent install, the installed
vandry.com answering a command prompt, the installed vandry.exe showing its window, an install, an
upgrade and an uninstall refused while it runs (with their status, files and registration as they
were), a file that cannot be written failing the upgrade before anything changes, an upgrade once
it is closed leaving exactly the new files and version, then a silent uninstall that takes the
program's files and its registration and leaves the user's machines folder (a profile, a disk, a
backup) as it was.

    wine_installer_test.py SETUP_EXE ARTIFACTS_DIR     (WINEPREFIX and DISPLAY set by the caller)

Prints one line per check; the status is 1 if any failed."""
import hashlib
import os
import shutil
import subprocess
import sys
import time

SETUP, ARTIFACTS = sys.argv[1], sys.argv[2]
# The window test's helpers (window detection, checks, the prefix's folders), for the installed program.
sys.argv = [sys.argv[0], SETUP, ARTIFACTS]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_window_test as w  # noqa: E402

PROGRAM_DIR = os.path.join(w.PREFIX, "drive_c", "Program Files", "Vandry")
SHORTCUT = os.path.join(w.PREFIX, "drive_c", "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs",
                        "Vandry.lnk")
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vandry"


def wine(args, timeout=120):
    r = subprocess.run([w.WINE] + args, env=w.env(), capture_output=True, timeout=timeout)
    return r.returncode, r.stdout.decode("utf-8", "replace")


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def program_files():
    return sorted(os.listdir(PROGRAM_DIR)) if os.path.isdir(PROGRAM_DIR) else []


def uninstall():
    """A silent uninstall whose status is the uninstall's own. uninstall.exe run as it is copies
    itself away, starts the copy and ends with 0 at once (NSIS's way, so that it can remove itself);
    a script that wants the status runs a copy with _?= naming the folder (last, unquoted), as here."""
    out = console(["copy /y \"C:\\Program Files\\Vandry\\uninstall.exe\" \"%TEMP%\\vandry-uninstall.exe\" > nul",
                   "\"%TEMP%\\vandry-uninstall.exe\" /S _?=C:\\Program Files\\Vandry",
                   "echo status %errorlevel%", "del \"%TEMP%\\vandry-uninstall.exe\""], cwd="C:\\")
    status = [line for line in out.splitlines() if line.startswith("status ")]
    return (int(status[-1].split()[1]) if status else -1), out


def console(lines, cwd="C:\\Program Files\\Vandry"):
    """Runs the lines as a batch file in cmd, in the program's folder: what it printed."""
    batch = os.path.join(w.PREFIX, "drive_c", "vandry-test.cmd")
    with open(batch, "w", newline="\r\n") as f:
        f.write("@echo off\ncd /d \"%s\"\n" % cwd + "\n".join(lines) + "\n")
    try:
        r = subprocess.run([w.WINE, "cmd", "/c", "C:\\vandry-test.cmd"], env=w.env(headless=True),
                           capture_output=True, timeout=120)
        return r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    finally:
        os.remove(batch)


def registered():
    """The uninstall key's values, by name (empty when there is no key)."""
    code, out = wine(["reg", "query", UNINSTALL_KEY])
    values = {}
    for line in out.splitlines() if code == 0 else []:
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2]
    return values


def icon_colours(window):
    """The colours of the window's icon, as the window manager gets it (_NET_WM_ICON): a set of
    (r, g, b) of its opaque pixels, empty when it has none."""
    d = w.display.Display()
    try:
        prop = d.create_resource_object("window", window).get_full_property(d.intern_atom("_NET_WM_ICON"),
                                                                            w.X.AnyPropertyType)
    finally:
        d.close()
    data, colours = list(prop.value) if prop else [], set()
    while len(data) >= 2:  # width, height, then that many ARGB pixels; one image after another
        n = data[0] * data[1]
        colours |= {((p >> 16) & 255, (p >> 8) & 255, p & 255) for p in data[2:2 + n] if p >> 24 == 255}
        data = data[2 + n:]
    return colours


def user_files():
    """Every file in the machines folder, with its contents."""
    out = {}
    for d, _, names in os.walk(w.MACHINES()):
        for n in names:
            with open(os.path.join(d, n), "rb") as f:
                out[os.path.relpath(os.path.join(d, n), w.MACHINES())] = f.read()
    return out


UPGRADE_VERSION = "9.9.9"
FILES = ["fonts-licences.txt", "uninstall.exe", "vandry.com", "vandry.exe"]


def build_upgrade():
    """An installer of a later version whose program files differ from the installed ones (the
    test helper stands in for vandry.exe): (installer, its vandry.exe, its vandry.com), or None."""
    build = os.path.dirname(os.path.dirname(os.path.abspath(SETUP)))
    work = os.path.join(build, "upgrade-test")
    os.makedirs(work, exist_ok=True)
    exe, com = os.path.join(build, "win32-tests", "win32_helper.exe"), os.path.join(work, "vandry.com")
    with open(os.path.join(build, "vandry.com"), "rb") as f, open(com, "wb") as g:
        g.write(f.read() + b"upgrade")  # a different file that still runs
    out = os.path.join(work, "VandrySetup-%s.exe" % UPGRADE_VERSION)
    nsi = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging", "windows", "vandry.nsi")
    r = subprocess.run(["makensis", "-V1", "-NOCD", "-DVERSION=" + UPGRADE_VERSION, "-DEXE=" + exe, "-DCOM=" + com,
                        "-DFONT_LICENCES=" + os.path.join(build, "generated", "embedded_fonts-licences.txt"),
                        "-DICON=" + os.path.join(build, "packaging", "vandry.ico"), "-DOUT=" + out, nsi],
                       capture_output=True)
    if not w.check(r.returncode == 0, "an upgrade installer is built (%s)" % r.stderr.decode()[-200:]):
        return None
    return out, exe, com


def while_running(upgrade, before_exe, version):
    """With vandry.exe running: the install again, the upgrade and the uninstall each refuse with
    status 3 and say why on standard error, and nothing changes."""
    files = program_files()
    for name, run in (("the silent install", lambda: subprocess.run([w.WINE, SETUP, "/S"], env=w.env(), capture_output=True, timeout=120)),
                      ("the silent upgrade", (lambda: subprocess.run([w.WINE, upgrade[0], "/S"], env=w.env(), capture_output=True,
                                                                     timeout=120)) if upgrade else None)):
        if run is None:
            continue
        r = run()
        err = r.stderr.decode("utf-8", "replace")
        w.check(r.returncode == 3 and "Vandry is running: close it first" in err,
                "%s while Vandry runs ends with status 3 and says why (status %d, %r)" % (name, r.returncode, err[-200:]))
        w.check(program_files() == files and sha(w.EXE) == before_exe and registered().get("DisplayVersion") == version,
                "%s while Vandry runs changes no file and no registration (%s)" % (name, registered().get("DisplayVersion")))
    # --start handed to the running copy from a command prompt: its answer, and the status.
    out = console(["vandry --start ../x 2>&1", "echo status %errorlevel%", "vandry --start nosuch 2>&1",
                   "echo status %errorlevel%", "vandry --start web 2>&1", "echo status %errorlevel%"])
    profiles = "C:\\users\\%s\\Vandry\\profiles\\" % os.path.basename(w.wine_user_dir())
    w.check("Vandry is already running and did not start '../x': '../x' is not a machine name" in out and
            "Vandry is already running and did not start 'nosuch': no such profile 'nosuch' (checked %snosuch.json)"
            "\nstatus 1\n" % profiles in out and out.count("status 1\n") == 2 and
            "Vandry is already running; asked it to start 'web'\nstatus 0\n" in out,
            "--start handed to the running copy: refusals with status 1 and why, a start with 0 (%r)" % out)
    code, _ = uninstall()
    w.check(code == 3 and program_files() == files and registered().get("DisplayVersion") == version and
            os.path.exists(SHORTCUT), "the silent uninstall while Vandry runs ends with status 3 and removes nothing "
            "(status %d, left %s)" % (code, program_files()))


def main():
    start = time.monotonic()
    # No crash dialog waiting for a click: a crash ends the program, for the checks to see.
    wine(["reg", "add", "HKCU\\Software\\Wine\\WineDbg", "/v", "ShowCrashDialog", "/t", "REG_DWORD", "/d", "0", "/f"])
    # What an earlier, interrupted run may have left in the prefix.
    w.shutil.rmtree(PROGRAM_DIR, ignore_errors=True)
    if os.path.exists(SHORTCUT):
        os.remove(SHORTCUT)
    wine(["reg", "delete", UNINSTALL_KEY, "/f"])
    w.shutil.rmtree(w.MACHINES(), ignore_errors=True)
    w.write_profile("web", qcow2_path=os.path.join("C:\\users", os.path.basename(w.wine_user_dir()), "Vandry",
                                                   "web.qcow2"))
    with open(os.path.join(w.MACHINES(), "web.qcow2"), "wb") as f:
        f.write(b"QFI\xfb" + bytes(508))
    os.makedirs(os.path.join(w.MACHINES(), "backups"), exist_ok=True)
    with open(os.path.join(w.MACHINES(), "backups", "web-1700000000.qcow2"), "wb") as f:
        f.write(b"QFI\xfb" + bytes(60))
    before = user_files()

    code, _ = wine([SETUP, "/S"])
    w.check(code == 0, "the silent install ends with status 0 (%d)" % code)
    installed = program_files()
    w.check(installed == FILES, "Program Files\\Vandry holds the program, its console form, its fonts' licences and "
            "its uninstaller %s" % installed)
    w.check(os.path.exists(SHORTCUT), "a Start-menu shortcut for every user")
    values = registered()
    w.check(values.get("DisplayName") == "Vandry" and values.get("UninstallString") ==
            '"C:\\Program Files\\Vandry\\uninstall.exe"' and values.get("DisplayVersion", "") != "",
            "registered in Apps & Features: %s" % values)
    print("wine installer test: installed in %.0f s" % (time.monotonic() - start), flush=True)
    version = values.get("DisplayVersion", "?")

    # The console form, as cmd runs it when "vandry" is typed: pipes, redirection and the status.
    # (Wine 8's findstr is a stub that prints nothing, so the pipe goes to find and more.)
    out = console(["vandry --version | find \"Vandry\"", "echo found %errorlevel%",
                   "vandry --version > v.txt", "echo wrote %errorlevel%", "type v.txt", "del v.txt",
                   "vandry --help | more", "vandry --start ../x 2> err.txt", "echo refused %errorlevel%",
                   "type err.txt", "del err.txt"])
    w.check(out.startswith("Vandry %s" % version) and "\nfound 0\n" in out, "vandry --version | find: %r" % out[:80])
    w.check("wrote 0\nVandry %s" % version in out, "vandry --version > file, then the file: %r" % out)
    w.check("Usage: vandry [--start NAME]" in out, "vandry --help | more")
    w.check("refused 1\n--start: '../x' is not a machine name" in out, "vandry --start ../x: status 1 and why, "
            "redirected (%r)" % out[-300:])

    # The installed program, started as the shortcut starts it: its window.
    w.EXE = os.path.join(PROGRAM_DIR, "vandry.exe")
    code, out = wine([w.EXE, "--version"])
    w.check(code == 0 and out.startswith("Vandry " + version), "the installed vandry.exe --version: %r" % out)
    before_exe = sha(w.EXE)
    upgrade = build_upgrade()
    p = w.Program("installed")
    try:
        shown = w.check(p.wait_window(15), "the installed vandry.exe opens its window")
        if shown:
            # Its first frames come a moment after the window maps.
            end = time.monotonic() + 10
            while True:
                misplaced = w.layout_misplaced(w.screenshot(p.window[0], "installed"))
                if not misplaced or time.monotonic() > end:
                    break
                time.sleep(0.5)
            w.check(misplaced == "", "the installed program draws its window " + misplaced)
            # The window library gives its windows the program's icon resource: the accent green.
            colours = icon_colours(p.window[0])
            w.check(any(all(abs(c[k] - w.ACCENT[k]) <= 8 for k in range(3)) for c in colours),
                    "the window shows the program's icon (%d colours)" % len(colours))
            while_running(upgrade, before_exe, version)
            code, took = w.close_once(p, p.window[0])
            w.check(code == 0, "one close request ends the installed program (status %s, %.1f s)" % (code, took))
    finally:
        p.end()

    # A file that cannot be written fails the upgrade before anything changes. The test runs as
    # root, whom no mode bit stops: the file is made immutable instead.
    com = os.path.join(PROGRAM_DIR, "vandry.com")
    if upgrade and subprocess.run(["chattr", "+i", com], capture_output=True).returncode == 0:
        try:
            r = subprocess.run([w.WINE, upgrade[0], "/S"], env=w.env(), capture_output=True, timeout=120)
            err = r.stderr.decode("utf-8", "replace")
            w.check(r.returncode == 2 and "vandry.com cannot be written" in err and sha(w.EXE) == before_exe and
                    registered().get("DisplayVersion") == version,
                    "an unwritable vandry.com fails the silent upgrade with status 2 and says so, the program and "
                    "registration as they were (status %d, %s, %r)" % (r.returncode, registered().get("DisplayVersion"),
                                                                         err[-160:]))
        finally:
            subprocess.run(["chattr", "-i", com])
    else:
        print("SKIPPED an unwritable file: chattr +i is not available here", flush=True)
    # Closed, the upgrade goes through: exactly its files and its version.
    if upgrade:
        code, _ = wine([upgrade[0], "/S"])
        w.check(code == 0 and sha(w.EXE) == sha(upgrade[1]) and sha(com) == sha(upgrade[2]) and
                program_files() == FILES and
                registered().get("DisplayVersion") == UPGRADE_VERSION,
                "the upgrade, Vandry closed: status %d, the new program files only, version %s"
                % (code, registered().get("DisplayVersion")))

    code, _ = uninstall()
    w.check(code == 0 and not os.path.exists(PROGRAM_DIR), "the silent uninstall removes Program Files\\Vandry "
            "(status %d, left %s)" % (code, program_files()))
    w.check(not os.path.exists(SHORTCUT), "and the Start-menu shortcut")
    w.check(registered() == {}, "and its Apps & Features entry")
    after = user_files()
    w.check(all(after.get(k) == v for k, v in before.items()),
            "the machines folder keeps its profile, disk and backup (%s)" % sorted(after))

    print("wine installer test: %.0f s in all" % (time.monotonic() - start), flush=True)
    if w.failures:
        print("wine installer test: %d failed: %s" % (len(w.failures), "; ".join(w.failures)))
    return 1 if w.failures else 0


if __name__ == "__main__":
    sys.exit(main())
