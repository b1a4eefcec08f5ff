"""A scratch desktop for the tray tests: Xvfb, a private D-Bus session bus,
a stand-in StatusNotifierWatcher and a stand-in web browser, with HOME and
the XDG folders in a temporary directory so nothing touches the real desktop;
on request a private accessibility bus with its registry, so a test reads
windows as a screen reader does. Every wait has a deadline."""

import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import dbus
import gi

PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))
PORT = 8767
ITEM = "org.kde.StatusNotifierItem"
DBUSMENU = "com.canonical.dbusmenu"
ACCESSIBILITY_REGISTRY = "/usr/libexec/at-spi2-registryd"


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.05)


def read_line(fd, timeout, what):
    deadline = time.monotonic() + timeout
    data = b""
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError(f"timed out waiting for {what}")
        chunk = os.read(fd, 4096)
        if not chunk:
            raise AssertionError(f"{what}: the process closed its output")
        data += chunk
    return data.split(b"\n", 1)[0].decode()


def port_listening():
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", PORT)) == 0


def port_free():
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", PORT))
            return True
        except OSError:
            return False


def unused_display():
    """A display name no X server answers on."""
    for number in range(300, 400):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}") and not os.path.exists(f"/tmp/.X{number}-lock"):
            return f":{number}"
    raise AssertionError("no unused display number")


def missing_tools(*tools):
    return [t for t in tools if shutil.which(t) is None]


