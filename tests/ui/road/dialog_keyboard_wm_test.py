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

Then the program shares the display with another one, a second X client
that tells the keys it gets (xev): a quarter of a second after each kind of
dialog closes (a folder accepted with Enter or closed with Escape, a
workflow file, a message box closed with Escape), the other program's window
is activated or clicked. It must stay the window manager's active window and
get the letters typed next. And a shortcut pressed a moment after a file
dialog was accepted must reach the program, also while the dialog is still
being taken down (another program holds the settings file it writes).

    dialog_keyboard_wm_test.py PROGRAM WORKFLOW_FILE

Exit status 0 when every try kept the keyboard, 1 when one did not, 77
(skipped) when the display server, the window manager or the accessibility
modules are not installed.
"""
import fcntl
import importlib.util
import os
import re
import shutil
import socket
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
# The other program takes the keyboard this long after a dialog closed, and
# is watched for this long after.
SWITCH_AFTER = 0.25
WATCH = 2.0
OTHER_TITLE = "Other program"
CONFIGURATION = "Verdexa Configuration"  # what Ctrl+, opens
# How long another program holds the file dialogs' settings file.
HELD = 0.5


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


def active_x_window():
    """The window manager's active window (_NET_ACTIVE_WINDOW) and the X focus."""
    r = subprocess.run(["xdotool", "getactivewindow"], capture_output=True, text=True)
    f = subprocess.run(["xdotool", "getwindowfocus", "-f"], capture_output=True, text=True)
    return r.stdout.strip(), f.stdout.strip()


def window_id(title):
    """The X window of that title on the display (a pattern), or None."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                       capture_output=True, text=True)
    found = r.stdout.split()
    return found[0] if found else None


def shown(title):
    """A window of that title is on the display."""
    return window_id(title) is not None


def welcome_shown():
    return shown("Welcome to Verdexa")


def missing_tools():
    missing = [p for p in ("Xvfb", "openbox", "xdotool", "xprop", "dbus-daemon", "xev")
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


class OtherProgram:
    """Another program's window on the display; it tells the keys it got."""

    def __init__(self, session):
        self.proc = session.start(["xev", "-name", OTHER_TITLE, "-geometry", "320x200+1200+700",
                                   "-event", "keyboard"], stdout=subprocess.PIPE)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.output = b""
        deadline = time.monotonic() + STEP_TIMEOUT
        self.window = window_id(OTHER_TITLE)
        while not self.window and time.monotonic() < deadline:
            time.sleep(0.05)
            self.window = window_id(OTHER_TITLE)
        if not self.window:
            raise RuntimeError("the other program's window did not show")

    def keys(self):
        """The key names it got, in order."""
        while True:
            try:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            self.output += chunk
        text = self.output.decode(errors="replace")
        return re.findall(r"KeyPress event,.*?\(keysym 0x[0-9a-f]+, (\w+)\)", text, re.S)

    def on_top(self):
        r = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], capture_output=True,
                           text=True)
        stacked = re.findall(r"0x[0-9a-f]+", r.stdout)
        return bool(stacked) and int(stacked[-1], 16) == int(self.window)

    def take_keyboard(self, how):
        """Activated as a task bar does, or clicked once in sight."""
        if how == "activated":
            subprocess.run(["xdotool", "windowactivate", self.window], check=True)
            return
        subprocess.run(["xdotool", "windowraise", self.window], check=True)
        deadline = time.monotonic() + STEP_TIMEOUT
        while not self.on_top() and time.monotonic() < deadline:
            time.sleep(0.01)
        subprocess.run(["xdotool", "mousemove", "--window", self.window, "100", "100", "click",
                        "1"], check=True)


