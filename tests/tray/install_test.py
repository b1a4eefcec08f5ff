#!/usr/bin/python3
"""The engine as installed: "cmake --install" into a scratch prefix and the
Debian package unpacked with dpkg-deb, each started from where it landed and
asked for its page and its health; the package also passes lintian.

Usage: install_test.py <build folder> [unittest arguments]
"""

import glob
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tray_harness import port_free, port_listening, skip_reason, unused_display, wait_until  # noqa: E402

BUILD = None
ENGINE_DIR = "lib/zarnel-video-engine"


def get(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()
    finally:
        connection.close()


class InstalledEngineTestCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zarnel-install-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.home = os.path.join(self.folder, "home")
        os.makedirs(self.home)
        self.tmp = os.path.join(self.folder, "tmp")
        os.makedirs(self.tmp)

    def assert_layout(self, prefix, sysconf, tool_links):
        """tool_links: where the links to the system's tools point."""
        engine_dir = os.path.join(prefix, ENGINE_DIR)
        engine = os.path.join(engine_dir, "zarnel-video-engine")
        self.assertTrue(os.access(engine, os.X_OK), engine)
        self.assertTrue(os.path.isfile(os.path.join(engine_dir, "modules/zarnel-video-engine-tray.so")))
        self.assertTrue(os.path.isfile(os.path.join(engine_dir, "icons/zarnel-video-engine.svg")))
        self.assertTrue(os.path.isfile(os.path.join(prefix, "share/icons/hicolor/scalable/apps/zarnel-video-engine.svg")))
        # The page's files, and nothing of its tests or tooling.
        page = sorted(os.listdir(os.path.join(engine_dir, "web")))
        self.assertIn("index.html", page)
        self.assertFalse({"tests", "node_modules", "package.json", "serve.mjs"} & set(page), page)
        for tool in ("yt-dlp", "ffmpeg"):
            self.assertEqual(os.readlink(os.path.join(engine_dir, tool)), f"{tool_links}/{tool}")
        for doc in ("share/man/man1/zarnel-video-engine.1.gz", "share/doc/zarnel-video-engine/copyright",
                    "share/doc/zarnel-video-engine/changelog.gz"):
            self.assertTrue(os.path.isfile(os.path.join(prefix, doc)), doc)
        link = os.path.join(prefix, "bin/zarnel-video-engine")
        self.assertEqual(os.readlink(link), f"../{ENGINE_DIR}/zarnel-video-engine")
        self.assertEqual(os.path.realpath(link), os.path.realpath(engine))

        return {
            "desktop": read(os.path.join(prefix, "share/applications/zarnel-video-engine.desktop")),
            "autostart": read(os.path.join(sysconf, "xdg/autostart/zarnel-video-engine.desktop")),
            "service": read(os.path.join(prefix, "lib/systemd/user/zarnel-video-engine.service")),
        }

    def assert_entries_name(self, files, installed_engine):
        for name in ("desktop", "autostart"):
            self.assertIn(f"\nExec={installed_engine}\n", files[name])
            self.assertIn("\nName=Zarnel 视频引擎\n", files[name])
        self.assertIn("\nX-GNOME-Autostart-enabled=true\n", files["autostart"])
        self.assertIn(f"\nExecStart={installed_engine} --server\n", files["service"])
        self.assertIn("\nDocumentation=man:zarnel-video-engine(1)\n", files["service"])
        self.assertIn("\nWantedBy=default.target\n", files["service"])

    def assert_serves(self, executable, page_folder):
        """Starts the engine headless from its installed place and asks for its
        page and its health, then stops it."""
        wait_until(port_free, 10, "port 8767 to be free")
        env = {k: v for k, v in os.environ.items() if not k.startswith("ZARNEL_VIDEO_")}
        env["HOME"] = self.home
        env["TMPDIR"] = self.tmp
        env["ZARNEL_VIDEO_AUTO_UPDATE"] = "0"  # no test reaches the internet
        engine = subprocess.Popen([executable, "--server"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            wait_until(lambda: port_listening() or engine.poll() is not None, 10, "the installed engine to listen")
            self.assertIsNone(engine.poll(), "the installed engine ended")
            status, _, body = get(8767, "/api/video/health")
            self.assertEqual(status, 200)
            health = json.loads(body)
            # The tools are found through the links beside the real executable.
            self.assertEqual((health.get("ok"), health.get("ytDlp"), health.get("ffmpeg")), (True, True, True),
                             health)
            status, content_type, page = get(8766, "/")
            self.assertEqual((status, content_type), (200, "text/html; charset=utf-8"))
            self.assertEqual(page, read_bytes(os.path.join(page_folder, "index.html")))
            with open(f"/proc/{engine.pid}/maps") as maps:
                mapped = maps.read()
            for gui in ("libgtk", "libgdk", "libayatana", "zarnel-video-engine-tray"):
                self.assertNotIn(gui, mapped, "the headless engine loaded a GUI library")
        finally:
            engine.terminate()
            out, err = engine.communicate(timeout=10)
        self.assertEqual((engine.returncode, out, err), (0, b"", b""))
        self.assertEqual(os.listdir(self.tmp), [])


class CMakeInstallTest(InstalledEngineTestCase):
    def test_install_into_prefix(self):
        prefix = os.path.join(self.folder, "prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, capture_output=True, timeout=60)
        # Across top-level folders the links stay absolute.
        files = self.assert_layout(prefix, os.path.join(prefix, "etc"), "/usr/bin")
        self.assert_entries_name(files, os.path.join(prefix, ENGINE_DIR, "zarnel-video-engine"))
        self.assert_serves(os.path.join(prefix, "bin/zarnel-video-engine"), os.path.join(prefix, ENGINE_DIR, "web"))

        # Started as the tray through the bin link, it reaches its module
        # (and stops there: this display does not exist).
        done = subprocess.run([os.path.join(prefix, "bin/zarnel-video-engine")],
                              env={"PATH": "/usr/bin:/bin", "HOME": self.home, "DISPLAY": unused_display(),
                                   "ZARNEL_VIDEO_AUTO_UPDATE": "0"},
                              capture_output=True, text=True, timeout=20)
        self.assertEqual(done.returncode, 1)
        self.assertNotIn("托盘模块", done.stderr)
        self.assertIn("--server", done.stderr)


class DebianPackageTest(InstalledEngineTestCase):
    def test_package_unpacks_and_serves(self):
        reason = skip_reason("cpack", "dpkg-deb", "lintian")
        if reason:
            self.skipTest(reason)
        out = os.path.join(self.folder, "cpack")
        subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out],
                       check=True, capture_output=True, timeout=120)
        packages = glob.glob(os.path.join(out, "zarnel-video-engine_*.deb"))
        self.assertEqual(len(packages), 1, packages)
        package = packages[0]

        def field(name):
            return subprocess.run(["dpkg-deb", "-f", package, name], capture_output=True, text=True,
                                  check=True).stdout.strip()

        self.assertEqual(field("Package"), "zarnel-video-engine")
        depends = [d.strip().split(" ")[0] for d in field("Depends").split(",")]
        for needed in ("yt-dlp", "ffmpeg", "zlib1g", "libgtk-3-0", "libayatana-appindicator3-1"):
            self.assertIn(needed, depends)
        self.assertEqual(len(depends), len(set(depends)), depends)
        # No error and no warning: copyright, changelog, manual page,
        # relative links, each dependency once.
        lint = subprocess.run(["lintian", "--no-tag-display-limit", package], capture_output=True, text=True,
                              timeout=120)
        self.assertEqual([line for line in lint.stdout.splitlines() if line[:2] in ("E:", "W:")], [])
        conffiles = subprocess.run(["dpkg-deb", "-I", package, "conffiles"], capture_output=True, text=True,
                                   check=True).stdout.split()
        self.assertEqual(conffiles, ["/etc/xdg/autostart/zarnel-video-engine.desktop"])

        root = os.path.join(self.folder, "root")
        subprocess.run(["dpkg-deb", "-x", package, root], check=True, timeout=60)
        # Within /usr the links are relative, as Debian wants.
        files = self.assert_layout(os.path.join(root, "usr"), os.path.join(root, "etc"), "../../bin")
        self.assert_entries_name(files, f"/usr/{ENGINE_DIR}/zarnel-video-engine")
        # The unpacked tree stands in for /: the tools the package depends on
        # are where it expects them.
        for tool in ("yt-dlp", "ffmpeg"):
            os.symlink(f"/usr/bin/{tool}", os.path.join(root, "usr/bin", tool))
        self.assert_serves(os.path.join(root, "usr/bin/zarnel-video-engine"),
                           os.path.join(root, "usr", ENGINE_DIR, "web"))

def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
