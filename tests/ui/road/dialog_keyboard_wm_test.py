#!/usr/bin/python3
"""The keyboard after a file or folder dialog, under a real window manager.

Starts the program on its own virtual display (Xvfb) with openbox and an
accessibility bus, drives it by keys only (xdotool) and listens on the bus
as a screen reader does: focus changes and window activation. Each case
opens a dialog from its button, types a path and presses Enter (or closes
the dialog with Escape), then reads that the main window is active again,
that the button has the focus, and that Tab and Shift+Tab still move it.
The accepted cases are tried several times: the window manager's focus
events arrive at slightly different moments each time.

    dialog_keyboard_wm_test.py PROGRAM WORKFLOW_FILE

Exit status 0 when every try kept the keyboard, 1 when one did not, 77
(skipped) when the display server, the window manager or the accessibility
modules are not installed.
"""
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
MAIN_TITLE = "Verdexa - v"
MAIN_NAME = "Verdexa main window"
MODE_TABS = "Processing mode"
# Waits are for events; these bound them on a slow (sanitizer) build.
START_TIMEOUT = 90.0
STEP_TIMEOUT = 20.0
# After a dialog: a late deactivation shows within this time.
SETTLE = 1.0


class Reader:
    """What a screen reader hears: the focused control and the active window."""

    def __init__(self, atspi):
        self.focus = None  # (role, name)
        self.active = None  # name of the active window
        self.heard = []
        self.gained = []  # names of the controls that took the focus, in order
        for kind in ("object:state-changed:focused", "window:activate", "window:deactivate"):
            atspi.Registry.registerEventListener(self.on_event, kind)

    def on_event(self, event):
        try:
            name, role = event.source.name, event.source.getRoleName()
        except Exception:  # the object is gone already
            return
        self.heard.append(f"{event.type} {event.detail1} [{role}] {name!r}")
        if event.type.startswith("object:state-changed:focused"):
            if event.detail1:
                self.focus = (role, name)
                self.gained.append(name)
            elif self.focus == (role, name):
                self.focus = None
        elif event.type.startswith("window:activate"):
            self.active = name
        elif event.type.startswith("window:deactivate") and self.active == name:
            self.active = None

    def pump(self, seconds):
        from gi.repository import GLib

        context = GLib.MainContext.default()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if not context.iteration(False):
                time.sleep(0.01)

    def wait(self, condition, timeout=STEP_TIMEOUT):
        from gi.repository import GLib

        context = GLib.MainContext.default()
        end = time.monotonic() + timeout
        while True:
            while context.pending():
                context.iteration(False)
            if condition():
                return True
            if time.monotonic() >= end:
                return False
            time.sleep(0.01)

    def focused(self):
        return self.focus[1] if self.focus else None


def key(*keys):
    subprocess.run(["xdotool", "key", "--delay", "60", *keys], check=True)


def type_text(text):
    subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)


def active_x_window_name():
    r = subprocess.run(["xdotool", "getactivewindow", "getwindowname"], capture_output=True,
                       text=True)
    return r.stdout.strip()


