"""The built vexaro-base with its window, under a private Xvfb: the native
start-up check, closing and showing the window as a user and a second start
do, interrupts, starting hidden (the window's libraries loaded only once it
is first shown, never headless), no display; and the page's per-user
installation through the running base; a window module of another build
beside the program (an upgrade installed while a base runs) is refused."""

import json
import os
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import time
import unittest

import x11
from harness import BASE, PATIENCE, Base, Sandbox, read_endpoint, request, run_base, wait_for

TITLE = "Vexaro 插件底座"
HEADING = "插件底座"  # the status tab, which the page opens on
# Nothing listens there: no start reaches out beyond this machine.
UNSERVED = ["--cloud", "https://127.0.0.1:1", "--catalog", "https://127.0.0.1:1/platform/catalog.json"]
SHOTS = os.environ.get("VEXARO_SCREENSHOTS") or os.path.join(tempfile.gettempdir(), "vexaro-screenshots")

xvfb = None
display = None
screen = None
no_display_reason = None


def setUpModule():
    global xvfb, display, screen, no_display_reason
    xvfb, found = x11.start_xvfb()
    if xvfb is None:
        no_display_reason = found
        return
    display = found
    screen = x11.Screen(display)


def tearDownModule():
    if screen is not None:
        screen.close()
    if xvfb is not None:
        xvfb.terminate()
        xvfb.wait()


# The window module beside the program, and the toolkit library it brings.
MODULE = os.path.join(os.path.dirname(BASE), "vexaro-window.so")
WEBKIT = "libwebkit2gtk-4.1.so"


# The build token note: its sizes, type and owner, then the 16 bytes of the token.
TOKEN_NOTE = struct.pack("<III", 7, 16, 1) + b"Vexaro\0\0"


def copy_of_other_build(source, target):
    """Writes a copy of a built program or window module that names another
    build: every byte of its build token changed."""
    with open(source, "rb") as f:
        data = f.read()
    at = data.find(TOKEN_NOTE)
    assert at >= 0 and data.find(TOKEN_NOTE, at + 1) < 0, source
    start = at + len(TOKEN_NOTE)
    data = data[:start] + bytes(b ^ 0xFF for b in data[start:start + 16]) + data[start + 16:]
    with open(target, "wb") as f:
        f.write(data)
    os.chmod(target, 0o755)


def copy_program(folder, other_build=False):
    """The built program and its window module, copied into folder (of another
    build when asked); returns the two paths."""
    os.makedirs(folder, exist_ok=True)
    program, module = os.path.join(folder, "vexaro-base"), os.path.join(folder, "vexaro-window.so")
    for source, target in ((BASE, program), (MODULE, module)):
        if other_build:
            copy_of_other_build(source, target)
        else:
            shutil.copy2(source, target)
    return program, module


def mapped(pid):
    """The files mapped into a process."""
    with open("/proc/%d/maps" % pid) as f:
        return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}


def loads_window(pid, module_file=MODULE):
    """Whether the process has the window module and WebKit mapped (both or neither)."""
    files = mapped(pid)
    module = os.path.realpath(module_file) in files
    webkit = any(WEBKIT in os.path.basename(f) for f in files)
    assert module == webkit, (module, webkit)
    return module


def version():
    return subprocess.run([BASE, "--version"], capture_output=True, check=True).stdout.decode().strip()


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def desktop_env(sandbox):
    """The sandbox's environment on the private display; WebKit keeps its files inside the sandbox."""
    env = dict(sandbox.env)
    for name in ("WAYLAND_DISPLAY", "GDK_BACKEND"):
        env.pop(name, None)
    env.update(DISPLAY=display, NO_AT_BRIDGE="1", MESA_SHADER_CACHE_DISABLE="true",
               XDG_CONFIG_HOME=sandbox.path("home", ".config"), XDG_CACHE_HOME=sandbox.path("home", ".cache"))
    return env


