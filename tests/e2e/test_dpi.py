#!/usr/bin/env python3
"""The window on a scaled screen: the program started with the system at 96 DPI (100 %) and at
144 DPI (150 %, the Wine registry value LogPixels). At 96 every control stands at its 96-DPI
place; at 144 the window, every control of the input row, the column widths and the font are
1.5 times as large, and the tab control and status line still fill the client area. Screenshots
of both are kept as artefacts (dpi-96.png, dpi-144.png).

Runs on a virtual display of its own, large enough for the 150 % window (1770 x 1020). On a
second one of 1280 x 800, too small for it, the window at 150 % is held within the work area."""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zdtest  # noqa: E402
from zdtest import BATCH, GEO, MTR, PING  # noqa: E402

SCREEN = "1920x1200x24"

# At 96 DPI, in the main window's client area: x, y, width, height.
INPUT_ROW = {
    "targetlabel": (10, 14, 38, 20), "target": (50, 11, 165, 25),
    "portlabel": (223, 14, 38, 20), "port": (261, 11, 52, 25),
    "button 0": (327, 10, 74, 27), "button 1": (405, 10, 86, 27), "button 2": (495, 10, 70, 27),
    "button 3": (569, 10, 96, 27), "button 4": (669, 10, 90, 27),
}
WINDOW_SIZE = (1180, 680)
TAB_TOP = 46
STATUS_HEIGHT = 28
COLUMN_WIDTHS = {PING: [56, 200, 80, 150, 380], MTR: [46, 180, 60, 66, 60, 60, 60, 280],
                 BATCH: [180, 110, 60, 66, 60, 60], GEO: [160, 260, 180, 110]}
FONT_HEIGHT = 12
# Ten CJK characters: each as wide as the font is high, so their width measures the font.
CJK_TEXT = "澄岚网络工具箱测试字"

# Rounding of a position and a size each by half a pixel.
TOLERANCE = 2


class VirtualDisplay:
    """Xvfb on a free display number; stopped by stop()."""

    def __init__(self, screen):
        read, write = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", screen,
                                      "-nolisten", "tcp"], pass_fds=(write,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            self.proc.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=15)


def prefix_at(dpi, display):
    """A fresh prefix whose system DPI is dpi; returns (prefix, folder to remove)."""
    prefix, folder = zdtest.fresh_prefix()
    env = zdtest.wine_env(prefix, {"DISPLAY": display})
    subprocess.run(["wine", "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels",
                    "/t", "REG_DWORD", "/d", str(dpi), "/f"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=env, check=True)
    return prefix, folder


def measure(dpi, display):
    """Everything the test compares, from the program started at dpi."""
    prefix, folder = prefix_at(dpi, display)
    try:
        with zdtest.Program("dpi-%d" % dpi, prefix=prefix, env={"DISPLAY": display}) as app:
            d = app.driver
            # Rows make the screenshot show the lists' rows and colours too.
            d.set("target", "10.0.0.1-3")
            d.click(GEO)
            d.wait_rows(GEO, 3)
            d.stop(GEO)
            client = d.rect("client")
            main = d.rect("main")

            def place(what):
                left, top, right, bottom = d.rect(what)
                return (left - client[0], top - client[1], right - left, bottom - top)

            result = {
                "window": (main[2] - main[0], main[3] - main[1]),
                "client": (client[2] - client[0], client[3] - client[1]),
                "controls": {what: place(what) for what in INPUT_ROW},
                "tab": place("tab"),
                "status": place("status"),
                "columns": {tool: d.column_widths(tool) for tool in COLUMN_WIDTHS},
                "text width": d.text_width(PING, CJK_TEXT),
            }
            app.screenshot("dpi-%d" % dpi)
            return result
    finally:
        shutil.rmtree(folder, ignore_errors=True)


class Scaling(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.screen = VirtualDisplay(SCREEN)
        cls.addClassCleanup(cls.screen.stop)
        cls.at = {dpi: measure(dpi, cls.screen.display) for dpi in (96, 144)}
        for dpi, m in cls.at.items():
            print("at %d DPI: window %s, target field %s, font %d px for ten CJK characters"
                  % (dpi, m["window"], m["controls"]["target"], m["text width"]))

    def assert_fills_client(self, m, tab_top, status_height):
        width, height = m["client"]
        self.assertEqual(m["tab"], (0, tab_top, width, height - tab_top - status_height))
        self.assertEqual(m["status"], (0, height - status_height, width, status_height))

    def test_at_96_dpi_the_window_keeps_its_96_dpi_layout(self):
        m = self.at[96]
        self.assertEqual(m["window"], WINDOW_SIZE)
        self.assertEqual(m["controls"], INPUT_ROW)
        self.assert_fills_client(m, TAB_TOP, STATUS_HEIGHT)
        self.assertEqual(m["columns"], COLUMN_WIDTHS)
        self.assertEqual(m["text width"], len(CJK_TEXT) * FONT_HEIGHT)

    def test_at_144_dpi_everything_is_half_as_large_again(self):
        small, large = self.at[96], self.at[144]

        def assert_scaled(got, base, what):
            for g, b in zip(got, base):
                self.assertLessEqual(abs(g - b * 1.5), TOLERANCE, "%s: %s against %s at 96 DPI" % (what, got, base))

        assert_scaled(large["window"], small["window"], "window")
        for what in INPUT_ROW:
            assert_scaled(large["controls"][what], small["controls"][what], what)
        self.assert_fills_client(large, round(TAB_TOP * 1.5), round(STATUS_HEIGHT * 1.5))
        for tool in COLUMN_WIDTHS:
            assert_scaled(large["columns"][tool], small["columns"][tool], "columns of list %d" % tool)
        assert_scaled([large["text width"]], [small["text width"]], "font")


class SmallScreen(unittest.TestCase):
    """1280 x 800 at 150 %: the window, 1770 x 1020 at that scale, would reach past the screen's
    edges; it is held within the work area instead, and its controls still fill it."""

    def test_at_144_dpi_the_window_lies_within_the_work_area(self):
        screen = VirtualDisplay("1280x800x24")
        self.addCleanup(screen.stop)
        prefix, folder = prefix_at(144, screen.display)
        self.addCleanup(shutil.rmtree, folder, True)
        with zdtest.Program("dpi-small", prefix=prefix, env={"DISPLAY": screen.display}) as app:
            d = app.driver
            main, work = d.rect("main"), d.rect("workarea")
            print("at 144 DPI on 1280 x 800: window %s, work area %s" % (main, work))
            self.assertGreaterEqual(main[0], work[0])
            self.assertGreaterEqual(main[1], work[1])
            self.assertLessEqual(main[2], work[2])
            self.assertLessEqual(main[3], work[3])
            client = d.rect("client")
            tab, status = d.rect("tab"), d.rect("status")
            self.assertEqual(status[3], client[3], "the status line at the client's bottom")
            self.assertEqual(tab[3], status[1], "the tabs down to the status line")
            self.assertGreater(main[3] - main[1], 700, "no smaller than it must be")
            app.screenshot("dpi-144-small-screen")


if __name__ == "__main__":
    unittest.main(verbosity=2)