def shown(title):
    """A window of that title is on the display."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                       capture_output=True, text=True)
    return bool(r.stdout.strip())


def welcome_shown():
    return shown("Welcome to Verdexa")


def missing_tools():
    missing = [p for p in ("Xvfb", "openbox", "xdotool", "xprop", "dbus-daemon")
               if not shutil.which(p)]
    # Found, not imported: the bus it joins is not there yet.
    if importlib.util.find_spec("pyatspi") is None:
        missing.append("pyatspi")
    if not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
        missing.append("at-spi-bus-launcher")
    return missing


class Session:
    """A display, a window manager and a session bus of their own."""

    def __init__(self, work):
        self.procs = []
        try:
            self.open(work)
        except BaseException:
            self.close()
            raise

    def open(self, work):
        read_end, write_end = os.pipe()
        self.start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24",
                    "-nolisten", "tcp"], pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        os.environ["DISPLAY"] = ":" + number
        bus = self.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                         stdout=subprocess.PIPE)
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        os.environ["XDG_RUNTIME_DIR"] = work
        self.start(["openbox"])
        deadline = time.monotonic() + STEP_TIMEOUT
        while time.monotonic() < deadline:
            r = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                               capture_output=True, text=True)
            if "window id" in r.stdout:
                break
            time.sleep(0.1)
        else:
            raise RuntimeError("openbox did not start")

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, stderr=subprocess.DEVNULL,
                             stdout=kw.pop("stdout", subprocess.DEVNULL), **kw)
        self.procs.append(p)
        return p

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


def find_app(atspi, pid):
    desktop = atspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def window_named(app, name):
    for i in range(app.childCount):
        w = app.getChildAtIndex(i)
        if w and w.name == name:
            return w
    return None


class Driver:
    def __init__(self, reader, atspi, program):
        self.reader = reader
        self.atspi = atspi
        self.program = program
        self.app = None

    def start(self):
        r = self.reader
        if not r.wait(lambda: bool(self.find()), START_TIMEOUT):
            raise RuntimeError("the program did not show on the accessibility bus")
        # The welcome popup comes a moment after the window (a popup is no
        # window on the bus: the display names it); Escape closes it.
        if not r.wait(lambda: welcome_shown(), START_TIMEOUT):
            raise RuntimeError("no welcome message")
        r.pump(0.3)
        key("Escape")
        if not r.wait(lambda: not welcome_shown() and self.main_active()):
            raise RuntimeError("the welcome message did not close")
        r.wait(lambda: r.focused() == MODE_TABS)
        if r.focused() != MODE_TABS:
            raise RuntimeError(f"the focus starts on {r.focused()!r}, not the mode tabs")

    def find(self):
        self.app = find_app(self.atspi, self.program.pid)
        return self.app is not None and window_named(self.app, MAIN_NAME) is not None

    def main_active(self):
        w = window_named(self.app, MAIN_NAME)
        return w is not None and w.getState().contains(self.atspi.STATE_ACTIVE)

    def control_focused(self, name):
        """The control's own state, asked of the tree (not only heard)."""
        found = []

        def visit(obj, depth):
            if found or depth > 40 or obj is None:
                return
            try:
                if obj.name == name and obj.getState().contains(self.atspi.STATE_FOCUSED):
                    found.append(obj)
                    return
                for i in range(obj.childCount):
                    visit(obj.getChildAtIndex(i), depth + 1)
            except Exception:
                return

        visit(window_named(self.app, MAIN_NAME), 0)
        return bool(found)

    def tab_to(self, name, backwards=False, limit=40):
        for _ in range(limit):
            if self.reader.focused() == name:
                return
            before = self.reader.focused()
            key("shift+Tab" if backwards else "Tab")
            self.reader.wait(lambda: self.reader.focused() != before, 3.0)
        if self.reader.focused() != name:
            raise RuntimeError(f"Tab never reached {name!r}")

    def try_dialog(self, opener, caption, typed):
        """Opens the dialog from `opener`, answers it; what is wrong after, or None."""
        r = self.reader
        key("Return")
        if not r.wait(lambda: r.active == caption):
            return f"the dialog {caption!r} did not open"
        if not r.wait(lambda: r.focus is not None and r.focus[0] == "text"):
            return "the dialog's text field did not take the focus"
        if typed is None:
            key("Escape")
        else:
            key("ctrl+a")
            type_text(typed)
            r.pump(0.2)
            key("Return")
        if not r.wait(lambda: not shown(re.escape(caption))):
            return "the dialog did not close"
        # The state once the window manager's late focus events are in.
        r.wait(lambda: r.active == MAIN_NAME and r.focused() == opener, SETTLE)
        r.pump(SETTLE)
        problems = []
        if r.active != MAIN_NAME or not self.main_active():
            problems.append(f"active window {r.active!r}, not the main window")
        if r.focused() != opener or not self.control_focused(opener):
            problems.append(f"focus on {r.focused()!r}, not {opener!r}")
        if not active_x_window_name().startswith(MAIN_TITLE):
            problems.append(f"the window manager's active window is {active_x_window_name()!r}")
        mark = len(r.gained)
        key("Tab")
        moved = r.wait(lambda: any(n != opener for n in r.gained[mark:]), 5.0)
        mark = len(r.gained)
        key("shift+Tab")
        back = r.wait(lambda: opener in r.gained[mark:] and r.focused() == opener, 5.0)
        if not (moved and back):
            problems.append("Tab and Shift+Tab do not move the focus")
            # Give the keyboard back for the next try, as a user would.
            key("alt+f")
            r.pump(0.5)
            key("Escape", "Escape")
            r.pump(0.5)
            self.tab_to(opener)
        return "; ".join(problems) or None