class Desktop:
    """Start with start(); stop() ends every process it started."""

    def __init__(self, with_display=True, with_watcher=True, default_browser=True, with_accessibility=False):
        """default_browser: the stand-in is GIO's https handler; otherwise
        there is no handler and the stand-in is an "xdg-open" first on PATH.
        with_accessibility: GTK's accessibility bridge is on and reports to
        a registry on a private accessibility bus; otherwise it is off."""
        self.with_display = with_display
        self.with_watcher = with_watcher
        self.with_accessibility = with_accessibility
        self.default_browser = default_browser
        self.processes = []
        self.root = tempfile.mkdtemp(prefix="zarnel-tray-test-")
        self.registrations_path = os.path.join(self.root, "registrations.jsonl")
        self.browser_record = os.path.join(self.root, "browser-opened.txt")
        self.display = None
        self.bus_address = None
        self.accessibility_address = None
        self.watcher = None

    # -- set-up -----------------------------------------------------------
    def start(self):
        self._make_folders()
        if self.with_display:
            self._start_xvfb()
        self._start_bus()
        if self.with_accessibility:
            self._start_accessibility()
        if self.with_watcher:
            self.start_watcher()
        return self

    def _make_folders(self):
        for sub in ("home", "config", "data", "cache", "share/applications", "xdg-config", "tmp"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
        runtime = os.path.join(self.root, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        browser = os.path.join(self.root, "stand-in-browser")
        with open(browser, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{self.browser_record}"\n')
        os.chmod(browser, 0o755)
        os.makedirs(os.path.join(self.root, "bin"))
        if not self.default_browser:
            os.symlink(browser, os.path.join(self.root, "bin/xdg-open"))
            return
        with open(os.path.join(self.root, "share/applications/zarnel-test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Stand-in browser\n"
                    f"Exec={browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        with open(os.path.join(self.root, "config/mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=zarnel-test-browser.desktop\n"
                    "x-scheme-handler/http=zarnel-test-browser.desktop\n")

    def _start_xvfb(self):
        r, w = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.processes.append(xvfb)
        try:
            number = read_line(r, 10, "Xvfb's display number")
        finally:
            os.close(r)
        self.display = f":{number}"
        # Xvfb may name its display before it answers.
        wait_until(lambda: subprocess.run(["xdpyinfo", "-display", self.display], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL).returncode == 0, 10, "the X server to answer")

    def _start_bus(self):
        self.bus_address = self._start_dbus_daemon("session")
        self.bus = dbus.bus.BusConnection(self.bus_address)

    def _start_accessibility(self):
        # The registry is started here rather than by at-spi-bus-launcher,
        # which reads the desktop's settings and starts whatever the
        # machine's service files name.
        self.accessibility_address = self._start_dbus_daemon("accessibility")
        registry = subprocess.Popen([ACCESSIBILITY_REGISTRY], env=self.env(), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        self.processes.append(registry)
        bus = dbus.bus.BusConnection(self.accessibility_address)
        try:
            # Ready before any application starts to report to it.
            wait_until(lambda: bus.name_has_owner("org.a11y.atspi.Registry") or registry.poll() is not None, 10,
                       "the accessibility registry")
        finally:
            bus.close()
        assert registry.poll() is None, f"the accessibility registry ended with status {registry.returncode}"

    def _start_dbus_daemon(self, bus_type):
        """A bus of its own in the scratch folder; returns its address."""
        config = os.path.join(self.root, f"{bus_type}-bus.conf")
        with open(config, "w") as f:
            # No service folders: nothing on this machine can be started on
            # the test's buses.
            f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>{bus_type}</type>
  <listen>unix:dir={self.root}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
        r, w = os.pipe()
        daemon = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", f"--print-address={w}"],
                                  pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        self.processes.append(daemon)
        try:
            return read_line(r, 10, f"the {bus_type} bus's address")
        finally:
            os.close(r)

    def start_watcher(self):
        watcher = subprocess.Popen([PYTHON, os.path.join(HERE, "status_notifier_watcher.py"), self.registrations_path],
                                   env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.processes.append(watcher)
        line = read_line(watcher.stdout.fileno(), 10, "the stand-in StatusNotifierWatcher")
        assert line == "ready", line
        self.watcher = watcher

    def env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_", "GTK_", "GDK_", "GIO_", "AT_SPI_"))
               and k not in ("DISPLAY", "WAYLAND_DISPLAY", "NO_AT_BRIDGE")}
        env.update({
            "HOME": os.path.join(self.root, "home"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "XDG_DATA_DIRS": os.path.join(self.root, "share"),
            "XDG_CONFIG_DIRS": os.path.join(self.root, "xdg-config"),
            # The engine's own temporary folder goes here, and its sweep at
            # start looks nowhere else.
            "TMPDIR": self.temporary_folder(),
            "PATH": os.path.join(self.root, "bin") + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            # No test reaches the internet: no automatic checks for a newer
            # yt-dlp, and "检查更新" asks ports where nothing listens.
            "ZARNEL_VIDEO_AUTO_UPDATE": "0",
            "ZARNEL_VIDEO_YTDLP_RELEASES": "https://127.0.0.1:9/releases/latest",
            "ZARNEL_VIDEO_DENO_MIRROR": "https://127.0.0.1:9",
        })
        if self.accessibility_address:
            # Found by GTK's bridge and by readers before any other way.
            env["AT_SPI_BUS_ADDRESS"] = self.accessibility_address
        else:
            # Otherwise GTK's bridge looks for a bus that is not there.
            env["NO_AT_BRIDGE"] = "1"
        if self.display:
            env["DISPLAY"] = self.display
            env["GDK_BACKEND"] = "x11"
        if self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        return env

    def stop(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    # -- observations -----------------------------------------------------
    def temporary_folder(self):
        return os.path.join(self.root, "tmp")

    def registrations(self):
        try:
            with open(self.registrations_path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def browser_calls(self):
        try:
            with open(self.browser_record, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def visible_windows(self, name=None):
        args = ["xdotool", "search", "--onlyvisible"]
        args += ["--name", name] if name is not None else ["--name", ""]
        out = subprocess.run(args, env=self.env(), capture_output=True, text=True)
        root = subprocess.run(["xwininfo", "-root"], env=self.env(), capture_output=True, text=True).stdout
        root_id = int(root.split("Window id:")[1].split()[0], 16)
        return [w for w in out.stdout.split() if int(w) != root_id]

    def accessible_window(self, pid, role, timeout=10):
        """What assistive technology finds in the showing window of that role
        which process pid shows: its accessibles depth first, each a dict of
        role, name and text (None where there is no text)."""
        done = subprocess.run([PYTHON, os.path.join(HERE, "accessible_window.py"), str(pid), role, str(timeout)],
                              env=self.env(), capture_output=True, text=True, timeout=timeout + 20)
        if done.returncode != 0:
            raise AssertionError(f"reading the {role} window of process {pid} failed: {done.stderr.strip()}")
        return json.loads(done.stdout)

    def item(self, registration):
        path = registration["service"] if registration["service"].startswith("/") else "/StatusNotifierItem"
        return self.bus.get_object(registration["sender"], path, introspect=False)


class Tray:
    """The engine started without --server, stdout/stderr captured."""

    def __init__(self, desktop, executable, args=(), env=None):
        self.process = subprocess.Popen([executable, *args], env=env or desktop.env(), cwd=desktop.root,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        desktop.processes.append(self.process)

    def wait(self, timeout):
        try:
            out, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the engine did not end within {timeout} s")
        return self.process.returncode, out.decode(), err.decode()


def layout_entries(menu):
    """The menu's top-level entries as dicts: id, label, enabled, type, shortcut."""
    _, (root_id, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=DBUSMENU)
    entries = []
    for child in children:
        entry_id, props, _ = child
        entries.append({
            "id": int(entry_id),
            "label": str(props.get("label", "")),
            "enabled": bool(props.get("enabled", True)),
            "visible": bool(props.get("visible", True)),
            "type": str(props.get("type", "standard")),
            "shortcut": [[str(k) for k in combo] for combo in props.get("shortcut", [])],
        })
    return entries


def click(menu, entry_id):
    try:
        menu.Event(dbus.Int32(entry_id), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())),
                   dbus_interface=DBUSMENU)
    except dbus.exceptions.DBusException as error:
        # "退出视频引擎" may end the process before its menu answers.
        if error.get_dbus_name() != "org.freedesktop.DBus.Error.NoReply":
            raise


def missing_accessibility():
    """What reading windows through the accessibility bus needs but lacks."""
    missing = missing_tools(ACCESSIBILITY_REGISTRY)
    try:
        gi.require_version("Atspi", "2.0")
    except ValueError:
        missing.append("Atspi-2.0.typelib")
    return missing


def skip_reason(*tools, accessibility=False):
    missing = missing_tools(*tools) + (missing_accessibility() if accessibility else [])
    if missing:
        return "缺少测试所需的工具：" + "、".join(missing) + "（请运行 scripts/setup.sh test）"
    return None


if __name__ == "__main__":
    sys.exit("tray_harness is a helper module")
