#!/usr/bin/env python3
"""A DLL planted beside the program is never loaded.

Stand-ins named winhttp.dll, iphlpapi.dll, comctl32.dll and comdlg32.dll (tests/planted/) are
copied into one folder with the program, as into a downloads folder. Each leaves a marker file
beside itself when a process loads it. Wine normally uses its own builtin DLLs for these names
whatever lies in the folder; WINEDLLOVERRIDES "n,b" makes it prefer a native file found on the
search path, which is how Windows treats a DLL that is not a KnownDLL.

The control program imports the four DLLs the ordinary way and does load the stand-ins: the
set-up is able to show a planted DLL. The program itself starts, shows its window, pings
(iphlpapi), queries the geolocation service (winhttp) and opens the Save dialog of a list's export
(comdlg32) with the system's DLLs, and no stand-in is ever loaded. Runs on a test network whose
client maps the service's host name to the svc host, where nothing listens: the query is refused
without leaving the test network."""
import glob
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "net"))
import geoservice  # noqa: E402
import zdtest  # noqa: E402
from testnet import TestNet  # noqa: E402
from zdtest import GEO, PING  # noqa: E402

PLANTED = ("winhttp.dll", "iphlpapi.dll", "comctl32.dll", "comdlg32.dll")
OVERRIDES = "mscoree,mshtml=;winhttp,iphlpapi,comctl32,comdlg32=n,b"
PLANTED_DIR = os.path.join(zdtest.BUILD, "tests", "planted")


class PlantedDlls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="zd-planted-")
        for name in PLANTED + ("static_imports.exe",):
            shutil.copy(os.path.join(PLANTED_DIR, name), cls.folder)
        cls.exe = shutil.copy(zdtest.EXE, cls.folder)
        cls.net = TestNet("plant", hosts={geoservice.SERVICE_HOST: TestNet.SERVICE})
        try:
            cls.net.up()
            cls.prefix = cls.net.wine_prefix(zdtest.template_prefix())
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.net.down()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        for marker in self.markers():
            os.remove(marker)

    def markers(self):
        """Names of the stand-ins that were loaded (the loader may change their case)."""
        return glob.glob(os.path.join(self.folder, "*.loaded"))

    def loaded(self):
        return sorted(os.path.basename(m)[:-len(".loaded")].lower() for m in self.markers())

    def test_a_program_with_ordinary_imports_loads_the_planted_dlls(self):
        result = self.net.wine(self.prefix, [os.path.join(self.folder, "static_imports.exe")],
                               env={"WINEDLLOVERRIDES": OVERRIDES}, cwd=self.folder, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.loaded(), sorted(PLANTED))
        # The stand-in answered in place of the real winhttp.
        self.assertIn("winhttp platform check: 0", result.stdout)

    def wait_row(self, d, tool, timeout_s=30):
        """The tool's first row; fails at once when a stand-in gets loaded meanwhile (the tool
        would then never report)."""
        deadline = time.monotonic() + timeout_s
        while d.count(tool) == 0:
            self.assertEqual(self.loaded(), [], "a planted DLL was loaded")
            if time.monotonic() > deadline:
                self.fail("no row from tool %d within %ss" % (tool, timeout_s))
            time.sleep(0.1)
        return d.rows(tool)[0]

    def modules(self):
        """{file name: full path} of every module loaded in the running program."""
        result = self.net.wine(self.prefix, [os.path.join(zdtest.BUILD, "tests", "loaded_modules.exe")])
        self.assertEqual(result.returncode, 0, "cannot list the program's modules")
        paths = [line.strip() for line in result.stdout.splitlines() if line.strip()]
        return {path.rsplit("\\", 1)[-1].lower(): path.lower() for path in paths}

    def test_the_program_never_loads_a_planted_dll(self):
        zdtest.EXE = self.exe
        app = zdtest.Program("plant", prefix=self.prefix, cmd_prefix=["ip", "netns", "exec", self.net.client_ns],
                             env={"WINEDLLOVERRIDES": OVERRIDES})
        with app:
            d = app.driver
            self.assertEqual(self.loaded(), [], "a planted DLL was loaded at start-up")
            self.assertEqual(d.status(), zdtest.STARTUP_STATUS)

            # IcmpCreateFile and IcmpSendEcho: the first calls into iphlpapi.
            d.set("target", TestNet.TARGET)
            d.click(PING)
            row = self.wait_row(d, PING)
            self.assertEqual(row[1], "✅ 应答", row)
            d.click(PING)
            d.wait_status("^Ping 已停止$")

            # WinHttpOpen: the first call into winhttp. Nothing listens on the svc host, so the
            # query fails on both ports; the row shows that the real winhttp ran and returned.
            d.set("target", "198.18.50.1")
            d.click(GEO)
            self.assertEqual(self.wait_row(d, GEO, 60), ["198.18.50.1", "查询失败", "", ""])
            d.click(GEO)
            d.wait_status("^归属地 已停止$")

            # GetSaveFileNameW: the first call into comdlg32, from the list's menu (导出 CSV…,
            # its last item).
            left, top, right, bottom = d.rect("list %d" % GEO)
            app.mouse_click((left + right) // 2, (top + bottom) // 2, button=3)
            self.assertTrue(d.menu(), "no menu")
            app.keys("Up", "Return")
            self.assertIsNotNone(d.save_dialog(10), "no Save dialog")
            self.assertEqual(self.modules().get("comdlg32.dll"), "c:\\windows\\system32\\comdlg32.dll")
            self.assertTrue(d.save_cancel())

            app.screenshot("dll-planting")
            self.assertIsNotNone(d.idle(), "the window stopped answering")
            self.assertEqual(self.loaded(), [], "a planted DLL was loaded")

            modules = self.modules()
            folder = "z:" + self.folder.replace("/", "\\").lower() + "\\"
            self.assertEqual([p for p in modules.values() if p.startswith(folder)],
                             [folder + "ziduruvoz.exe"])
            for dll in ("winhttp.dll", "iphlpapi.dll", "comdlg32.dll"):
                self.assertEqual(modules.get(dll), "c:\\windows\\system32\\" + dll)
            # Delay-loaded on the window thread, comctl32 still comes from the version 6 assembly
            # that the manifest names: the process's activation context applies to LoadLibrary.
            self.assertRegex(modules.get("comctl32.dll", ""),
                             r"^c:\\windows\\winsxs\\[^\\]*common-controls_6595b64144ccf1df_6\.0\.")


if __name__ == "__main__":
    unittest.main(verbosity=2)
