#!/usr/bin/python3
"""vandry.exe run under Wine on an X display, checked from outside as a new user would see it: its
window, its frames, its palette, the missing-tools notice, the machine list and the create form,
the --start and legacy-import messages, a close request, and the fonts of a Windows without Segoe.

    wine_window_test.py VANDRY_EXE ARTIFACTS_DIR     (WINEPREFIX and DISPLAY set by the caller;
                                                    win32-tests/win32_helper.exe beside the program)

Screenshots go to ARTIFACTS_DIR. Prints one line per check; the status is 1 if any failed."""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import time

from Xlib import X, display

WINE = "/usr/lib/wine/wine64"
EXE, ARTIFACTS = sys.argv[1], sys.argv[2]
HELPER = os.path.join(os.path.dirname(EXE), "win32-tests", "win32_helper.exe")
PREFIX = os.environ["WINEPREFIX"]
os.makedirs(ARTIFACTS, exist_ok=True)

ACCENT, TEXT, RED = (0, 230, 100), (200, 235, 205), (235, 87, 87)
BG_PANEL, BG_CENTRAL, BG_CARD, BG_SELECTED = (9, 12, 9), (6, 8, 6), (13, 18, 13), (0, 80, 40)
WIDTH, HEIGHT = 1180, 780
FORM_NAME = (590, 209)  # the create form's name field; the form is centred on the window

failures = []