class SettingsHeld:
    """A Qt settings file locked as another Qt program locks it while it
    writes (QLockFile: the lock file with the holder's pid, program and host
    name, and a lock on it); released on leaving."""

    def __init__(self, settings):
        self.path = settings + ".lock"

    def __enter__(self):
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        program = os.path.basename(os.readlink("/proc/self/exe"))
        os.write(self.fd, f"{os.getpid()}\n{program}\n{socket.gethostname()}\n".encode())
        return self

    def __exit__(self, *exc):
        os.unlink(self.path)
        os.close(self.fd)
        return False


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
        self.window = None  # the main window's X window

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
        self.window = active_x_window()[0]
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

    def answer(self, caption, typed, field=True):
        """Answers the open dialog: types `typed` + Enter, or Escape when None.
        What went wrong, or None; returns when the dialog is gone."""
        r = self.reader
        if not r.wait(lambda: r.active == caption):
            return f"the dialog {caption!r} did not open"
        if field and not r.wait(lambda: r.focus is not None and r.focus[0] == "text"):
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
        return None

    def try_dialog(self, opener, caption, typed):
        """Opens the dialog from `opener`, answers it; what is wrong after, or None."""
        r = self.reader
        key("Return")
        problem = self.answer(caption, typed)
        if problem:
            return problem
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

    def try_switch(self, opening, caption, typed, field, other, how):
        """Opens a dialog by the keys `opening`, answers it and moves to the
        other program shortly after; what is wrong, or None."""
        r = self.reader
        key(*opening)
        problem = self.answer(caption, typed, field)
        if problem:
            return problem
        r.pump(SWITCH_AFTER)
        other.take_keyboard(how)
        if not r.wait(lambda: active_x_window() == (other.window, other.window), 5.0):
            self.come_back()
            return f"the other program did not get or keep the keyboard: {active_x_window()}"
        # Watched as the window manager sees it, for the keeper's whole time.
        taken = []
        end = time.monotonic() + WATCH
        while time.monotonic() < end:
            active, focus = active_x_window()
            if active != other.window or focus != other.window:
                elapsed = WATCH - (end - time.monotonic())
                taken.append(f"{elapsed:.2f} s: active {active}, focus {focus}")
            r.pump(0.05)
        mark = len(other.keys())
        type_text("other")
        got = r.wait(lambda: other.keys()[mark:] == list("other"), 5.0)
        problems = []
        if taken:
            problems.append(f"the other program ({other.window}) lost the keyboard "
                            f"{len(taken)} times, first at {taken[0]}")
        if not got:
            problems.append(f"the other program got {other.keys()[mark:]!r} of the letters typed")
        if self.main_active():
            problems.append("the main window says it is active")
        self.come_back()
        return "; ".join(problems) or None

    def try_shortcut(self, opener, caption, typed, delay, settings):
        """Accepts the dialog with Enter and presses Ctrl+, `delay` s after;
        what went wrong, or None. Taking a file dialog down stores its state
        in Qt's settings file `settings`: another program holds that file
        for a moment (as a slow disk or another Qt program saving its own
        would), so the keys come while the dialog is being taken down."""
        r = self.reader
        key("Return")
        if not r.wait(lambda: r.active == caption):
            return f"the dialog {caption!r} did not open"
        if not r.wait(lambda: r.focus is not None and r.focus[0] == "text"):
            return "the dialog's text field did not take the focus"
        key("ctrl+a")
        type_text(typed)
        r.pump(0.2)
        with SettingsHeld(settings):
            pressed = time.monotonic()
            key("Return")
            # Not the reader's pump: what it hears it asks the program about,
            # and the program is busy.
            time.sleep(max(0.0, pressed + delay - time.monotonic()))
            key("ctrl+comma")
            time.sleep(max(0.0, pressed + HELD - time.monotonic()))
        if not r.wait(lambda: not shown(re.escape(caption))):
            return "the dialog did not close"
        if not r.wait(lambda: r.active == CONFIGURATION, 5.0):
            r.pump(SETTLE)
            return "Ctrl+, opened nothing"
        key("Escape")
        if not r.wait(lambda: not shown(CONFIGURATION)):
            return "the configuration dialog did not close"
        r.wait(lambda: self.main_active() and r.focused() == opener, SETTLE)
        return None

    def come_back(self):
        """The keyboard back to the program, as a user would give it."""
        subprocess.run(["xdotool", "windowactivate", self.window], check=True)
        if not self.reader.wait(self.main_active):
            raise RuntimeError("the main window did not come back")
        self.reader.pump(SETTLE)


def to_batch_page(driver):
    driver.tab_to(MODE_TABS, backwards=True)
    key("Right")  # the Batch Mode page; its buttons are Tab stops
    driver.reader.pump(0.5)