class Windowed:
    """A running vexaro-base with its window; output goes to files so that
    chatty libraries cannot fill a pipe."""

    def __init__(self, sandbox, env, state, *flags, program=BASE):
        self.state = state
        self.out = tempfile.TemporaryFile(dir=sandbox.root)
        self.err = tempfile.TemporaryFile(dir=sandbox.root)
        self.proc = subprocess.Popen([program, "--state", state] + UNSERVED + list(flags), env=env,
                                     stdout=self.out, stderr=self.err)
        self.pid = self.proc.pid
        endpoint = wait_for("the endpoint file of pid %d" % self.pid, self._published)
        self.token = endpoint["token"]
        self.port = int(endpoint["url"].rsplit(":", 1)[1])

    def alive(self):
        if self.proc.poll() is not None:
            self.err.seek(0)
            raise AssertionError("vexaro-base ended with status %d: %s" %
                                 (self.proc.returncode, self.err.read().decode(errors="replace")))
        return True

    def _published(self):
        self.alive()
        e = read_endpoint(self.state)
        return e if e and "token" in e and "url" in e else None

    def json(self, method, path, body=None):
        status, _, data = request(self.port, method, path, body=body, token=self.token)
        return status, json.loads(data)

    def errors(self):
        """What the base has written to standard error so far."""
        self.err.seek(0)
        return self.err.read().decode()

    def wait(self):
        self.proc.wait(timeout=PATIENCE)
        self.out.seek(0)
        self.err.seek(0)
        return self.proc.returncode, self.out.read().decode(), self.err.read().decode()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.out.close()
        self.err.close()


class DisplayTest(unittest.TestCase):
    def setUp(self):
        if display is None:
            self.skipTest("no X server can be started (%s); the window tests need Xvfb" % no_display_reason)
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.close)
        self.env = desktop_env(self.sandbox)
        self.state = self.sandbox.path("state")

    def start(self, *flags, program=BASE):
        base = Windowed(self.sandbox, self.env, self.state, *flags, program=program)
        self.addCleanup(base.stop)
        return base

    def shown(self, base):
        """Waits until the base's window is mapped; returns it."""
        def check():
            base.alive()
            w = screen.main_window(base.pid)
            return w if w and screen.map_state(w) == x11.IS_VIEWABLE else None

        return wait_for("the window of pid %d to be shown" % base.pid, check)

    def hidden(self, base, window):
        """Waits until the window is unmapped while it still exists."""
        wait_for("window 0x%x to be hidden" % window,
                 lambda: base.alive() and screen.map_state(window) == x11.IS_UNMAPPED)

    def answers(self, base):
        self.assertEqual(base.json("GET", "/api/meta"),
                         (200, {"role": "base", "version": version(), "platform": "Linux"}))

    def quit(self, base):
        self.assertEqual(base.json("POST", "/api/local/quit"), (200, {"ok": True}))
        status, out, _ = base.wait()
        self.assertEqual((status, out), (0, ""))
        self.assertIsNone(read_endpoint(self.state))
        wait_for("the windows of pid %d to go" % base.pid, lambda: not screen.windows_of(base.pid))


class NativeSmokeTest(DisplayTest):
    def run_watched(self, args):
        """Runs vexaro-base to its end; returns (status, stdout, whether its
        window was seen shown on the way)."""
        proc = subprocess.Popen([BASE] + args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        seen_shown = False
        deadline = time.monotonic() + PATIENCE
        while proc.poll() is None and time.monotonic() < deadline:
            window = screen.main_window(proc.pid)
            seen_shown = seen_shown or bool(window and screen.map_state(window) == x11.IS_VIEWABLE)
            time.sleep(0.05)
        if proc.poll() is None:
            proc.kill()
        out = proc.communicate()[0].decode()
        return proc.returncode, out, seen_shown

    def test_page_reports_its_heading_and_the_program_ends(self):
        # In the background the check's window starts at once, hidden.
        for flags, shown in (([], True), (["--background"], False)):
            state = self.sandbox.path("state" + "".join(flags))
            status, out, seen_shown = self.run_watched(["--native-smoke", "--state", state] + UNSERVED + flags)
            self.assertEqual((status, out), (0, ""), flags)
            path = os.path.join(state, "native-smoke.json")
            with open(path, "rb") as f:
                self.assertEqual(f.read().decode(),
                                 '{"heading":"%s","native_webview":true,"role":"base","version":"%s"}'
                                 % (HEADING, version()), flags)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600, flags)
            self.assertIsNone(read_endpoint(state), flags)
            if not shown:
                self.assertFalse(seen_shown, flags)


