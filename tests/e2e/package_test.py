"""The Debian packages, assembled from this build by scripts/package and
unpacked into a temporary root (dpkg-deb -x, nothing installed on the
system): lintian finds no error in either; the control fields; the program
there prints its version, passes the native start-up check under Xvfb with
the window module from the package's library folder, and sets up a user
(scratch home) with entries that start it where it is, copying nothing; the
SDK of the tools package builds a new plugin project through find_package."""

import glob
import json
import os
import shutil
import subprocess
import unittest

import x11
from harness import Sandbox

SRC = os.environ.get("VEXARO_SRC", "")
BUILD = os.environ.get("VEXARO_BUILD", "")
UNSERVED = ["--cloud", "https://127.0.0.1:1", "--catalog", "https://127.0.0.1:1/platform/catalog.json"]
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
# What apt must bring for the window, the downloads, the packages and the keys.
NEEDED = ["libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4", "libzip4", "libssl3", "libboost-json1.81.0"]

sandbox = None
debs = {}
root = None


def setUpModule():
    global sandbox, root
    sandbox = Sandbox()
    out = sandbox.path("debs")
    p = subprocess.run([os.path.join(SRC, "scripts", "package"), BUILD, out], capture_output=True, text=True)
    if p.returncode != 0:
        raise AssertionError("scripts/package failed:\n%s%s" % (p.stdout, p.stderr))
    for path in glob.glob(os.path.join(out, "*.deb")):
        debs[os.path.basename(path).split("_")[0]] = path
    root = sandbox.path("root")
    for path in debs.values():
        subprocess.run(["dpkg-deb", "-x", path, root], check=True)


def tearDownModule():
    if sandbox is not None:
        sandbox.close()


def field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True, check=True).stdout.strip()


def program(name):
    return os.path.join(root, "usr", "bin", name)