def run(program_path, workflow, work, session):
    import pyatspi

    capture = os.path.join(work, "captures", "day1")
    os.makedirs(capture)
    with open(os.path.join(capture, "HDR_E1P1N1.INF"), "w") as f:
        f.write("[Header]\r\n")
    env = dict(os.environ)
    env.pop("QT_QPA_PLATFORM", None)
    # Qt's own settings (its file dialogs' state) are in the same folder.
    settings = os.path.join(work, "config", "QtProject.conf")
    os.makedirs(os.path.dirname(settings))
    env.update({"XDG_CONFIG_HOME": os.path.join(work, "config"),
                "VERDEXA_LOG_DIR": os.path.join(work, "logs"),
                "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
    reader = Reader(pyatspi)
    # Already there when the program starts, behind its window.
    other = OtherProgram(session)
    log = open(os.path.join(work, "program.out"), "w")
    program = subprocess.Popen([program_path], env=env, stdout=log, stderr=subprocess.STDOUT)
    try:
        driver = Driver(reader, pyatspi, program)
        driver.start()
        data_caption = "Select Data Folder (contains HDR_*.INF files)"
        failures = []
        tries = 0

        def tell(what, n, problem):
            nonlocal tries
            tries += 1
            print(f"{what} try {n + 1}: {problem or 'kept'}", flush=True)
            if problem:
                failures.append(f"{what} try {n + 1}: {problem}")

        # The keyboard back on the opener: (opener, dialog caption, typed
        # answer or None for Escape, tries), by page.
        kept = {
            "data": [
                ("Browse Brenlow Data Folder", data_caption, capture, 5),
                ("Browse Brenlow Data Folder", data_caption, None, 1),
            ],
            "batch": [
                ("Browse Brenlow Data folder", "Select Folder for Batch Processing", capture, 4),
                ("Load Workflow", "Load Workflow File", workflow, 4),
                ("Load Workflow", "Load Workflow File", None, 1),
            ],
        }
        # Another program takes the keyboard after each kind of dialog:
        # (opener or None, keys that open the dialog, caption, typed answer or
        # None for Escape, whether it has a text field), by page.
        switches = {
            "data": [
                ("Browse Brenlow Data Folder", ("Return",), data_caption, capture, True),
                ("Browse Brenlow Data Folder", ("Return",), data_caption, None, True),
                (None, ("ctrl+q",), "Confirm Exit", None, False),
            ],
            "batch": [
                ("Load Workflow", ("Return",), "Load Workflow File", workflow, True),
            ],
        }
        # A shortcut a moment after Enter: (seconds after Enter, tries).
        shortcuts = {"batch": [(0.1, 2), (0.15, 2), (0.2, 2)]}
        # The batch page comes second: with a batch folder chosen, leaving it
        # asks first.
        for where in ("data", "batch"):
            if where == "batch":
                to_batch_page(driver)
            for opener, caption, typed, count in kept[where]:
                driver.tab_to(opener)
                how = "Escape" if typed is None else f"typed {os.path.basename(typed)!r} + Enter"
                for n in range(count):
                    tell(f"{opener} ({how})", n, driver.try_dialog(opener, caption, typed))
            for delay, count in shortcuts.get(where, []):
                driver.tab_to("Load Workflow")
                for n in range(count):
                    tell(f"Ctrl+, {delay} s after Load Workflow", n,
                         driver.try_shortcut("Load Workflow", "Load Workflow File", workflow,
                                             delay, settings))
            for opener, opening, caption, typed, field in switches[where]:
                if opener:
                    driver.tab_to(opener)
                answer = "Escape" if typed is None else "Enter"
                for how in ("activated", "clicked"):
                    tell(f"{caption} ({answer}), other program {how}", 0,
                         driver.try_switch(opening, caption, typed, field, other, how))
        if program.poll() is not None:
            failures.append(f"the program ended (exit status {program.returncode})")

        if failures:
            print(f"\n{len(failures)} of {tries} tries failed:")
            for f in failures:
                print("  " + f)
            print("Heard last:\n  " + "\n  ".join(reader.heard[-30:]))
            return 1
        print(f"All {tries} tries kept the keyboard where it belongs.")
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
        return run(program, workflow, work, session)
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
