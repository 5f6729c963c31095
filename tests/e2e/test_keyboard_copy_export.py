#!/usr/bin/env python3
"""The keyboard, copy and export through the real window, with real key presses and mouse clicks
(xdotool on the virtual display reaches Wine as a user's input would):

- Tab / Shift+Tab move through target, port, the five buttons and the visible list; Ctrl+Tab and
  Ctrl+Shift+Tab switch tabs, wrapping; Enter in a field presses the visible tab's tool button,
  Space and Enter press a focused button, which shows its focus rectangle.
- Ctrl+C copies the selected rows (titles first, tabs, CR LF), Ctrl+A selects every row, and an
  MTR row keeps its selection while its hop is rewritten round after round.
- 导出 CSV… in the list's menu goes through the real Save dialog and writes the whole list as
  UTF-8 with BOM, CR LF and RFC 4180 quoting; into a folder that cannot be written, or onto a disk
  that fills up half-way, it shows a 提示 box and leaves no file behind (an older file of the
  same name stays as it was).

Runs in a test network (ping, MTR) whose geolocation service answers with an operator name that
holds a comma; a geolocation target typed with a double quote in it keeps that quote in its row."""
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
NET = os.path.join(os.path.dirname(HERE), "net")
sys.path.insert(0, HERE)
sys.path.insert(0, NET)
import geoservice  # noqa: E402
import zdtest  # noqa: E402
from testnet import TestNet  # noqa: E402
from zdtest import GEO, MTR, PING, TOOL_NAMES  # noqa: E402

EMPTY_TARGET = ("提示", "先填目标地址 (批量/归属地支持范围和多目标)", "information")
COMMA_ADDRESS = "198.18.50.4"
FIXTURE = {COMMA_ADDRESS: {"countryCode": "CN", "country": "中国", "province": "广东", "city": "深圳",
                           "isp": "Example, Inc.", "asn": "4134"}}
QUOTED_TOKEN = 'say"hi.7'   # not an address: looked up as typed, and shown as typed
GEO_TARGETS = ",".join([COMMA_ADDRESS, "10.0.0.1", QUOTED_TOKEN])
GEO_CSV = ("\ufeffIP,归属地,运营商,AS 号\r\n"
           "198.18.50.4,中国 广东 深圳,\"Example, Inc.\",AS4134\r\n"
           "10.0.0.1,内网,,\r\n"
           "\"say\"\"hi.7\",测试国 测试市7,测试网络,AS64500\r\n").encode("utf-8")
FOCUS_ORDER = ["target", "port"] + ["button %d" % t for t in range(5)]


def middle(rect):
    return (rect[0] + rect[2]) // 2, (rect[1] + rect[3]) // 2


def clipboard_text(titles, rows):
    return "".join("\t".join(cells) + "\r\n" for cells in [titles] + rows)


def pixels(png, x, y, width, height):
    """RGB triples of a rectangle of a screenshot."""
    raw = subprocess.run(["convert", png, "-crop", "%dx%d+%d+%d" % (width, height, x, y), "rgb:-"],
                         check=True, capture_output=True).stdout
    return [raw[i:i + 3] for i in range(0, len(raw), 3)]