class WindowTest(DisplayTest):
    def screenshot(self, window, name):
        """Checks that the page paints more than a blank view and saves the
        window, preferably once the status has filled the page."""
        def with_colours(least):
            def check():
                width, height, rgb = screen.pixels(window)
                sample = {rgb[i:i + 3] for i in range(0, len(rgb), 3 * 7)}
                return (width, height, rgb) if len(sample) > least else None
            return check

        picture = wait_for("the page to be drawn", with_colours(8))
        # The shell frame alone has a few hundred colours in this sample, the
        # filled status page well over a thousand; the picture is kept either way.
        try:
            picture = wait_for("the status to be drawn", with_colours(1000), patience=15)
        except AssertionError:
            pass
        os.makedirs(SHOTS, exist_ok=True)
        x11.write_png(os.path.join(SHOTS, name), *picture)

    def test_close_hides_and_a_second_start_or_show_brings_it_back(self):
        base = self.start()
        window = self.shown(base)
        self.assertEqual(screen.title(window), TITLE)
        self.screenshot(window, "window.png")

        screen.close_window(window)
        self.hidden(base, window)
        self.answers(base)

        # A second start, as from the desktop entry, shows the running instance's window.
        self.assertEqual(run_base(["--state", self.state], self.env), (0, "", ""))
        self.assertEqual(self.shown(base), window)

        screen.close_window(window)
        self.hidden(base, window)
        self.assertEqual(base.json("POST", "/api/local/show"), (200, {"ok": True}))
        self.assertEqual(self.shown(base), window)
        self.quit(base)

    def test_interrupt_ends_the_agent_loop_but_not_the_window(self):
        base = self.start()
        window = self.shown(base)
        base.proc.send_signal(signal.SIGTERM)
        # The window goes on handling the user and the console goes on answering.
        screen.close_window(window)
        self.hidden(base, window)
        self.assertEqual(base.json("POST", "/api/local/show"), (200, {"ok": True}))
        self.assertEqual(self.shown(base), window)
        self.answers(base)
        self.quit(base)

    def test_background_starts_the_window_at_its_first_show(self):
        base = self.start("--background")
        # Running and answering, with no window, no web process and no
        # window libraries until something asks for the window.
        self.answers(base)
        self.assertFalse(loads_window(base.pid))
        self.assertIsNone(screen.main_window(base.pid))
        self.assertFalse(any(parent_of(screen.pid(w)) == base.pid for w in screen.toplevels() if screen.pid(w)))

        # A second start, as from the desktop entry, shows it.
        self.assertEqual(run_base(["--state", self.state], self.env), (0, "", ""))
        window = self.shown(base)
        self.assertTrue(loads_window(base.pid))
        self.assertEqual(screen.title(window), TITLE)
        self.screenshot(window, "window-background.png")
        screen.close_window(window)
        self.hidden(base, window)
        self.assertEqual(base.json("POST", "/api/local/show"), (200, {"ok": True}))
        self.assertEqual(self.shown(base), window)
        self.quit(base)

    def test_background_before_its_first_show(self):
        # Nothing shown yet: the page's quit ends the base in order.
        base = self.start("--background")
        self.answers(base)
        self.assertEqual(base.json("POST", "/api/local/quit"), (200, {"ok": True}))
        self.assertEqual(base.wait(), (0, "", ""))
        self.assertIsNone(read_endpoint(self.state))
        self.assertFalse(screen.windows_of(base.pid))

        # An interrupt ends the agent's loop only, as with a hidden window: the
        # console answers, a show still brings the window, quit ends it.
        base = self.start("--background")
        base.proc.send_signal(signal.SIGTERM)
        self.answers(base)
        self.assertIsNone(base.proc.poll())
        self.assertEqual(base.json("POST", "/api/local/show"), (200, {"ok": True}))
        window = self.shown(base)
        self.assertEqual(screen.title(window), TITLE)
        self.quit(base)


