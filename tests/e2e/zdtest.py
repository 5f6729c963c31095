"""Shared helpers of the end-to-end tests: the real program under Wine, operated through
zd_driver.exe, with screenshots and a teardown that leaves no Wine process behind.

    from zdtest import Program
    with Program("window") as app:          # fresh copy of the prepared prefix, program started
        d = app.driver                      # attached to the main window
        d.set("target", "198.18.0.1")
        d.click(0)
        d.wait_status(r"Ping 已发送")
        app.screenshot("ping")

Inside a test network:  Program("ping", prefix=net.wine_prefix(),
                                cmd_prefix=["ip", "netns", "exec", net.client_ns])
"""
import atexit
import glob
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.environ.get("ZD_REPO") or os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "net"))
from testnet import unmanaged_windows  # noqa: E402
BUILD = os.environ.get("ZD_BUILD") or os.path.join(REPO, "build")
EXE = os.environ.get("ZD_EXE") or os.path.join(BUILD, "ziduruvoz.exe")
DRIVER = os.environ.get("ZD_DRIVER") or os.path.join(BUILD, "tests", "zd_driver.exe")
ARTIFACTS = os.path.join(BUILD, "artifacts")

FIELD = "\x1f"
ROW = "\x1e"

TOOL_NAMES = ("Ping", "TCPing", "MTR", "批量Ping", "归属地")
PING, TCPING, MTR, BATCH, GEO = range(5)
STARTUP_STATUS = ("就绪 · 目标支持多个, 逗号分隔 · 批量Ping示例: 192.168.0.0/24 或 "
                  "192.168.0.1-254 · 各项可同时跑, 点按钮开始/停止")


def template_prefix():
    """The prepared Wine prefix that fresh prefixes are copied from ($ZD_BUILD/wine when it
    exists, else the repo's build/wine), brought up to date by scripts/wine-prefix.sh."""
    own = os.path.join(BUILD, "wine")
    template = own if os.path.isdir(own) else os.path.join(REPO, "build", "wine")
    subprocess.run([os.path.join(REPO, "scripts", "wine-prefix.sh"), template], check=True)
    return template


def fresh_prefix():
    """A private copy of the prepared prefix; returns (prefix, directory to remove)."""
    base = tempfile.mkdtemp(prefix="zd-e2e-wine-")
    prefix = os.path.join(base, "prefix")
    subprocess.run(["cp", "-a", template_prefix(), prefix], check=True)
    unmanaged_windows(prefix)
    return prefix, base


def cache_file(prefix):
    """{address: line} of the program's geolocation cache file in a Wine prefix's profile, as the
    program last wrote it ({} when there is none)."""
    paths = glob.glob(os.path.join(prefix, "drive_c", "users", "*", ".ziduruvoz", "ipgeo.cache"))
    entries = {}
    if paths:
        with open(paths[0], encoding="utf-8", newline="") as f:
            for line in f.read().split("\r\n"):
                key, tab, value = line.partition("\t")
                if tab:
                    entries[key] = value
    return entries


def wine_env(prefix, extra=None):
    env = dict(os.environ)
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.update(extra or {})
    return env


class DriverError(RuntimeError):
    pass


