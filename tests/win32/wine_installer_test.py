#!/usr/bin/python3
"""VandrySetup.exe under Wine, as an administrator would use it: a silent install, the installed
vandry.exe showing its window, then a silent uninstall that takes the program's files and its
registration and leaves the user's machines folder (a profile, a disk, a backup) as it was.

    wine_installer_test.py SETUP_EXE ARTIFACTS_DIR     (WINEPREFIX and DISPLAY set by the caller)

Prints one line per check; the status is 1 if any failed."""
import os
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
    installed = sorted(os.listdir(PROGRAM_DIR)) if os.path.isdir(PROGRAM_DIR) else []
    w.check(installed == ["uninstall.exe", "vandry.exe"], "Program Files\\Vandry holds the program and its uninstaller "
            "%s" % installed)
    w.check(os.path.exists(SHORTCUT), "a Start-menu shortcut for every user")
    values = registered()
    w.check(values.get("DisplayName") == "Vandry" and values.get("UninstallString") ==
            '"C:\\Program Files\\Vandry\\uninstall.exe"' and values.get("DisplayVersion", "") != "",
            "registered in Apps & Features: %s" % values)
    print("wine installer test: installed in %.0f s" % (time.monotonic() - start), flush=True)

    # The installed program, started as the shortcut starts it: its window, then a close request.
    w.EXE = os.path.join(PROGRAM_DIR, "vandry.exe")
    code, out = wine([w.EXE, "--version"])
    w.check(code == 0 and out.startswith("Vandry " + values.get("DisplayVersion", "?")),
            "the installed vandry.exe --version: %r" % out)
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
            w.close_request(p.window[0])
            try:
                p.proc.wait(15)
            except subprocess.TimeoutExpired:
                pass
    finally:
        p.end()

    # The uninstaller copies itself away and runs from there: wait for the folder to go.
    code, _ = wine([os.path.join(PROGRAM_DIR, "uninstall.exe"), "/S"])
    end = time.monotonic() + 30
    while os.path.exists(PROGRAM_DIR) and time.monotonic() < end:
        time.sleep(0.5)
    w.check(code == 0 and not os.path.exists(PROGRAM_DIR), "the silent uninstall removes Program Files\\Vandry "
            "(status %d, left %s)" % (code, os.listdir(PROGRAM_DIR) if os.path.exists(PROGRAM_DIR) else []))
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