class UpgradeTest(DisplayTest):
    def test_window_module_of_another_build_is_refused(self):
        program, module = copy_program(self.sandbox.path("program"))
        base = self.start("--background", program=program)
        self.answers(base)
        # An installation of another build replaces the module beside the
        # waiting base, by rename as the installation does.
        copy_of_other_build(MODULE, module + ".new")
        os.rename(module + ".new", module)

        # The first show finds it: refused without being loaded, said once on
        # standard error, and the base goes on headless.
        refusal = "load window: %s: window module does not belong to this program\n" % module
        self.assertEqual(base.json("POST", "/api/local/show"), (200, {"ok": True}))
        wait_for("the refusal", lambda: base.alive() and base.errors() == refusal)
        self.assertFalse(loads_window(base.pid, module))
        self.assertIsNone(screen.main_window(base.pid))
        self.answers(base)
        self.assertEqual(base.json("GET", "/api/status")[0], 200)
        self.assertEqual(base.json("POST", "/api/config", {"enabled": False, "name": "desk"}), (200, {"ok": True}))
        self.assertEqual(base.json("POST", "/api/local/show"), (200, {"ok": True}))
        self.quit(base)
        self.assertEqual(base.errors(), refusal)

        # Started beside it, the program ends at once with the same line.
        started = subprocess.run([program, "--state", self.state] + UNSERVED, env=self.env, capture_output=True,
                                 timeout=PATIENCE)
        self.assertEqual((started.returncode, started.stdout.decode(), started.stderr.decode()), (1, "", refusal))
        self.assertIsNone(read_endpoint(self.state))


class NoDisplayTest(unittest.TestCase):
    def test_start_without_a_display_fails_with_one_line(self):
        sandbox = Sandbox()
        self.addCleanup(sandbox.close)
        state = sandbox.path("state")
        env = dict(sandbox.env)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND"):
            env.pop(name, None)
        cases = [({}, "cannot open display\n"), ({"DISPLAY": ":4711"}, "cannot open display: :4711\n")]
        for change, message in cases:
            self.assertEqual(run_base(["--state", state], dict(env, **change)), (1, "", message), change)
            self.assertIsNone(read_endpoint(state), change)
            # In the background the window starts with the first show, so
            # that is when the missing display ends the base.
            base = Windowed(sandbox, dict(env, **change), state, "--background")
            self.addCleanup(base.stop)
            self.assertEqual(base.json("GET", "/api/meta")[0], 200, change)
            self.assertEqual(run_base(["--state", state], dict(env, **change)), (0, "", ""), change)
            self.assertEqual(base.wait(), (1, "", message), change)
            self.assertIsNone(read_endpoint(state), change)
        # Nothing is left locked.
        base = Base(sandbox, state)
        self.addCleanup(base.stop)
        self.assertEqual(base.json("POST", "/api/local/quit"), (200, {"ok": True}))
        self.assertEqual(base.wait()[0], 0)