def run(program_path, workflow, work):
    import pyatspi

    capture = os.path.join(work, "captures", "day1")
    os.makedirs(capture)
    with open(os.path.join(capture, "HDR_E1P1N1.INF"), "w") as f:
        f.write("[Header]\r\n")
    env = dict(os.environ)
    env.pop("QT_QPA_PLATFORM", None)
    env.update({"XDG_CONFIG_HOME": os.path.join(work, "config"),
                "VERDEXA_LOG_DIR": os.path.join(work, "logs"),
                "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
    reader = Reader(pyatspi)
    log = open(os.path.join(work, "program.out"), "w")
    program = subprocess.Popen([program_path], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        driver = Driver(reader, pyatspi, program)
        driver.start()
        # (page, opener, dialog caption, typed answer or None for Escape, tries)
        cases = [
            ("data", "Browse Brenlow Data Folder", "Select Data Folder (contains HDR_*.INF files)",
             capture, 5),
            ("data", "Browse Brenlow Data Folder", "Select Data Folder (contains HDR_*.INF files)",
             None, 1),
            ("batch", "Browse Brenlow Data folder", "Select Folder for Batch Processing", capture,
             4),
            ("batch", "Load Workflow", "Load Workflow File", workflow, 4),
            ("batch", "Load Workflow", "Load Workflow File", None, 1),
        ]
        failures = []
        tries = 0
        page = None
        for where, opener, caption, typed, count in cases:
            if where != page:
                if where == "batch":
                    driver.tab_to(MODE_TABS, backwards=True)
                    key("Right")  # the Batch Mode page; its buttons are Tab stops
                    reader.pump(0.5)
                page = where
            driver.tab_to(opener)
            for n in range(count):
                tries += 1
                how = "Escape" if typed is None else f"typed {os.path.basename(typed)!r} + Enter"
                problem = driver.try_dialog(opener, caption, typed)
                print(f"{opener} ({how}) try {n + 1}: {problem or 'keyboard kept'}", flush=True)
                if problem:
                    failures.append(f"{opener} ({how}) try {n + 1}: {problem}")
        if failures:
            print(f"\n{len(failures)} of {tries} dialogs did not give the keyboard back:")
            for f in failures:
                print("  " + f)
            print("Heard last:\n  " + "\n  ".join(reader.heard[-30:]))
            return 1
        print(f"All {tries} dialogs gave the keyboard back to their button.")
        return 0
    finally:
        program.terminate()
        try:
            program.wait(10)
        except subprocess.TimeoutExpired:
            program.kill()
        log.close()


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    missing = missing_tools()
    if missing:
        print("Skipped: not installed: " + ", ".join(missing))
        return SKIP
    program, workflow = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="vx_dialog_keyboard_")
    session = None
    try:
        session = Session(work)
        return run(program, workflow, work)
    except RuntimeError as e:
        print("Failed: " + str(e))
        out = os.path.join(work, "program.out")
        if os.path.exists(out):
            print(open(out, errors="replace").read()[-3000:])
        return 1
    finally:
        if session:
            session.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