def check(ok, what):
    print(("ok      " if ok else "FAILED  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


# [SECTION] the prefix's folders


def wine_user_dir():
    users = [u for u in glob.glob(os.path.join(PREFIX, "drive_c", "users", "*")) if not u.endswith("Public")]
    return users[0]


FONTS = os.path.join(PREFIX, "drive_c", "windows", "Fonts")
MACHINES = lambda: os.path.join(wine_user_dir(), "Vandry")  # noqa: E731
TOOLS = [os.path.join(PREFIX, "drive_c", "Program Files", "qemu", "qemu-system-x86_64.exe"),
         os.path.join(PREFIX, "drive_c", "Program Files", "qemu", "qemu-img.exe"),
         os.path.join(PREFIX, "drive_c", "Program Files", "VirtViewer v11.0-256", "bin", "remote-viewer.exe"),
         os.path.join(PREFIX, "drive_c", "windows", "system32", "WindowsPowerShell", "v1.0", "powershell.exe")]


def write_profile(name, **extra):
    profile = {"name": name, "qcow2_path": "C:\\nowhere\\" + name + ".qcow2", "ram_mb": 64, "cpus": 1,
               "spice_port": 5990, "ssh_host_port": 2290, "auto_start": False}
    profile.update(extra)
    os.makedirs(os.path.join(MACHINES(), "profiles"), exist_ok=True)
    with open(os.path.join(MACHINES(), "profiles", name + ".json"), "w") as f:
        json.dump(profile, f)


# [SECTION] the display


class Shot:
    def __init__(self, path):
        ppm = path[:-4] + ".ppm"
        subprocess.run(["convert", path, ppm], check=True)
        with open(ppm, "rb") as f:
            data = f.read()
        os.remove(ppm)
        # "P6 W H 255" and one whitespace byte: the pixels may start with bytes that read as spaces.
        header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
        self.w, self.h = int(header.group(1)), int(header.group(2))
        self.px = data[header.end():]

    def at(self, x, y):
        i = (y * self.w + x) * 3
        return tuple(self.px[i:i + 3])

    def any(self, x0, y0, x1, y1, c, tolerance=6):
        for y in range(y0, min(y1, self.h)):
            for x in range(x0, min(x1, self.w)):
                p = self.at(x, y)
                if all(abs(p[k] - c[k]) <= tolerance for k in range(3)):
                    return True
        return False

    def band(self, x, y0, c):
        """How many rows from y0 down have colour c at column x."""
        y = y0
        while y < self.h and self.at(x, y) == c:
            y += 1
        return y - y0


def top_windows():
    """The viewable top-level windows on the display: (id, title, width, height)."""
    d = display.Display()
    out = []
    try:
        for w in d.screen().root.query_tree().children:
            try:
                if w.get_attributes().map_state != X.IsViewable:
                    continue
                g = w.get_geometry()
                if g.width <= 2 or g.height <= 2:  # Wine's own 1x1 helpers (input method, selections)
                    continue
                name = w.get_wm_name() or ""
                out.append((w.id, name if isinstance(name, str) else name.decode("latin-1"), g.width, g.height))
            except Exception:  # gone while it was listed
                continue
    finally:
        d.close()
    return out


def screenshot(window, name):
    path = os.path.join(ARTIFACTS, "wine-" + name + ".png")
    subprocess.run(["import", "-window", hex(window), path], check=True)
    return Shot(path)


def click(window, x, y):
    subprocess.run(["xdotool", "mousemove", "--window", str(window), str(x), str(y), "sleep", "0.3", "click", "1",
                    "sleep", "0.3", "mousemove", "--window", str(window), "1", "1"], check=True)
    time.sleep(0.9)


def close_request(window):
    subprocess.run([os.path.join(os.path.dirname(os.path.abspath(__file__)), "close_window.py"), hex(window)],
                   check=True)


# [SECTION] runs of the program


def env(headless=False):
    e = dict(os.environ)
    if headless:
        e.pop("DISPLAY", None)
    return e


def run_headless(args):
    r = subprocess.run([WINE, EXE] + args, env=env(headless=True), capture_output=True, timeout=60)
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


class Program:
    """vandry.exe with its window on the display."""

    def __init__(self, name, args=(), settings=()):
        self.name = name
        self.err_path = os.path.join(ARTIFACTS, "wine-" + name + "-stderr.log")
        self.err = open(self.err_path, "wb")
        # Wine sets USERPROFILE and WINDIR for every program: the helper sets them for the program.
        command = [WINE, HELPER, "with", *settings, "--", windows_path(EXE)] if settings else [WINE, EXE]
        self.proc = subprocess.Popen(command + list(args), env=env(), stdout=subprocess.DEVNULL, stderr=self.err)
        self.window = None

    def stderr(self):
        self.err.flush()
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_window(self, limit):
        end = time.monotonic() + limit
        while time.monotonic() < end and self.proc.poll() is None:
            found = [w for w in top_windows() if w[1] == "Vandry"]
            if found:
                self.window = found[0]
                return True
            time.sleep(0.2)
        return False

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


def layout_misplaced(s, machines=True):
    """The regions in the palette where the layout puts them: empty when all are, else what is not.
    With no machines there is no actions rail and no selected row."""
    if s.at(600, 4) != BG_PANEL:
        return "top bar"
    if not s.any(14, 8, 40, 40, ACCENT, 4):
        return "the logo glyph"
    if s.at(4, 400) != BG_PANEL:
        return "machine list"
    if machines and s.at(WIDTH - 5, 400) != BG_PANEL:
        return "actions rail"
    if s.at(600, HEIGHT - 4) != BG_PANEL:
        return "jobs pane"
    if not s.any(300, 300, 900, 700, BG_CENTRAL, 0):
        return "central area"
    if machines and not s.any(20, 80, 240, 400, BG_SELECTED, 0):
        return "the selected machine row"
    if not s.any(0, 0, WIDTH, HEIGHT, TEXT, 10):
        return "any text"
    return ""


def notice_rows(s):
    """The height of the missing-tools notice, the card-coloured band under the top bar."""
    y = 1
    while y < 60 and s.at(WIDTH - 10, y) != BG_CARD:
        y += 1
    return s.band(WIDTH - 10, y, BG_CARD) if y < 60 else 0


def windows_path(unix_path):
    """The path as the program sees it: Wine's drive Z: is the root folder."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def window_run(name, steps, args=(), settings=()):
    """Starts the program, waits for its window and runs the steps on it; then closes it."""
    p = Program(name, args, settings)
    try:
        t0 = time.monotonic()
        if not check(p.wait_window(10), name + ": a window titled Vandry within 10 s"):
            print(p.stderr())
            return None
        wid, _, w, h = p.window
        check((w, h) == (WIDTH, HEIGHT), "%s: inner size %dx%d (%.1f s)" % (name, w, h, time.monotonic() - t0))
        time.sleep(1.5)
        result = steps(p, wid)
        # Under Wine the program takes about 2 s from one close request to its end.
        code, took = close_once(p, wid)
        check(code == 0, "%s: one close request ends the program with status 0 (status %s, %.1f s)" % (name, code, took))
        check("check failed" not in p.stderr(), name + ": no failed check on standard error")
        return result
    finally:
        p.end()


def close_once(p, wid, limit=15):
    """Sends one close request and waits for the program to end: its status (None while it runs)
    and the seconds it took."""
    asked = time.monotonic()
    close_request(wid)
    try:
        return p.proc.wait(limit), time.monotonic() - asked
    except subprocess.TimeoutExpired:
        return None, time.monotonic() - asked


def close_at_moments():
    """One close request at several moments after the window shows, with machines in the list:
    each run ends with it. Many runs, since a request lost now and then is the fault looked for."""
    for n in ("web", "db", "build"):
        write_profile(n)
    ended = []
    for delay in (0, 0.3, 1, 2.5, 0, 0.6):
        p = Program("close-%s" % delay)
        try:
            if not p.wait_window(15):
                ended.append("no window")
                continue
            time.sleep(delay)
            code, took = close_once(p, p.window[0])
            ended.append("%.1f s" % took if code == 0 else "status %s after %.1f s" % (code, took))
        finally:
            p.end()
    check(all(e.endswith(" s") and not e.startswith("status") for e in ended),
          "one close request at 0 to 2.5 s after the window shows ends each run: %s" % ended)


def main():
    start = time.monotonic()
    # Wine's crash dialog would wait for a click: a crash is to end the program, for the check to see.
    # The first program of the Wine session, with the display: the session's desktop opens there.
    subprocess.run([WINE, "reg", "add", "HKCU\\Software\\Wine\\WineDbg", "/v", "ShowCrashDialog", "/t", "REG_DWORD",
                    "/d", "0", "/f"], env=env(), capture_output=True, check=True)
    for f in glob.glob(os.path.join(FONTS, "*")):  # the fonts folder as a fresh Windows N has it: no Segoe
        if os.path.basename(f).lower() in ("segoeui.ttf", "segoeuib.ttf", "consola.ttf", "seguisym.ttf",
                                           "seguiemj.ttf"):
            os.remove(f)
    for t in TOOLS:
        if os.path.exists(t):
            os.remove(t)
    shutil.rmtree(MACHINES(), ignore_errors=True)

    # The legacy import and --start, without a display: the window cannot open, and the messages come
    # first, exactly as on Linux.
    os.makedirs(MACHINES(), exist_ok=True)
    open(os.path.join(MACHINES(), "corvane-host.qcow2"), "w").close()
    write_profile("web")
    write_profile("othername")
    os.rename(os.path.join(MACHINES(), "profiles", "othername.json"), os.path.join(MACHINES(), "profiles", "mismatch.json"))
    with open(os.path.join(MACHINES(), "profiles", "broken.json"), "w") as f:
        f.write('{"name":')
    profiles = "C:\\users\\" + os.path.basename(wine_user_dir()) + "\\Vandry\\profiles\\"
    rule = " is not a machine name (letters, digits, \"-\" and \"_\" only; no folder, no \"..\")\n"
    cases = [
        (["--start"], "", "--start requires a profile name, e.g. --start corvane-host\n"),
        (["--start", "nosuch"], "", "--start: no such profile 'nosuch' (checked %snosuch.json)\n" % profiles),
        (["--start", "broken"], "", "--start: cannot start 'broken': %sbroken.json is not valid JSON at line 1, "
                                    "column 9: " % profiles),
        (["--start", "mismatch"], "", "--start: no such profile 'mismatch' (%smismatch.json holds the machine "
                                      "'othername'; --start takes the name the machine list shows)\n" % profiles),
        (["--start", "..\\..\\x"], "", "--start: '..\\..\\x'" + rule),
        (["--start", "C:\\x"], "", "--start: 'C:\\x'" + rule),
        (["--start", "a/b"], "", "--start: 'a/b'" + rule),
        (["x", "--start", "web", "--start", "nosuch"], "\U0001F680 --start: launching profile 'web'...\n", ""),
        (["Start", "--START"], "", ""),
        # The command line is read as the system's UTF-16, not in the ANSI code page.
        (["--start", "Zoë✓"], "", "--start: 'Zoë✓'" + rule),
    ]
    for args, out, err in cases:
        code, o, e = run_headless(args)
        check(o == out and e.startswith(err) and "Error: " in e[len(err):] and code == 1,
              "--start messages for %s (status %d, out %r, err %r)" % (args, code, o, e))
    legacy = os.path.join(MACHINES(), "profiles", "corvane-host.json")
    text = open(legacy, encoding="utf-8").read() if os.path.exists(legacy) else ""
    check('"notes": "Imported from the pre-existing hand-launched session."' in text and
          '"extra_udp_hostfwds": [\n    4434,' in text, "the legacy machine is imported into the Windows machines folder")
    for f in ("broken.json", "mismatch.json"):
        os.remove(os.path.join(MACHINES(), "profiles", f))
    print("wine window test: headless runs in %.0f s" % (time.monotonic() - start), flush=True)

    # The window, with every tool missing (Wine has none of them).
    def main_steps(p, wid):
        first = screenshot(wid, "overview")
        check(layout_misplaced(first) == "", "overview: the palette where the layout puts it " + layout_misplaced(first))
        all_missing = notice_rows(first)
        check(all_missing > 0, "the missing-tools notice is shown (%d px)" % all_missing)
        # Frames keep coming for 15 s, from the one program window and nothing else.
        others, alive = set(), True
        end = time.monotonic() + 15
        while time.monotonic() < end:
            alive = alive and p.proc.poll() is None
            others |= {w[1] for w in top_windows() if w[0] != wid}
            time.sleep(0.5)
        check(alive, "the program runs for 15 s")
        check(not others, "no other window (%s)" % sorted(others))
        later = screenshot(wid, "overview-15s")
        check(layout_misplaced(later) == "", "after 15 s, the palette where the layout puts it " + layout_misplaced(later))
        # The machines folder's profiles are listed, corvane-host and web, below the notice. Selecting
        # the second row moves the selection highlight down.
        down = all_missing + 1  # and its border
        click(wid, 132, 213 + down)
        second = screenshot(wid, "second-row")
        check(second.any(20, 180 + down, 240, 250 + down, BG_SELECTED, 0) and
              not second.any(20, 100 + down, 240, 170 + down, BG_SELECTED, 0),
              "the machine list holds the profile placed in the machines folder, and selects it")
        # The create form refuses a name that is not one: its complaint in red, where an empty name
        # has none.
        click(wid, 68, 279 + down)  # "New VM" under the list
        form = screenshot(wid, "create")
        check(form.any(360, 122, 800, 140, BG_CARD, 0), "the create form opens")
        check(not form.any(355, 150, 825, 530, RED, 10), "the create form, empty, shows no complaint")
        click(wid, FORM_NAME[0], FORM_NAME[1])
        subprocess.run(["xdotool", "type", "--delay", "60", "no spaces!"], check=True)
        time.sleep(1)
        refused = screenshot(wid, "create-invalid-name")
        check(refused.any(355, 150, 825, 530, RED, 10), "the create form refuses the name 'no spaces!'")
        return all_missing

    all_missing = window_run("window", main_steps)

    # The notice names the Windows locations: with a program at each (the test helper, which ends at
    # once), the notice goes.
    if all_missing:
        for t in TOOLS:
            os.makedirs(os.path.dirname(t), exist_ok=True)
            shutil.copy(HELPER, t)

        def none(p, wid):
            s = screenshot(wid, "all-tools-present")
            check(notice_rows(s) == 0, "every tool at its Windows location: no notice")
        window_run("all-tools", none)
        for t in TOOLS:
            os.remove(t)

    user_folder_runs()
    glyphs = time.monotonic()
    glyphs_without_segoe()
    print("wine window test: glyphs without Segoe in %.0f s" % (time.monotonic() - glyphs), flush=True)
    legacy = time.monotonic()
    no_browser_run()
    legacy_folder_run()
    print("wine window test: the machines folder line in %.0f s" % (time.monotonic() - legacy), flush=True)
    closes = time.monotonic()
    close_at_moments()
    print("wine window test: single close requests in %.0f s" % (time.monotonic() - closes), flush=True)

    # Fonts under the names the program looks for: Debian's DejaVu and Symbola stand in for Segoe's.
    default_font = screenshot_of_fonts("fonts-none")
    fonts = {"segoeui.ttf": "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
             "segoeuib.ttf": "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
             "consola.ttf": "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
             "seguisym.ttf": "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"}
    for name, source in fonts.items():
        shutil.copy(source, os.path.join(FONTS, name))
    loaded = screenshot_of_fonts("fonts-dejavu")
    if default_font and loaded:
        check(default_font.px != loaded.px, "the font files change how the text is drawn")
    # Broken files under those names: the toolkit's own font again.
    with open(os.path.join(FONTS, "segoeui.ttf"), "wb") as f:
        f.write(b"not a font")
    with open(os.path.join(FONTS, "seguisym.ttf"), "r+b") as f:
        f.truncate(4096)
    screenshot_of_fonts("fonts-broken")
    for name in fonts:
        os.remove(os.path.join(FONTS, name))

    print("wine window test: %.0f s in all" % (time.monotonic() - start), flush=True)
    if failures:
        print("wine window test: %d failed: %s" % (len(failures), "; ".join(failures)))
    return 1 if failures else 0


def user_folder_runs():
    """A user folder that is not ASCII (C:\\users\\NAME\\Zoë\\Vandry — VMs), with QEMU in a folder of
    the same kind: the legacy profile is written and a stand-in QEMU started by --start with the
    folder's exact text; then no user folder and no Windows folder at all, and a very long one."""
    user_win = "C:\\users\\" + os.path.basename(wine_user_dir())
    top = os.path.join(wine_user_dir(), "Zoë")
    shutil.rmtree(top, ignore_errors=True)
    home, home_win = os.path.join(top, "Vandry — VMs"), user_win + "\\Zoë\\Vandry — VMs"
    os.makedirs(os.path.join(home, "Vandry"))
    open(os.path.join(home, "Vandry", "corvane-host.qcow2"), "w").close()
    os.makedirs(os.path.join(home, "QEMU ✓"))
    shutil.copy(HELPER, os.path.join(home, "QEMU ✓", "qemu-system-x86_64.exe"))
    # Start looks at the disk with qemu-img first: a stand-in answers as qemu-img would for a qcow2.
    shutil.copy(HELPER, os.path.join(home, "QEMU ✓", "qemu-img.exe"))
    with open(os.path.join(home, "info.json"), "w") as f:
        json.dump({"format": "qcow2", "virtual-size": 1 << 30, "actual-size": 196608}, f)
    record = os.path.join(home, "qemu-args.bin")
    img_record = os.path.join(home, "qemu-img-args.bin")
    disk = home_win + "\\Vandry\\corvane-host.qcow2"

    def started(p, wid):
        # The stand-in appends the arguments of each run; the CPU-model list runs it too.
        args, end = [], time.monotonic() + 15
        while time.monotonic() < end and "-drive" not in args:
            time.sleep(0.2)
            if os.path.exists(record):
                args = open(record, "rb").read().decode("utf-8", "replace").split("\0")[:-1]
        screenshot(wid, "user-folder-unicode")
        check("file=%s,if=virtio,format=qcow2" % disk in args,
              "a folder that is not ASCII: the stand-in QEMU's -drive argument names the disk exactly (%r)"
              % [a for a in args if "qcow2" in a])
        looked = open(img_record, "rb").read().decode("utf-8", "replace").split("\0") if os.path.exists(img_record) else []
        check(disk in looked, "a folder that is not ASCII: qemu-img was asked about the disk exactly (%r)"
              % [a for a in looked if "qcow2" in a])
    window_run("user-folder-unicode", started, ["--start", "corvane-host"],
               ["USERPROFILE=" + home_win, "VANDRY_QEMU=" + home_win + "\\QEMU ✓\\qemu-system-x86_64.exe",
                "FAKE_QEMU_RECORD=" + home_win + "\\qemu-args.bin",
                "VANDRY_QEMU_IMG=" + home_win + "\\QEMU ✓\\qemu-img.exe",
                "FAKE_QEMU_IMG_INFO=" + home_win + "\\info.json",
                "FAKE_QEMU_IMG_RECORD=" + home_win + "\\qemu-img-args.bin"])
    profile = os.path.join(home, "Vandry", "profiles", "corvane-host.json")
    raw = open(profile, "rb").read() if os.path.exists(profile) else b"{}"
    check(json.loads(raw).get("qcow2_path") == disk and json.dumps(disk, ensure_ascii=False).encode() in raw,
          "a folder that is not ASCII: the profile written holds its path as UTF-8 JSON")
    shutil.rmtree(top, ignore_errors=True)

    def drawn(name):
        def steps(p, wid):
            s = screenshot(wid, name)
            check(layout_misplaced(s, machines=False) == "", name + ": every region drawn " + layout_misplaced(s, False))
        return steps
    window_run("no-user-folder", drawn("no-user-folder"), (), ["-USERPROFILE", "-WINDIR", "-SystemRoot"])
    window_run("long-user-folder", drawn("long-user-folder"), (), ["USERPROFILE=" + user_win + "\\" + "ö" * 300])


def glyphs_without_segoe():
    """With no Segoe font in the prefix, the fonts compiled into the program draw Greek, Cyrillic
    and the interface's symbols: two machines whose disk paths differ only in such letters show two
    different Disk image rows, where a font without them draws both as the same row of "?"."""
    shutil.rmtree(os.path.join(MACHINES(), "profiles"), ignore_errors=True)
    # One pair a run: with the missing-tools notice on top, a third row of the list is partly
    # hidden below its edge, and a click there selects nothing.
    runs = [[("αβγδ-бвгд", "ωψχφ-жзий")], [("⏹⏺⚠✔✖▾⟳", "↩▤⏳✕⬡☰◐")], [("🖧🗑📷💾📁", "🖥🚀🔒🔓📂")]]
    for n, pairs in enumerate(runs):
        shutil.rmtree(os.path.join(MACHINES(), "profiles"), ignore_errors=True)
        for i, pair in enumerate(pairs):
            for j, letters in enumerate(pair):
                write_profile("m%d" % (2 * i + j), qcow2_path="C:\\vm\\" + letters + "\\disk.qcow2")

        def steps(p, wid):
            down = notice_rows(screenshot(wid, "glyphs-%d" % n)) + 1
            rows = []
            for k in range(2 * len(pairs)):
                click(wid, 132, 135 + 78 * k + down)
                shot = screenshot(wid, "glyphs-%d-%d" % (n, k))
                # The Disk image value of the Configuration card.
                rows.append([shot.at(x, y) for y in range(248 + down, 266 + down) for x in range(370, 720)])
                check(any(abs(c[0] - TEXT[0]) <= 40 and abs(c[1] - TEXT[1]) <= 40 for c in rows[-1]),
                      "without Segoe: the disk path %s is drawn" % "".join(pairs[k // 2][k % 2]))
            for i, pair in enumerate(pairs):
                differing = sum(a != b for a, b in zip(rows[2 * i], rows[2 * i + 1]))
                check(differing > 100, "without Segoe: %s and %s draw differently (%d pixels)" % (pair + (differing,)))
        window_run("glyphs-%d" % n, steps)
    shutil.rmtree(os.path.join(MACHINES(), "profiles"), ignore_errors=True)


AMBER = (240, 190, 90)


def no_browser_run():
    """With no program set for http, "Get QEMU" says so in red under the notice's buttons, with the
    page's address, instead of doing nothing."""
    key = "HKCR\\http\\shell\\open\\command"
    subprocess.run([WINE, "reg", "delete", key, "/f"], env=env(), capture_output=True)
    try:
        def steps(p, wid):
            before = screenshot(wid, "no-browser")
            click(wid, 120, 129)  # "Get QEMU — runs the machines"
            after = screenshot(wid, "no-browser-clicked")
            check(not before.any(10, 100, WIDTH - 10, 200, RED, 10) and after.any(10, 100, WIDTH - 10, 200, RED, 10),
                  "no web browser: Get QEMU says in red under the notice that the page cannot be opened")
        window_run("no-browser", steps)
    finally:
        subprocess.run([WINE, "reg", "add", key, "/ve", "/d", '"C:\\windows\\system32\\winebrowser.exe" "%1"', "/f"],
                       env=env(), capture_output=True)


def legacy_folder_run():
    """With S:\\Kelstone\\vm\\profiles present, its machines are listed instead of the user's, and
    the machine list says so in amber below its New VM button; without it, that line is muted."""
    drive = os.path.join(PREFIX, "drive_s")
    link = os.path.join(PREFIX, "dosdevices", "s:")
    shutil.rmtree(os.path.join(MACHINES(), "profiles"), ignore_errors=True)
    write_profile("mine")

    def folder_line(p, wid, name):
        s = screenshot(wid, name)
        down = notice_rows(s) + 1
        return s.any(10, 150 + down, 240, 510, AMBER, 10)
    plain = window_run("own-folder", lambda p, wid: folder_line(p, wid, "own-folder"))
    check(plain is False, "the user's own machines folder: the folder line below New VM is not amber")
    os.makedirs(os.path.join(drive, "Kelstone", "vm", "profiles"), exist_ok=True)
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(drive, link)
    try:
        with open(os.path.join(drive, "Kelstone", "vm", "profiles", "old.json"), "w") as f:
            json.dump({"name": "old", "qcow2_path": "S:\\Kelstone\\vm\\old.qcow2", "ram_mb": 64, "cpus": 1,
                       "spice_port": 5990, "ssh_host_port": 2290}, f)
        legacy = window_run("legacy-folder", lambda p, wid: folder_line(p, wid, "legacy-folder"))
        check(legacy is True, "S:\\Kelstone\\vm with profiles: the machine list names it in amber, below New VM")
    finally:
        os.remove(link)
        shutil.rmtree(drive, ignore_errors=True)
    shutil.rmtree(os.path.join(MACHINES(), "profiles"), ignore_errors=True)


def screenshot_of_fonts(name):
    def steps(p, wid):
        s = screenshot(wid, name)
        check(layout_misplaced(s) == "", name + ": every region drawn, with text " + layout_misplaced(s))
        return s
    return window_run(name, steps)


if __name__ == "__main__":
    sys.exit(main())