class HeadlessTest(unittest.TestCase):
    def test_headless_never_loads_the_window(self):
        sandbox = Sandbox()
        self.addCleanup(sandbox.close)
        base = Base(sandbox, sandbox.path("state"))
        self.addCleanup(base.stop)
        self.assertFalse(loads_window(base.proc.pid))
        self.assertEqual(base.json("POST", "/api/local/show"), (200, {"ok": True}))
        self.assertEqual(base.json("GET", "/api/meta")[0], 200)
        self.assertFalse(loads_window(base.proc.pid))
        self.assertEqual(base.json("POST", "/api/local/quit"), (200, {"ok": True}))
        self.assertEqual(base.wait()[0], 0)

    def test_program_needs_no_window_library(self):
        linked = subprocess.run(["ldd", BASE], capture_output=True, check=True).stdout.decode().split()
        window = [name for name in linked if name.startswith(("libwebkit2gtk", "libgtk", "libjavascriptcoregtk"))]
        self.assertEqual(window, [])


def entry(path):
    """The keys of a desktop entry's [Desktop Entry] group, values unescaped."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    assert lines[0] == "[Desktop Entry]", lines
    escapes = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    keys = {}
    for line in lines[1:]:
        key, value = line.split("=", 1)
        out, i = "", 0
        while i < len(value):
            if value[i] == "\\" and i + 1 < len(value):
                out += escapes.get(value[i + 1], "\\" + value[i + 1])
                i += 2
            else:
                out += value[i]
                i += 1
        keys[key] = out
    return keys


def exec_argv(value):
    """The argument list of an Exec value, read as a desktop environment does."""
    args, current, quoted, i = [], None, False, 0
    while i < len(value):
        c = value[i]
        if quoted:
            if c == "\\" and i + 1 < len(value) and value[i + 1] in '"`$\\':
                current += value[i + 1]
                i += 1
            elif c == '"':
                quoted = False
            else:
                current += c
        elif c == " ":
            if current is not None:
                args.append(current)
            current = None
        elif c == '"':
            quoted, current = True, current or ""
        else:
            current = (current or "") + c
        i += 1
    assert not quoted, value
    if current is not None:
        args.append(current)
    return [a.replace("%%", "%") for a in args]


class InstallTest(unittest.TestCase):
    """The page's "安装到本机" button: POST /api/local/install to a running base."""

    def test_install_route_installs_the_running_program_for_the_user(self):
        with open(BASE, "rb") as f:
            program_bytes = f.read()
        with open(MODULE, "rb") as f:
            module_bytes = f.read()
        # A plain home, and one whose path needs every kind of quoting, with
        # its Desktop folder renamed in user-dirs.dirs.
        cases = [("user", None), ('my "home" $HOME `x` 100% \\ end', "Schreibtisch")]
        for name, desktop_name in cases:
            sandbox = Sandbox()
            self.addCleanup(sandbox.close)
            home = sandbox.path(name)
            os.makedirs(home)
            env = dict(sandbox.env, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                       XDG_CONFIG_HOME=os.path.join(home, "config"))
            desktop = os.path.join(home, "Desktop")
            if desktop_name:
                desktop = os.path.join(home, desktop_name)
                os.makedirs(env["XDG_CONFIG_HOME"])
                with open(os.path.join(env["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as f:
                    f.write('# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR="$HOME/%s"\n' % desktop_name)
            folder = os.path.join(home, "data", "Vexaro", "base")
            program = os.path.join(folder, "vexaro-base")
            module = os.path.join(folder, "vexaro-window.so")
            shortcut = os.path.join(desktop, "Vexaro base.desktop")
            autostart = os.path.join(home, "config", "autostart", "VexaroBase.desktop")

            state = sandbox.path("state")
            base = Base(sandbox, state, env=env)
            self.addCleanup(base.stop)
            self.assertEqual(base.json("POST", "/api/local/install", {}), (200, {"ok": True}), name)

            with open(program, "rb") as f:
                self.assertTrue(f.read() == program_bytes, "the installed program differs from the running one")
            with open(module, "rb") as f:
                self.assertTrue(f.read() == module_bytes, "the installed window module differs from the running one's")
            self.assertEqual(stat.S_IMODE(os.stat(program).st_mode), 0o755, name)
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700, name)
            self.assertEqual(stat.S_IMODE(os.stat(shortcut).st_mode), 0o755, name)

            link, logon = entry(shortcut), entry(autostart)
            self.assertEqual((link["Type"], link["Name"], link["Path"]), ("Application", "Vexaro base", folder), name)
            self.assertEqual(exec_argv(link["Exec"]), [program], name)
            self.assertEqual(logon["Type"], "Application", name)
            self.assertEqual(exec_argv(logon["Exec"]), [program, "--background"], name)
            if desktop_name is None:
                self.assertEqual(link["Exec"], '"%s"' % program)
                self.assertEqual(logon["Exec"], '"%s" --background' % program)
            # The logon entry's command starts the installed copy (which, asked
            # for its version as well, only prints it; a build without a stamp
            # names itself after the copy's own modification time).
            started = subprocess.run(exec_argv(logon["Exec"]) + ["--version"], env=env, capture_output=True,
                                     timeout=PATIENCE)
            self.assertEqual(started.returncode, 0, name)
            self.assertRegex(started.stdout.decode(), r"^v0\.1\.[0-9]+\n$", name)

            # Uninstalling removes the two entries and keeps the program and the running base's data.
            self.assertEqual(run_base(["--uninstall"], env), (0, "", ""), name)
            self.assertFalse(os.path.exists(shortcut), name)
            self.assertFalse(os.path.exists(autostart), name)
            self.assertTrue(os.path.isfile(program), name)
            self.assertTrue(os.path.isfile(module), name)
            self.assertEqual(read_endpoint(state), base.endpoint, name)

            self.assertEqual(base.json("POST", "/api/local/quit"), (200, {"ok": True}), name)
            self.assertEqual(base.wait()[0], 0, name)

    def test_a_base_replaced_by_a_newer_installation_does_not_install_itself(self):
        sandbox = Sandbox()
        self.addCleanup(sandbox.close)
        env = dict(sandbox.env, XDG_CONFIG_HOME=sandbox.path("home", ".config"))
        folder = os.path.join(env["XDG_DATA_HOME"], "Vexaro", "base")
        program, module = os.path.join(folder, "vexaro-base"), os.path.join(folder, "vexaro-window.so")
        with open(BASE, "rb") as f:
            newer_program = f.read()
        with open(MODULE, "rb") as f:
            newer_module = f.read()

        def installed():
            with open(program, "rb") as p, open(module, "rb") as m:
                return p.read() == newer_program, m.read() == newer_module

        # An older build is installed and runs from there, as started at logon.
        older, _ = copy_program(sandbox.path("older"), other_build=True)
        self.assertEqual(subprocess.run([older, "--install"], env=env, timeout=PATIENCE).returncode, 0)
        old = Windowed(sandbox, env, sandbox.path("old-state"), "--headless", program=program)
        self.addCleanup(old.stop)

        # The newer build installs over it while it runs; the older base, asked
        # to install afterwards, is refused and the newer copy stays as it is.
        self.assertEqual(run_base(["--install"], env), (0, "", ""))
        self.assertEqual(installed(), (True, True))
        self.assertEqual(old.json("POST", "/api/local/install", {}),
                         (400, {"error": "%s no longer holds the running program; start it again to install" % program}))
        self.assertEqual(installed(), (True, True))

        # The newer build, started from there, installs itself again as ever.
        new = Windowed(sandbox, env, sandbox.path("new-state"), "--headless", program=program)
        self.addCleanup(new.stop)
        self.assertEqual(new.json("POST", "/api/local/install", {}), (200, {"ok": True}))
        self.assertEqual(installed(), (True, True))
        for base in (old, new):
            self.assertEqual(base.json("POST", "/api/local/quit"), (200, {"ok": True}))
            self.assertEqual(base.wait(), (0, "", ""))


if __name__ == "__main__":
    unittest.main()