class Driver:
    """zd_driver.exe: one command per line, one answer line back (see tests/driver/driver.cpp)."""

    def __init__(self, prefix, cmd_prefix=(), env=None):
        self.proc = subprocess.Popen(list(cmd_prefix) + ["wine", DRIVER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=wine_env(prefix, env), start_new_session=True)
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            self._lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self._lines.put(None)

    def cmd(self, line, timeout=60):
        """Sends one command; returns the answer line (raises DriverError on "err ...")."""
        self.proc.stdin.write((line + "\n").encode("utf-8"))
        self.proc.stdin.flush()
        try:
            answer = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise DriverError("no answer to %r within %ss" % (line, timeout)) from None
        if answer is None:
            raise DriverError("driver ended while answering %r" % line)
        if answer.startswith("err"):
            raise DriverError("%r: %s" % (line, answer))
        return answer

    def ok(self, line, timeout=60):
        """Payload of an "ok" answer; raises on anything else."""
        answer = self.cmd(line, timeout)
        if answer == "ok":
            return ""
        if not answer.startswith("ok "):
            raise DriverError("%r: %s" % (line, answer))
        return answer[3:]

    # --- operations ---
    def attach(self, timeout_s=90):
        return int(self.ok("attach %d" % (timeout_s * 1000), timeout=timeout_s + 30))

    def text(self, which):
        """which: target, port, status or title."""
        return self.ok("text " + which)

    def status(self):
        return self.text("status")

    def set(self, which, text):
        """which: target or port; the text is taken verbatim (blanks included)."""
        self.ok("set %s %s" % (which, text))

    def click(self, tool, timeout_s=30):
        """Presses a tool's button; returns once the press is handled or its message box waits
        (milliseconds taken), or None when the window stayed busy longer than the timeout."""
        answer = self.cmd("click %d %d" % (tool, timeout_s * 1000), timeout=timeout_s + 30)
        return int(answer[3:]) if answer.startswith("ok ") else None

    def stop(self, tool, timeout_s=15):
        """Presses the button of the running tool whose tab is visible. The press returns at
        once; the tool is stopping until its worker has returned, then its button reads "▶ " and
        its stop line shows. Returns (milliseconds the press held the window, seconds from the
        press until the button read "▶ " again), or raises when it never did."""
        began = time.monotonic()
        press_ms = self.click(tool)
        if press_ms is None:
            raise AssertionError("the window stayed busy after the press of tool %d" % tool)
        return press_ms, self.wait_stopped(tool, timeout_s, began)

    def wait_stopped(self, tool, timeout_s=15, began=None):
        """Waits for a stop already pressed (by a click or a key) to complete: the button reads
        "▶ " again and the stop line shows. Returns the seconds since began (default: now)."""
        began = time.monotonic() if began is None else began
        idle = "▶ " + TOOL_NAMES[tool]
        while self.buttons()[tool] != idle:
            if time.monotonic() - began > timeout_s:
                raise AssertionError("tool %d still %r %ss after the stop" % (tool, self.buttons()[tool], timeout_s))
            time.sleep(0.02)
        stopped_s = time.monotonic() - began
        self.wait_status("^%s 已停止$" % re.escape(TOOL_NAMES[tool]), timeout_s)
        return stopped_s

    def press(self, tool, watch_s, stop_text=""):
        """Presses a tool's button without waiting for it and asks the window WM_NULL and its
        status line back to back for watch_s. Returns (longest wait in ms, ms from the press
        until the status line read stop_text or None)."""
        answer = self.ok("press %d %d %s" % (tool, int(watch_s * 1000), stop_text), timeout=watch_s + 60)
        longest, stop_ms = (int(x) for x in answer.split())
        return longest, (None if stop_ms < 0 else stop_ms)

    def watch(self, watch_s):
        """Asks the window WM_NULL back to back for watch_s; the longest wait in ms."""
        return int(self.ok("watch %d" % int(watch_s * 1000), timeout=watch_s + 60))

    def end_session(self):
        """Log-off as Windows does it: WM_QUERYENDSESSION, WM_ENDSESSION, then the process ended
        at once. Returns (the window's answer to the query, ms that WM_ENDSESSION took)."""
        answer, took = self.ok("endsession", timeout=90).split()
        return int(answer), int(took)

    def close_watch(self, timeout_s=30):
        """WM_CLOSE, asking WM_NULL back to back while the window exists. Returns (longest wait
        in ms, ms until the window was no longer visible, ms until the process ended), or None."""
        answer = self.cmd("closewatch %d" % (timeout_s * 1000), timeout=timeout_s + 60)
        if not answer.startswith("ok "):
            return None
        return tuple(int(x) for x in answer[3:].split())

    def buttons(self):
        return self.ok("buttons").split(FIELD)

    def tab(self):
        return int(self.ok("tab"))

    def visible_lists(self):
        payload = self.ok("visible")
        return [int(x) for x in payload.split()] if payload else []

    def select(self, tool):
        """Selects a tab with a mouse click on it, as a user does."""
        self.ok("select %d" % tool)

    def count(self, tool):
        return int(self.ok("count %d" % tool))

    def rows(self, tool):
        payload = self.ok("rows %d" % tool)
        return [r.split(FIELD) for r in payload.split(ROW)] if payload else []

    def columns(self, tool):
        return self.ok("columns %d" % tool).split(FIELD)

    def column_widths(self, tool):
        return [int(x) for x in self.ok("widths %d" % tool).split()]

    def box(self, timeout_s=0):
        """(caption, text, icon) of the program's message box, waiting up to timeout_s; or None.
        icon: "information", "warning", "error", "question", "other" or "none"."""
        answer = self.cmd("box %d" % int(timeout_s * 1000), timeout=timeout_s + 30)
        if answer == "none":
            return None
        caption, text, icon = answer[3:].split(FIELD)
        return caption, text, icon

    def box_ok(self):
        """Presses OK on the message box; False when there was none."""
        answer = self.cmd("boxok")
        if answer == "none":
            return False
        if not answer.startswith("ok"):
            raise DriverError("boxok: " + answer)
        return True

    def idle(self, timeout_s=10):
        """Milliseconds until the window answered a WM_NULL, or None after timeout_s."""
        answer = self.cmd("idle %d" % (timeout_s * 1000), timeout=timeout_s + 30)
        return int(answer[3:]) if answer.startswith("ok ") else None

    def close(self, timeout_s=30):
        """Sends WM_CLOSE; milliseconds until the process ended, or None after timeout_s."""
        answer = self.cmd("close %d" % (timeout_s * 1000), timeout=timeout_s + 30)
        return int(answer[3:]) if answer.startswith("ok ") else None

    def sample(self):
        """{'handles': n, 'threads': n, 'private': bytes} of the program's process."""
        return {k: int(v) for k, v in (pair.split("=") for pair in self.ok("sample").split())}

    def rect(self, what):
        """(left, top, right, bottom) on the screen of: main, workarea (of the main window's
        monitor), client, target, port, targetlabel,
        portlabel, status, tab, "button N", "list N", "header N", "tabitem N", "row TOOL N"."""
        answer = self.cmd("rect " + what)
        if answer == "none":
            return None
        return tuple(int(x) for x in answer[3:].split())

    def text_width(self, tool, text):
        """Width in pixels of text in the font of the tool's list."""
        return int(self.ok("textwidth %d %s" % (tool, text)))

    def focus(self):
        """The control with the keyboard focus: target, port, "button N", "list N", tab, main,
        other or none."""
        return self.ok("focus")

    def selected(self, tool):
        payload = self.ok("selected %d" % tool)
        return [int(x) for x in payload.split()] if payload else []

    def select_rows(self, tool, rows):
        self.ok("selectrows %d %s" % (tool, " ".join(str(r) for r in rows)))

    def clipboard(self):
        """The clipboard's Unicode text, or None when it holds none."""
        answer = self.cmd("clipboard")
        if answer == "none":
            return None
        escapes = {"\\": "\\", "r": "\r", "n": "\n", "t": "\t"}
        return re.sub(r"\\(.)", lambda m: escapes[m.group(1)], answer[3:] if answer != "ok" else "")

    def set_clipboard(self, text):
        self.ok("setclipboard " + text)

    def menu(self, timeout_s=10):
        """True once a popup menu of the program shows (within timeout_s)."""
        return self.cmd("menu %d" % int(timeout_s * 1000), timeout=timeout_s + 30) == "ok"

    def save_dialog(self, timeout_s=10):
        """The file name that the program's Save dialog proposes, or None when none shows."""
        answer = self.cmd("savedlg %d" % int(timeout_s * 1000), timeout=timeout_s + 30)
        return None if answer == "none" else answer[3:] if answer != "ok" else ""

    def save_as(self, windows_path):
        """Types the path into the Save dialog and presses its save button. Returns the question
        the dialog asked before replacing an existing file (answered yes), or None."""
        return self.ok("saveas " + windows_path) or None

    def save_cancel(self):
        """Presses the Save dialog's cancel button; False when there was no dialog."""
        return self.cmd("savecancel") != "none"

    # --- waiting ---
    def stop_running(self):
        """Closes any message box and stops every running tool: what a failed case may leave."""
        while self.box_ok():
            pass
        for tool, label in enumerate(self.buttons()):
            if label.startswith("⏹"):
                self.select(tool)
                self.stop(tool, timeout_s=30)

    def wait_status(self, pattern, timeout_s=20):
        """Waits until the status line matches the regular expression; returns the text."""
        deadline = time.monotonic() + timeout_s
        while True:
            text = self.status()
            if re.search(pattern, text):
                return text
            if time.monotonic() > deadline:
                raise AssertionError("status %r never matched %r" % (text, pattern))
            time.sleep(0.1)

    def wait_rows(self, tool, at_least, timeout_s=20):
        """Waits until the tool's list holds at least that many rows; returns the rows."""
        deadline = time.monotonic() + timeout_s
        while True:
            if self.count(tool) >= at_least:
                return self.rows(tool)
            if time.monotonic() > deadline:
                raise AssertionError("list %d has %d rows, wanted %d" % (tool, self.count(tool), at_least))
            time.sleep(0.1)

    def quit(self):
        try:
            self.cmd("quit", timeout=10)
        except (DriverError, OSError):
            pass
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except OSError:
                pass


def windows_path(path):
    """The name a program under Wine knows a Linux path by: the prefix's Z: drive is the root
    folder. (Not winepath: a wine command run with its output captured can start the prefix's
    background processes, which keep the pipe open, and under load it has failed outright.)"""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def screenshot(name, env=None):
    """Saves the whole virtual display ($DISPLAY of env, default ours) to
    $ZD_BUILD/artifacts/<name>.png; returns the path."""
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name + ".png")
    subprocess.run(["import", "-window", "root", path], check=True, timeout=30, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


def xdotool(*args, env=None):
    """Real input on the X display (of env, default ours): xdotool("key", "ctrl+c")."""
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True, timeout=30, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


_live_programs = []


def _stop_all():
    for program in list(_live_programs):
        program.stop()


def _on_terminate(signum, frame):
    raise SystemExit(128 + signum)


# A test killed by CTest's time-out (SIGTERM) or ended early still takes its Wine processes along.
atexit.register(_stop_all)
if threading.current_thread() is threading.main_thread():
    signal.signal(signal.SIGTERM, _on_terminate)


def program_in_net(net, name, **kw):
    """The program started in the test network `net`, which is taken down again when the start
    fails, so that a class set-up leaves nothing behind."""
    try:
        return Program(name, net=net, **kw).__enter__()
    except BaseException:
        net.down()
        raise


class Program:
    """The program under Wine in a prefix of its own, with a driver attached.

    prefix: a prepared prefix to use (kept); default a fresh copy, removed at the end.
    cmd_prefix: command put before wine, e.g. ["ip", "netns", "exec", NS].
    net: a TestNet (tests/net/testnet.py) to run in: its client namespace, and by default a
         prefix copy that the network removes on teardown.
    env: extra environment for the program and the driver."""

    def __init__(self, name, prefix=None, cmd_prefix=(), env=None, net=None):
        self.name = name
        if net is not None:
            cmd_prefix = ["ip", "netns", "exec", net.client_ns]
            if prefix is None:
                prefix = net.wine_prefix()
        self.cmd_prefix = list(cmd_prefix)
        self.extra_env = env
        self._own_dir = None
        if prefix is None:
            prefix, self._own_dir = fresh_prefix()
        self.prefix = prefix
        self.proc = None
        self.driver = None
        self._stopped = False

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def env(self):
        return wine_env(self.prefix, self.extra_env)

    def start(self):
        _live_programs.append(self)
        self.proc = subprocess.Popen(self.cmd_prefix + ["wine", EXE], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=self.env(), start_new_session=True)
        self.driver = Driver(self.prefix, self.cmd_prefix, self.extra_env)
        self.driver.attach()
        self.driver.idle(30)
        return self

    def screenshot(self, name):
        self.driver.idle()
        time.sleep(0.3)  # let the last paint reach the X server
        return screenshot(name, self.env())

    def keys(self, *keys):
        """Presses keys as a user does (xdotool key names: "Tab", "ctrl+c", "shift+Tab"), then
        waits until the window has handled them."""
        xdotool("key", "--delay", "50", *keys, env=self.env())
        self.driver.idle()

    def type_text(self, text):
        """Types text as a user does into the control with the focus."""
        xdotool("type", "--delay", "30", text, env=self.env())
        self.driver.idle()

    def mouse_click(self, x, y, button=1):
        """A real click at a point of the screen; the window under it gets the focus."""
        xdotool("mousemove", x, y, "click", button, env=self.env())
        self.driver.idle()

    def proc_sample(self):
        """The program's figures as Linux sees them (Wine runs it as one Linux process):
        {'rss_kb', 'anon_kb', 'threads', 'fds'}. Wine keeps Windows handles in the wineserver, so
        the driver's sample() is the place for handle counts where Wine gives them."""
        fields = {}
        with open("/proc/%d/status" % self.proc.pid) as status:
            for line in status:
                key, _, value = line.partition(":")
                fields[key] = value.split()[0] if value.split() else ""
        return {"rss_kb": int(fields["VmRSS"]), "anon_kb": int(fields["RssAnon"]),
                "threads": int(fields["Threads"]),
                "fds": len(os.listdir("/proc/%d/fd" % self.proc.pid))}

    def exited(self, timeout_s=0):
        """True when the program's launcher process has ended (within timeout_s)."""
        try:
            self.proc.wait(timeout=timeout_s)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self):
        """Ends the driver, the program and this prefix's wineserver; removes an own prefix."""
        if self in _live_programs:
            _live_programs.remove(self)
        if self._stopped:
            return
        self._stopped = True
        if self.driver:
            self.driver.quit()
        subprocess.run(self.cmd_prefix + ["wineserver", "-k"], env=self.env(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        for proc in (self.proc, self.driver.proc if self.driver else None):
            if proc is None:
                continue
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(proc.pid, 9)
                except ProcessLookupError:
                    pass
                proc.wait(timeout=15)
        subprocess.run(self.cmd_prefix + ["wineserver", "-w"], env=self.env(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        if self._own_dir:
            shutil.rmtree(self._own_dir, ignore_errors=True)
            self._own_dir = None