class PackageTest(unittest.TestCase):
    def test_both_packages_pass_lintian_without_errors(self):
        self.assertEqual(sorted(debs), ["vexaro-base", "vexaro-tools"])
        for name, deb in sorted(debs.items()):
            p = subprocess.run(["lintian", "--fail-on", "error", deb], capture_output=True, text=True)
            errors = [l for l in p.stdout.splitlines() if l.startswith("E:")]
            self.assertEqual((p.returncode, errors), (0, []), "%s:\n%s%s" % (name, p.stdout, p.stderr))

    def test_control_fields_and_contents(self):
        version = subprocess.run([program("vexaro-base"), "--version"], capture_output=True, text=True)
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^v0\.1\.\S+$")
        for name, deb in debs.items():
            self.assertEqual(field(deb, "Package"), name)
            self.assertEqual("v" + field(deb, "Version"), version.stdout.strip(), name)
            self.assertEqual(field(deb, "Architecture"), ARCH)
        depends = [d.split()[0] for d in field(debs["vexaro-base"], "Depends").split(", ")]
        for lib in NEEDED:
            self.assertIn(lib, depends)
        # The module only in the library folder, the entry, icon and manual pages.
        self.assertEqual(sorted(os.listdir(os.path.join(root, "usr", "bin"))),
                         ["vexaro-base", "vexaro-devcloud", "vexaro-publish"])
        for path in ["usr/lib/%s/vexaro/vexaro-window.so" % subprocess.run(
                         ["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], capture_output=True, text=True).stdout.strip(),
                     "usr/share/applications/vexaro-base.desktop",
                     "usr/share/icons/hicolor/scalable/apps/vexaro-base.svg",
                     "usr/share/man/man1/vexaro-base.1.gz", "usr/share/man/man1/vexaro-publish.1.gz",
                     "usr/share/man/man1/vexaro-devcloud.1.gz", "usr/include/vexaro/plugin.h"]:
            self.assertTrue(os.path.isfile(os.path.join(root, path)), path)
        page = subprocess.run(["man", "-l", "-P", "cat", os.path.join(root, "usr/share/man/man1/vexaro-base.1.gz")],
                              capture_output=True, text=True, env=dict(os.environ, MANWIDTH="100"))
        if page.returncode == 0:  # man itself may be missing
            self.assertIn("-native-smoke", page.stdout)

    def test_native_check_loads_the_module_from_the_library_folder(self):
        xvfb, display = x11.start_xvfb()
        if xvfb is None:
            self.skipTest(display)
        self.addCleanup(lambda: (xvfb.terminate(), xvfb.wait()))
        env = dict(sandbox.env, DISPLAY=display, NO_AT_BRIDGE="1", MESA_SHADER_CACHE_DISABLE="true",
                   XDG_CONFIG_HOME=sandbox.path("home", ".config"), XDG_CACHE_HOME=sandbox.path("home", ".cache"))
        env.pop("WAYLAND_DISPLAY", None)
        # The same program without the package's module: the check fails,
        # so a pass above came from the library folder.
        bare = sandbox.path("bare")
        os.makedirs(os.path.join(bare, "usr", "bin"))
        shutil.copy2(program("vexaro-base"), os.path.join(bare, "usr", "bin"))
        for prog, status in ((program("vexaro-base"), 0), (os.path.join(bare, "usr", "bin", "vexaro-base"), 1)):
            state = sandbox.path("smoke-%d" % status)
            p = subprocess.run([prog, "--native-smoke", "--state", state] + UNSERVED, env=env,
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(p.returncode, status, p.stderr)
            if status == 0:
                with open(os.path.join(state, "native-smoke.json")) as f:
                    self.assertTrue(json.load(f)["native_webview"])
            else:
                self.assertIn("vexaro-window.so", p.stderr)

    def test_per_user_setup_copies_nothing(self):
        home = sandbox.path("scratch-home")
        os.makedirs(home)
        env = {"PATH": "/usr/bin:/bin", "HOME": home}
        base = program("vexaro-base")
        p = subprocess.run([base, "--install"], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        shortcut = os.path.join(home, "Desktop", "Vexaro base.desktop")
        autostart = os.path.join(home, ".config", "autostart", "VexaroBase.desktop")
        for entry, args in ((shortcut, ""), (autostart, " --background")):
            with open(entry) as f:
                self.assertIn('\nExec="%s"%s\n' % (base, args), f.read())
        self.assertFalse(os.path.exists(os.path.join(home, ".local")), "something was copied")
        p = subprocess.run([base, "--uninstall"], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertFalse(os.path.exists(shortcut))
        self.assertFalse(os.path.exists(autostart))

    def test_sdk_builds_a_new_plugin_through_find_package(self):
        work = sandbox.path("sdk")
        os.makedirs(work)
        env = dict(sandbox.env, CMAKE_PREFIX_PATH=os.path.join(root, "usr"))
        publish = program("vexaro-publish")

        def run(*args):
            p = subprocess.run(list(args), cwd=work, env=env, capture_output=True, text=True, timeout=600)
            self.assertEqual(p.returncode, 0, "%s\n%s%s" % (args, p.stdout, p.stderr))
            return p.stdout

        run(publish, "new", "hello")
        run("cmake", "-S", "hello", "-B", "hello/build", "-G", "Ninja")
        with open(os.path.join(work, "hello", "build", "CMakeCache.txt")) as f:
            self.assertIn("VexaroPluginSDK_DIR:PATH=%s/usr/lib/" % root, f.read())
        run("cmake", "--build", "hello/build")
        run(publish, "pack", "--manifest", "hello/plugin.json", "--exe", "hello/build/plugin", "-o", "hello.zip")
        reply = json.loads(run(publish, "try", "hello.zip", "--op", "hello", "--data", '{"name":"Ada"}'))
        self.assertEqual((reply["ok"], reply["data"]), (True, {"text": "Hello, Ada!"}))


if __name__ == "__main__":
    unittest.main()