@unittest.skipUnless(os.geteuid() == 0, "network namespaces and a read-only mount need root")
class KeyboardCopyExport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zd-keyboard-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        cls.net = TestNet("keys", hosts={geoservice.SERVICE_HOST: TestNet.SERVICE})
        cls.addClassCleanup(cls.net.down)
        cls.net.up()
        fixture = os.path.join(cls.work, "fixture.json")
        with open(fixture, "w", encoding="utf-8") as f:
            json.dump(FIXTURE, f, ensure_ascii=False)
        cls.net.start_in("svc", [sys.executable, os.path.join(NET, "geoservice.py"), "--fixture", fixture,
                                 "--log", os.path.join(cls.work, "log.jsonl")], ready_line="ready")
        # Mounted before the program starts: the network namespace it runs in has a mount table
        # of its own, copied from ours at its start.
        cls.read_only = cls.mount(os.path.join(cls.work, "read-only"), "ro,size=64k")
        cls.small_disk = cls.mount(os.path.join(cls.work, "small-disk"), "size=32k")
        cls.app = zdtest.program_in_net(cls.net, "keyboard")
        cls.addClassCleanup(cls.app.stop)
        cls.d = cls.app.driver

    def tearDown(self):
        self.d.stop_running()

    # ----- helpers -----

    @classmethod
    def mount(cls, folder, options):
        os.makedirs(folder)
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "zd-keys", folder], check=True)
        cls.addClassCleanup(subprocess.run, ["umount", folder])
        return folder

    def eventually(self, probe, expected, what=None, timeout_s=10):
        """Keys reach the program through the X server, and the driver's next question may be
        answered before the program has read them: the state they lead to is waited for."""
        deadline = time.monotonic() + timeout_s
        while True:
            got = probe()
            if got == expected or time.monotonic() > deadline:
                self.assertEqual(got, expected, what)
                return
            time.sleep(0.05)

    def click_into(self, what):
        """A real click into a control. Right after a message box has gone, the window's own
        activation (from the X server, there being no window manager) may still take the focus
        back to the main window: the click is then repeated."""
        for _ in range(5):
            self.app.mouse_click(*middle(self.d.rect(what)))
            time.sleep(0.2)
            if self.d.focus() == what:
                return
        self.assertEqual(self.d.focus(), what)

    def focus_list(self, tool):
        """Keyboard focus on the visible list without touching its selection: Shift+Tab from the
        target field wraps round to it."""
        self.click_into("target")
        self.app.keys("shift+Tab")
        self.eventually(self.d.focus, "list %d" % tool)

    def run_geo(self, targets=GEO_TARGETS, count=3):
        self.d.set("target", targets)
        self.d.click(GEO)
        rows = self.d.wait_rows(GEO, count, 60)
        self.d.stop(GEO)
        return rows

    def export_through_menu(self, tool, path):
        """Right-click in the middle of the list, 导出 CSV… (the menu's last item), the name the
        Save dialog proposes; the dialog is then told to save to path."""
        self.app.mouse_click(*middle(self.d.rect("list %d" % tool)), button=3)
        self.assertTrue(self.d.menu(), "no menu")
        self.app.screenshot("list-menu")
        self.app.keys("Up", "Return")
        proposed = self.d.save_dialog(10)
        self.assertIsNotNone(proposed, "no Save dialog")
        existed = os.path.exists(path)
        question = self.d.save_as(zdtest.windows_path(path))
        self.assertEqual(question is not None, existed, "asked before replacing a file: %s" % question)
        return proposed

    # ----- cases -----

    def test_tab_and_shift_tab_go_round_the_fields_buttons_and_visible_list(self):
        self.d.select(MTR)
        self.click_into("target")
        order = FOCUS_ORDER + ["list %d" % MTR]
        for expected in order[1:] + order[:1]:
            self.app.keys("Tab")
            self.eventually(self.d.focus, expected, "Tab")
        # Backwards, wrapping from the first to the last.
        for expected in ["list %d" % MTR, "button 4", "button 3"]:
            self.app.keys("shift+Tab")
            self.eventually(self.d.focus, expected, "Shift+Tab")
        self.assertEqual(self.d.tab(), MTR, "Tab alone switches no tab")

    def test_ctrl_tab_switches_tabs_as_a_click_does_and_wraps(self):
        self.d.select(PING)
        self.d.set("target", "")
        self.click_into("target")
        shown = lambda: (self.d.tab(), self.d.visible_lists())  # noqa: E731
        for expected in [1, 2, 3, 4, 0]:
            self.app.keys("ctrl+Tab")
            self.eventually(shown, (expected, [expected]), "Ctrl+Tab")
        self.app.keys("ctrl+shift+Tab")
        self.eventually(shown, (4, [4]), "Ctrl+Shift+Tab")
        self.assertEqual(self.d.focus(), "target", "the field keeps the focus")
        # The list that had the focus is hidden; the one shown in its place takes it over.
        self.focus_list(4)
        self.app.keys("ctrl+Tab")
        self.eventually(self.d.focus, "list 0")
        self.app.keys("ctrl+shift+Tab", "ctrl+shift+Tab")
        self.eventually(lambda: (self.d.tab(), self.d.focus()), (3, "list 3"))

    def test_enter_in_a_field_presses_the_visible_tabs_tool_button(self):
        self.d.select(PING)
        self.d.set("target", "")
        self.click_into("target")
        self.app.keys("Return")
        self.assertEqual(self.d.box(5), EMPTY_TARGET, "the same check as a click")
        self.assertTrue(self.d.box_ok())

        self.d.set("target", TestNet.TARGET)
        self.click_into("target")
        self.app.keys("Return")
        self.eventually(lambda: self.d.buttons()[PING], "⏹ Ping")
        self.d.wait_rows(PING, 1)
        self.click_into("port")
        self.app.keys("Return")
        self.d.wait_stopped(PING)

        # Another tab visible: its tool is the one pressed.
        self.d.set("target", "10.0.0.1")
        self.d.select(GEO)
        self.click_into("target")
        self.app.keys("Return")
        self.eventually(self.d.buttons, ["▶ Ping", "▶ TCPing", "▶ MTR", "▶ 批量Ping", "⏹ 归属地"])
        self.d.wait_rows(GEO, 1)
        self.app.keys("Return")
        self.d.wait_stopped(GEO)
        self.assertEqual(self.d.buttons(), ["▶ " + name for name in TOOL_NAMES])

    def focus_line_dots(self, shot, button):
        """Pixels of the line two pixels inside the button's top edge that differ from the face."""
        left, top, right, _ = self.d.rect("button %d" % button)
        line = pixels(shot, left + 3, top + 2, right - left - 6, 1)
        face = pixels(shot, left + 3, top + 4, 1, 1)[0]
        return sum(1 for p in line if p != face)

    def test_a_focused_button_shows_its_focus_and_space_or_enter_press_it(self):
        self.d.set("target", TestNet.TARGET)
        self.d.select(PING)
        self.click_into("target")
        self.app.keys("Tab", "Tab")
        self.eventually(self.d.focus, "button 0")
        shot = self.app.screenshot("button-focus")
        self.assertGreater(self.focus_line_dots(shot, PING), 10, "the focus rectangle is drawn")
        self.assertEqual(self.focus_line_dots(shot, 1), 0, "an unfocused button has none")

        self.app.keys("space")
        self.eventually(lambda: self.d.buttons()[PING], "⏹ Ping")
        self.app.keys("Return")
        self.d.wait_stopped(PING)
        self.assertEqual(self.d.focus(), "button 0")

    def test_ctrl_c_copies_the_selected_rows_and_ctrl_a_selects_all(self):
        self.d.set("target", TestNet.TARGET)
        self.d.click(PING)
        self.d.wait_rows(PING, 4)
        self.d.stop(PING)
        titles, rows = self.d.columns(PING), self.d.rows(PING)

        self.d.select_rows(PING, [0, 2])
        self.focus_list(PING)
        self.d.set_clipboard("before")
        self.app.keys("ctrl+c")
        self.eventually(self.d.clipboard, clipboard_text(titles, [rows[0], rows[2]]))

        self.app.keys("ctrl+a")
        self.eventually(lambda: self.d.selected(PING), list(range(len(rows))))
        self.app.keys("ctrl+c")
        self.eventually(self.d.clipboard, clipboard_text(titles, rows))

        # The menu from the keyboard, at the focused row: 复制 is its first item.
        self.d.select_rows(PING, [1])
        self.app.keys("shift+F10")
        self.assertTrue(self.d.menu(), "no menu")
        self.app.keys("Down", "Return")
        self.eventually(self.d.clipboard, clipboard_text(titles, [rows[1]]))

    def test_a_selected_mtr_row_stays_selected_while_its_hop_is_rewritten(self):
        # Every second echo to this target is answered, so its row (TTL 3) changes every round.
        self.d.set("target", TestNet.LOSSY)
        self.d.click(MTR)
        self.d.wait_status(r"^MTR 第 2 轮", 40)
        self.d.select_rows(MTR, [2])
        before = self.d.rows(MTR)[2]
        deadline = time.monotonic() + 20
        while self.d.rows(MTR)[2] == before:
            self.assertLess(time.monotonic(), deadline, "the row was never rewritten: %s" % before)
            time.sleep(0.2)
        self.assertEqual(self.d.count(MTR), 3, "rewritten in place, not appended")
        self.assertEqual(self.d.selected(MTR), [2])

        self.focus_list(MTR)
        self.d.set_clipboard("before")
        shown = self.d.rows(MTR)[2]
        self.app.keys("ctrl+c")
        self.eventually(lambda: self.d.clipboard() != "before", True, "Ctrl+C copied nothing")
        after = self.d.rows(MTR)[2]
        lines = self.d.clipboard().split("\r\n")
        self.assertEqual(lines[0], "\t".join(self.d.columns(MTR)))
        self.assertIn(lines[1].split("\t"), [shown, after], "the row as it reads now")
        self.assertEqual(lines[2:], [""])
        self.assertEqual(self.d.selected(MTR), [2])

    def test_export_writes_the_whole_list_through_the_save_dialog(self):
        self.run_geo()
        self.d.select_rows(GEO, [1])   # the selection does not limit an export
        folder = os.path.join(self.work, "export")
        os.makedirs(folder)
        path = os.path.join(folder, "归属地 结果.csv")
        began = datetime.datetime.now()
        proposed = self.export_through_menu(GEO, path)
        match = re.fullmatch(r"归属地-(\d{8}-\d{6})\.csv", proposed)
        self.assertIsNotNone(match, proposed)
        stamp = datetime.datetime.strptime(match.group(1), "%Y%m%d-%H%M%S")
        self.assertLess(abs((stamp - began).total_seconds()), 120, "the local time of the export")
        self.assertIsNone(self.d.box(1))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), GEO_CSV)
        self.assertEqual(os.listdir(folder), [os.path.basename(path)], "no temporary file left")

    def assert_export_fails(self, path, reason):
        self.export_through_menu(GEO, path)
        caption, text, icon = self.d.box(5) or (None, None, None)
        self.assertEqual((caption, icon), ("提示", "warning"), text)
        self.assertRegex(text, r"^导出失败: %s \(错误 \d+\) " % reason)
        self.assertTrue(text.endswith(zdtest.windows_path(path)), text)
        self.assertTrue(self.d.box_ok())
        return text

    def test_a_failed_export_shows_a_box_and_leaves_no_file(self):
        self.run_geo()
        path = os.path.join(self.read_only, "out.csv")
        self.assert_export_fails(path, "没有写入权限")
        self.app.screenshot("export-failed")
        self.assertEqual(os.listdir(self.read_only), [])

        # 4096 rows do not fit on the small disk: the write fails half-way, and the file of the
        # same name that was there keeps its content.
        self.run_geo("10.0.0.0/20", 4096)
        path = os.path.join(self.small_disk, "out.csv")
        with open(path, "wb") as f:
            f.write(b"old")
        self.assert_export_fails(path, "磁盘空间不足")
        self.assertEqual(os.listdir(self.small_disk), ["out.csv"], "no temporary file left")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"old")
    def test_an_export_over_a_file_open_in_another_program_says_so_and_keeps_it(self):
        self.run_geo()
        folder = os.path.join(self.work, "held")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "open.csv")
        with open(path, "wb") as f:
            f.write(b"old")
        # Open in another program that shares nothing, as a spreadsheet showing it does.
        self.d.ok("hold " + zdtest.windows_path(path))
        try:
            print(self.assert_export_fails(path, "文件正被其他程序打开, 请先关闭它").splitlines()[0])
        finally:
            self.d.cmd("release")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"old")
        self.assertEqual(os.listdir(folder), ["open.csv"], "no temporary or backup file left")


if __name__ == "__main__":
    unittest.main(verbosity=2)
