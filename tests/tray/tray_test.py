#!/usr/bin/python3
"""The tray application on a scratch desktop: the status item, its D-Bus
menu and its actions, the start-failure alert, and the lines printed when no
display or no module is available.

Usage: tray_test.py <engine executable> <page address> [unittest arguments]
"""

import errno
import http.client
import json
import os
import signal
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tray_harness import (ITEM, Desktop, Tray, click, layout_entries, port_free, port_listening,  # noqa: E402
                          skip_reason, unused_display, wait_until)

ENGINE = None
PAGE_ADDRESS = None
PROPERTIES = "org.freedesktop.DBus.Properties"
ALERT_TITLE = "Zarnel 视频引擎无法启动"
# The start error: the engine's words, then the system's text for the error.
PORT_TAKEN = "本机视频服务端口 8767 已被占用或无法启动" + "：" + os.strerror(errno.EADDRINUSE)
GUI_TOOLS = ("Xvfb", "xdotool", "xdpyinfo", "xwininfo", "dbus-daemon")


def tools_status():
    """The engine's yt-dlp keeper, as the page reads it."""
    request = urllib.request.Request("http://127.0.0.1:8767/api/video/tools",
                                     headers={"Origin": "http://127.0.0.1:8766"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=5) as answer:
        return json.load(answer)


def failed_check():
    status = tools_status()
    return status if status["state"] == "failed" else None


class DesktopTestCase(unittest.TestCase):
    desktop_options = {}

    def setUp(self):
        reason = skip_reason(*GUI_TOOLS, accessibility=self.desktop_options.get("with_accessibility", False))
        if reason:
            self.skipTest(reason)
        self.desktop = Desktop(**self.desktop_options).start()
        self.addCleanup(self.desktop.stop)

    def registered_item(self, tray):
        registrations = wait_until(lambda: self.desktop.registrations() or tray.process.poll() is not None, 10,
                                   "the status item to register")
        self.assertIsNone(tray.process.poll(), "the engine ended instead of showing its status item")
        self.assertEqual(len(registrations), 1, registrations)
        return registrations[0]


class StatusItemTest(DesktopTestCase):
    def test_item_menu_and_actions(self):
        tray = Tray(self.desktop, ENGINE)
        registration = self.registered_item(tray)
        # The ready line appears only once the server listens.
        self.assertTrue(port_listening(), "the status item appeared before the engine listened")
        self.assertEqual(registration["sender"], tray_sender(self.desktop, tray))

        item = self.desktop.item(registration)
        prop = lambda name: item.Get(ITEM, name, dbus_interface=PROPERTIES)  # noqa: E731
        self.assertEqual(str(prop("Title")), "Zarnel 视频")
        self.assertEqual(str(prop("XAyatanaLabel")), "Zarnel 视频")
        self.assertEqual(str(prop("Status")), "Active")
        icon = os.path.join(str(prop("IconThemePath")), str(prop("IconName")) + ".svg")
        self.assertTrue(os.path.isfile(icon), f"the item's icon {icon} is missing")

        menu = self.desktop.bus.get_object(registration["sender"], str(prop("Menu")), introspect=False)
        entries = layout_entries(menu)
        self.assertEqual([(e["type"], e["label"], e["enabled"], e["visible"]) for e in entries], [
            ("standard", "本机视频引擎已就绪", False, True),
            ("separator", "", True, True),
            ("standard", "打开 Zarnel 视频下载", True, True),
            ("standard", "检查更新", True, True),
            ("standard", "退出视频引擎", True, True),
        ])
        self.assertEqual([e["shortcut"] for e in entries], [[], [], [], [], [["Control", "q"]]])
        by_label = {e["label"]: e["id"] for e in entries}

        # Entry 1 is inert: it opens nothing (the browser's calls are read
        # once the later entries have all been used).
        click(menu, by_label["本机视频引擎已就绪"])
        self.assertIsNone(tray.process.poll())

        # Entry 3 opens the video page in the default browser; the engine runs on
        # and serves that page itself.
        click(menu, by_label["打开 Zarnel 视频下载"])
        calls = wait_until(self.desktop.browser_calls, 10, "the stand-in browser to be started")
        self.assertEqual(calls, [PAGE_ADDRESS])
        self.assertIsNone(tray.process.poll())
        self.assertTrue(port_listening())
        self.assertEqual(page_status(), 200)

        # "检查更新" starts a check in the engine (the harness points it at a
        # port where nothing listens, so it fails and says why).
        click(menu, by_label["检查更新"])
        tools = wait_until(failed_check, 20, "the check to end")
        self.assertEqual(tools["message"], "无法连接 yt-dlp 的发布服务器，请检查网络后再试。")
        self.assertIsNone(tray.process.poll())

        # No window was ever mapped.
        self.assertEqual(self.desktop.visible_windows(), [])

        # Entry 4 ends the process with status 0, frees the port and leaves no
        # temporary file.
        self.assertEqual(len(os.listdir(self.desktop.temporary_folder())), 1)
        click(menu, by_label["退出视频引擎"])
        status, out, err = tray.wait(10)
        self.assertEqual((status, out, err), (0, "", ""))
        self.assertTrue(port_free(), "the port is still taken after quitting")
        self.assertEqual(self.desktop.registrations(), [registration])
        self.assertEqual(os.listdir(self.desktop.temporary_folder()), [])
        self.assertEqual(self.desktop.browser_calls(), [PAGE_ADDRESS])


class SecondLaunchTest(DesktopTestCase):
    """The menu entry clicked twice, or autostart beside a running service:
    the second launch finds our engine, opens its page and ends quietly."""

    def test_second_launch_opens_the_page_and_ends(self):
        first = Tray(self.desktop, ENGINE)
        registration = self.registered_item(first)
        second = Tray(self.desktop, ENGINE)
        status, out, err = second.wait(20)
        self.assertEqual((status, out, err), (0, "", ""))
        calls = wait_until(self.desktop.browser_calls, 10, "the stand-in browser to be started")
        self.assertEqual(calls, [PAGE_ADDRESS])
        # No alert, no second item; the first engine serves on.
        self.assertEqual(self.desktop.visible_windows(), [])
        self.assertEqual(self.desktop.registrations(), [registration])
        self.assertIsNone(first.process.poll())
        self.assertEqual(page_status(), 200)
        # A stop signal ends the tray as its quit entry does.
        first.process.send_signal(signal.SIGHUP)
        self.assertEqual(first.wait(10), (0, "", ""))
        self.assertEqual(os.listdir(self.desktop.temporary_folder()), [])


class ForeignPageListener:
    """A socket listening on 127.0.0.1:8766 before the engine starts: another
    user's (nobody's) when the test runs as root, else the test's own."""

    def __init__(self):
        ready, self._release = os.pipe()
        self._child = None
        if os.geteuid() == 0:
            hold, self._release_write = os.pipe()
            self._child = os.fork()
            if self._child == 0:
                try:
                    os.close(self._release_write)
                    os.setgroups([])
                    os.setgid(65534)
                    os.setuid(65534)
                    listener = socket.socket()
                    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    listener.bind(("127.0.0.1", 8766))
                    listener.listen(16)
                    os.write(self._release, b"r")
                    os.read(hold, 1)
                finally:
                    os._exit(0)
            os.close(hold)
            if os.read(ready, 1) != b"r":
                raise RuntimeError("the other user's listener did not start")
        else:
            self._listener = socket.socket()
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self._listener.bind(("127.0.0.1", 8766))
            self._listener.listen(16)

    def close(self):
        if self._child is not None:
            os.close(self._release_write)
            os.waitpid(self._child, 0)
        else:
            self._listener.close()


class MovedPageTest(DesktopTestCase):
    """8766 held by another program: the tray says so in its menu and opens
    the page where the engine serves it instead, never 8766."""

    def test_menu_names_the_new_address_and_opens_it(self):
        foreign = ForeignPageListener()
        self.addCleanup(foreign.close)
        tray = Tray(self.desktop, ENGINE)
        registration = self.registered_item(tray)
        item = self.desktop.item(registration)
        menu_path = item.Get(ITEM, "Menu", dbus_interface=PROPERTIES)
        menu = self.desktop.bus.get_object(registration["sender"], str(menu_path), introspect=False)
        entries = layout_entries(menu)
        notice = entries[1]["label"]
        prefix = "本机视频页面端口 8766 已被其他程序占用，视频页面改在 http://127.0.0.1:"
        self.assertTrue(notice.startswith(prefix) and notice.endswith("/ 上提供"), notice)
        address = notice[len(prefix) - len("http://127.0.0.1:"):-len(" 上提供")]
        port = int(address[len("http://127.0.0.1:"):-1])
        self.assertNotEqual(port, 8766)
        self.assertEqual([(e["type"], e["label"], e["enabled"]) for e in entries], [
            ("standard", "本机视频引擎已就绪", False),
            ("standard", notice, False),
            ("separator", "", True),
            ("standard", "打开 Zarnel 视频下载", True),
            ("standard", "检查更新", True),
            ("standard", "退出视频引擎", True),
        ])
        click(menu, {e["label"]: e["id"] for e in entries}["打开 Zarnel 视频下载"])
        calls = wait_until(self.desktop.browser_calls, 10, "the stand-in browser to be started")
        self.assertEqual(calls, [address])
        self.assertEqual(page_status(port), 200)
        tray.process.terminate()
        status, out, err = tray.wait(10)
        self.assertEqual((status, out, err), (0, "", "Zarnel Video Engine: " + notice + "。\n"))


class MovedPageSecondLaunchTest(DesktopTestCase):
    """A second launch while our engine runs and another program holds 8766:
    it cannot tell where that engine's page is, so it opens nothing and says
    so in an alert, then ends with status 0."""
    desktop_options = {"with_accessibility": True}

    def test_second_launch_opens_nothing_and_says_why(self):
        foreign = ForeignPageListener()
        self.addCleanup(foreign.close)
        first = Tray(self.desktop, ENGINE)
        registration = self.registered_item(first)
        second = Tray(self.desktop, ENGINE)
        headline = "Zarnel 视频引擎已在运行"
        windows = wait_until(lambda: self.desktop.visible_windows(f"^{headline}$") or second.process.poll() is not None,
                             10, "the alert window")
        self.assertIsNone(second.process.poll(), "the second launch ended without the alert")
        accessibles = self.desktop.accessible_window(second.process.pid, "alert")
        self.assertEqual([a["text"] for a in accessibles if a["role"] == "label"], [
            headline,
            "本机视频页面端口 8766 已被其他程序占用，因此不打开这个地址；视频页面的实际地址见已在运行的"
            "视频引擎的托盘菜单（无界面运行时见它的标准错误输出）。"])
        env = self.desktop.env()
        subprocess.run(["xdotool", "windowfocus", "--sync", windows[0]], env=env, check=True, timeout=10)
        subprocess.run(["xdotool", "key", "Return"], env=env, check=True, timeout=10)
        self.assertEqual(second.wait(10)[0], 0)
        self.assertEqual(self.desktop.browser_calls(), [])
        self.assertEqual(self.desktop.registrations(), [registration])
        first.process.terminate()
        self.assertEqual(first.wait(10)[0], 0)


class XdgOpenFallbackTest(DesktopTestCase):
    desktop_options = {"default_browser": False}

    def test_without_a_default_handler_xdg_open_runs_and_is_reaped(self):
        tray = Tray(self.desktop, ENGINE)
        registration = self.registered_item(tray)
        item = self.desktop.item(registration)
        menu_path = item.Get(ITEM, "Menu", dbus_interface=PROPERTIES)
        menu = self.desktop.bus.get_object(registration["sender"], str(menu_path), introspect=False)
        entry = {e["label"]: e["id"] for e in layout_entries(menu)}["打开 Zarnel 视频下载"]
        click(menu, entry)
        calls = wait_until(self.desktop.browser_calls, 10, "the stand-in xdg-open to be started")
        self.assertEqual(calls, [PAGE_ADDRESS])
        wait_until(lambda: not children(tray.process.pid), 10, "xdg-open to be reaped")
        self.assertIsNone(tray.process.poll())
        tray.process.terminate()
        self.assertEqual(tray.wait(10), (0, "", ""))


def children(pid):
    """The child processes of pid (zombies included)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append((int(entry), fields[0]))
    return found


class RegistrationRaceTest(DesktopTestCase):
    """The indicator library sometimes sees the watcher before its own bus
    connection and then never registers; the shim makes that happen."""

    def test_item_registers_after_the_race(self):
        shim = os.environ.get("ZARNEL_TRAY_BUS_DELAY_SHIM")
        if not shim:
            self.skipTest("ZARNEL_TRAY_BUS_DELAY_SHIM is not set")
        env = self.desktop.env()
        env["LD_PRELOAD"] = shim
        tray = Tray(self.desktop, ENGINE, env=env)
        registration = self.registered_item(tray)
        item = self.desktop.item(registration)
        menu_path = item.Get(ITEM, "Menu", dbus_interface=PROPERTIES)
        menu = self.desktop.bus.get_object(registration["sender"], str(menu_path), introspect=False)
        entries = layout_entries(menu)
        self.assertEqual([e["label"] for e in entries],
                         ["本机视频引擎已就绪", "", "打开 Zarnel 视频下载", "检查更新", "退出视频引擎"])
        click(menu, entries[4]["id"])
        status, _, _ = tray.wait(10)
        self.assertEqual(status, 0)


class LateWatcherTest(DesktopTestCase):
    desktop_options = {"with_watcher": False}

    def test_item_registers_once_a_watcher_appears(self):
        tray = Tray(self.desktop, ENGINE)
        wait_until(lambda: port_listening() or tray.process.poll() is not None, 10, "the engine to listen")
        self.assertIsNone(tray.process.poll(), "the engine ended without a tray host")
        self.desktop.start_watcher()
        self.registered_item(tray)
        # It waited for the host without ending, and without a fallback icon
        # window meanwhile.
        self.assertIsNone(tray.process.poll())
        self.assertEqual(self.desktop.visible_windows(), [])
        tray.process.send_signal(signal.SIGINT)
        self.assertEqual(tray.wait(10), (0, "", ""))


class StartFailureTest(DesktopTestCase):
    desktop_options = {"with_accessibility": True}

    def test_port_taken_shows_alert_then_ends(self):
        reason = skip_reason("import", "convert", "fc-list")
        if reason:
            self.skipTest(reason)
        fonts = subprocess.run(["fc-list", ":lang=zh"], capture_output=True, text=True).stdout
        self.assertTrue(fonts.strip(), "没有安装中文字体（fonts-wqy-microhei），截图无法显示中文")

        blocker = socket.socket()
        self.addCleanup(blocker.close)
        # Connections of an earlier engine may linger in TIME_WAIT; a listening
        # socket still keeps the engine from binding.
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", 8767))
        blocker.listen()

        tray = Tray(self.desktop, ENGINE)
        windows = wait_until(lambda: self.desktop.visible_windows(f"^{ALERT_TITLE}$") or tray.process.poll() is not None,
                             10, "the alert window")
        self.assertIsNone(tray.process.poll(), "the engine ended without showing the alert")
        alert = windows[0]

        env = self.desktop.env()
        title = subprocess.run(["xdotool", "getwindowname", alert], env=env, capture_output=True, text=True,
                               check=True).stdout
        self.assertEqual(title, ALERT_TITLE + "\n")
        # What a screen reader reads out: the headline, the start error, and
        # the one button.
        accessibles = self.desktop.accessible_window(tray.process.pid, "alert")
        self.assertEqual([a["text"] for a in accessibles if a["role"] == "label"], [ALERT_TITLE, PORT_TAKEN])
        self.assertEqual([a["name"] for a in accessibles if a["role"] == "push button"], ["确定"])

        geometry = dict(line.split("=", 1) for line in subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", alert], env=env, capture_output=True, text=True,
            check=True).stdout.split())
        shot = os.path.join(self.desktop.root, "screen.png")
        crop = os.path.join(self.desktop.root, "alert.png")
        subprocess.run(["import", "-window", "root", shot], env=env, check=True, timeout=20)
        x, y, w, h = (int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        margin = 16
        subprocess.run(["convert", shot, "-crop", f"{w + 2 * margin}x{h + 2 * margin}+{x - margin}+{y - margin}",
                        "+repage", crop], check=True, timeout=20)
        # Text was drawn: a blank or failed window has a handful of colours,
        # anti-aliased glyphs many.
        colours = int(subprocess.run(["identify", "-format", "%k", crop], capture_output=True, text=True,
                                     check=True).stdout)
        self.assertGreater(colours, 20, "the alert shows no text")
        if os.environ.get("ZARNEL_TRAY_SCREENSHOT"):
            shutil.copyfile(crop, os.environ["ZARNEL_TRAY_SCREENSHOT"])

        # The item never appears while the alert is up.
        self.assertEqual(self.desktop.registrations(), [])

        subprocess.run(["xdotool", "windowfocus", "--sync", alert], env=env, check=True, timeout=10)
        subprocess.run(["xdotool", "key", "Return"], env=env, check=True, timeout=10)
        status, out, err = tray.wait(10)
        self.assertEqual(status, 1)
        self.assertEqual((out, err), ("", ""))
        self.assertEqual(self.desktop.registrations(), [])


def page_status(port=8766):
    """The status of the engine's page on 127.0.0.1:port."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request("GET", "/")
        return connection.getresponse().status
    finally:
        connection.close()


def tray_sender(desktop, tray):
    """The unique bus name held by the tray process."""
    bus = desktop.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
    for name in bus.ListNames(dbus_interface="org.freedesktop.DBus"):
        if name.startswith(":") and int(bus.GetConnectionUnixProcessID(
                name, dbus_interface="org.freedesktop.DBus")) == tray.process.pid:
            return str(name)
    return None


class WithoutDisplayTest(unittest.TestCase):
    """None of these reach the engine's start, so they need no port."""

    def run_engine(self, executable, **env_changes):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(env_changes)
        done = subprocess.run([executable], env=env, capture_output=True, text=True, timeout=20)
        return done.returncode, done.stdout, done.stderr

    def assert_one_line_naming_server(self, status, out, err):
        self.assertNotEqual(status, 0)
        self.assertEqual(out, "")
        self.assertTrue(err.endswith("\n") and err.count("\n") == 1, repr(err))
        self.assertIn("--server", err)
        self.assertTrue(err.startswith("Zarnel Video Engine: "), err)

    def test_no_display_variables(self):
        status, out, err = self.run_engine(ENGINE)
        self.assert_one_line_naming_server(status, out, err)
        self.assertIn("DISPLAY", err)
        status2, _, err2 = self.run_engine(ENGINE, DISPLAY="", WAYLAND_DISPLAY="")
        self.assertEqual((status2, err2), (status, err))

    def test_display_that_cannot_be_opened(self):
        # Started through a symlink: the module is found beside the real file.
        folder = tempfile.mkdtemp(prefix="zarnel-tray-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        link = os.path.join(folder, "zarnel-video-engine")
        os.symlink(os.path.abspath(ENGINE), link)
        status, out, err = self.run_engine(link, DISPLAY=unused_display())
        self.assert_one_line_naming_server(status, out, err)
        self.assertIn("DISPLAY", err)

    def test_module_missing(self):
        folder = tempfile.mkdtemp(prefix="zarnel-tray-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        copy = os.path.join(folder, "zarnel-video-engine")
        shutil.copy2(ENGINE, copy)
        status, out, err = self.run_engine(copy, DISPLAY=unused_display())
        self.assert_one_line_naming_server(status, out, err)
        self.assertIn("托盘模块", err)

    def test_executable_links_no_gui_library(self):
        libraries = subprocess.run(["ldd", ENGINE], capture_output=True, text=True, check=True).stdout
        for gui in ("libgtk", "libgdk", "libglib", "libgobject", "libgio", "libayatana", "libX11", "libwayland"):
            self.assertNotIn(gui, libraries)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ENGINE, PAGE_ADDRESS = os.path.abspath(sys.argv[1]), sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
