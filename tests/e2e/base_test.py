"""The built vexaro-base as a process: command line, exit statuses, the access
guard and the routes over real HTTP, single instance, quitting and signals."""

import json
import os
import re
import signal
import socket
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import Base, Sandbox, header, read_endpoint, request, run_base, wait_for

USAGE = """Usage of vexaro-base:
  -state string
    \tisolated state directory
  -headless
    \tserve the local management UI without a window
  -background
    \tstart the base window hidden
  -install
    \tinstall for the current Windows user
  -uninstall
    \tremove startup and shortcut; keep local data
  -version
    \tprint version
  -native-smoke
    \tisolated native WebView2 startup check; requires --state
  -portal string
    \tHTTPS operator API (default "{portal}")
  -cloud string
    \tHTTPS agent queue (default "{cloud}")
  -catalog string
    \tsigned plugin catalog URL (default "{catalog}")
""".format(portal=os.environ.get("VEXARO_PORTAL_URL"), cloud=os.environ.get("VEXARO_CLOUD_URL"),
           catalog=os.environ.get("VEXARO_CATALOG_URL"))

SMOKE_REFUSAL = "native smoke requires an isolated --state directory\n"


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.close)
        self.state = self.sandbox.path("state")

    def test_version_prints_only_the_version_and_touches_nothing(self):
        for args in (["--version"],
                     ["-version", "--headless", "--state", self.state],
                     ["--state=" + self.state, "--install", "--uninstall", "--version=true"],
                     ["--native-smoke", "-version", "--", "-bogus"]):
            status, out, err = run_base(args, self.sandbox.env)
            self.assertEqual((status, err), (0, ""), args)
            self.assertRegex(out, r"^v0\.1\.[0-9]+\n$", args)
            self.assertFalse(os.path.exists(self.state), args)
            self.assertEqual(os.listdir(self.sandbox.path("data")), [], args)
            self.assertEqual(os.listdir(self.sandbox.path("run")), [], args)

    def test_failures_print_one_message_and_end_with_status_1(self):
        def twice(message):
            return message + "\n" + USAGE + message + "\n"

        cases = [
            (["-x"], twice("flag provided but not defined: -x")),
            (["--headless", "--bogus=1"], twice("flag provided but not defined: -bogus")),
            (["--headless=maybe"], twice('invalid boolean value "maybe" for -headless: parse error')),
            (["--headless", "--state"], twice("flag needs an argument: -state")),
            (["---state=x"], twice("bad flag syntax: ---state=x")),
            (["-h"], USAGE + "flag: help requested\n"),
            (["--help", "--version"], USAGE + "flag: help requested\n"),
            (["--native-smoke"], SMOKE_REFUSAL),
            (["--native-smoke", "--state="], SMOKE_REFUSAL),
            (["--uninstall", "--native-smoke", "--headless"], SMOKE_REFUSAL),
        ]
        for args, want in cases:
            status, out, err = run_base(args, self.sandbox.env)
            self.assertEqual((status, out, err), (1, "", want), args)
            self.assertEqual(os.listdir(self.sandbox.path("data")), [], args)

    def test_empty_state_uses_the_per_user_folder(self):
        home = self.sandbox.path("home")
        data = self.sandbox.path("data")
        cases = [
            ({"XDG_DATA_HOME": data}, os.path.join(data, "Vexaro", "base", "state")),
            ({"XDG_DATA_HOME": ""}, os.path.join(home, ".local", "share", "Vexaro", "base", "state")),
        ]
        for change, state in cases:
            env = dict(self.sandbox.env, **change)
            base = Base(self.sandbox, "", env=env, folder=state)
            try:
                self.assertEqual(read_endpoint(state), base.endpoint, change)
                self.assertEqual(os.stat(state).st_mode & 0o777, 0o700)
            finally:
                base.signal(signal.SIGTERM)
                self.assertEqual(base.wait()[0], 0)

        env = dict(self.sandbox.env)
        env.pop("XDG_DATA_HOME")
        env.pop("HOME")
        self.assertEqual(run_base(["--headless"], env), (1, "", "neither $XDG_DATA_HOME nor $HOME are defined\n"))

    def test_state_folder_that_cannot_be_made(self):
        with open(self.sandbox.path("file"), "w") as f:
            f.write("not a folder")
        status, out, err = run_base(["--headless", "--state", self.sandbox.path("file", "state")], self.sandbox.env)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err.count("\n"), 1)
        self.assertIn(self.sandbox.path("file"), err)

    def test_failures_after_the_lock_leave_nothing_behind(self):
        os.makedirs(self.state, mode=0o700)
        config = os.path.join(self.state, "config.json")
        with open(config, "w") as f:
            f.write('{"enabled":true}')
        self.assertEqual(run_base(["--headless", "--state", self.state], self.sandbox.env),
                         (1, "", "invalid saved local consent\n"))

        # An endpoint file that cannot be written: a folder in its place.
        os.remove(config)
        os.mkdir(os.path.join(self.state, "base-endpoint.json"))
        status, out, err = run_base(["--headless", "--state", self.state], self.sandbox.env)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err.count("\n"), 1)
        self.assertIn("base-endpoint.json", err)

        os.rmdir(os.path.join(self.state, "base-endpoint.json"))
        base = Base(self.sandbox, self.state)
        base.signal(signal.SIGTERM)
        self.assertEqual(base.wait()[0], 0)


class ConsoleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox()
        cls.base = Base(cls.sandbox, cls.sandbox.path("state"))

    @classmethod
    def tearDownClass(cls):
        cls.base.stop()
        cls.sandbox.close()

    def test_endpoint_and_token(self):
        self.assertRegex(self.base.url, r"^http://127\.0\.0\.1:[0-9]+$")
        self.assertRegex(self.base.token, r"^[0-9a-f]{64}$")
        with open(os.path.join(self.base.state, "base-endpoint.json"), "rb") as f:
            self.assertEqual(f.read(), ('{"url":"%s","token":"%s"}' % (self.base.url, self.base.token)).encode())
        self.assertEqual(os.stat(os.path.join(self.base.state, "base-endpoint.json")).st_mode & 0o777, 0o600)

    def test_guard_admits_only_the_literal_loopback_host(self):
        port = self.base.port
        for host in ("localhost:%d" % port, "[::1]:%d" % port, "localhost", "127.0.0.2:%d" % port,
                     "127.0.0.1.nip.io:%d" % port):
            status, headers, body = request(port, "GET", "/api/meta", token=self.base.token, host=host)
            self.assertEqual((status, body), (403, b"local host required\n"), host)
            self.assertEqual(header(headers, "content-type"), "text/plain; charset=utf-8", host)
        for host in ("127.0.0.1", "127.0.0.1:%d" % port):
            status, _, _ = request(port, "GET", "/api/meta", token=self.base.token, host=host)
            self.assertEqual(status, 200, host)

    def test_token_link_sets_the_session_cookie(self):
        status, headers, _ = self.base.call("GET", "/?token=" + self.base.token, token=False)
        self.assertEqual(status, 303)
        self.assertEqual(header(headers, "location"), "/")
        parts = [p.strip() for p in header(headers, "set-cookie").split(";")]
        self.assertEqual(parts[0], "vexaro_local=" + self.base.token)
        self.assertEqual(sorted(p.lower() for p in parts[1:]), ["httponly", "path=/", "samesite=strict"])

        cookie = {"Cookie": "vexaro_local=" + self.base.token}
        status, headers, body = self.base.call("GET", "/", headers=cookie, token=False)
        self.assertEqual(status, 200)
        self.assertIn(self.base.token.encode(), body)

        # The API wants the header; the cookie alone gets the JSON refusal.
        status, headers, body = self.base.call("GET", "/api/status", headers=cookie, token=False)
        self.assertEqual((status, json.loads(body)), (403, {"error": "local token required"}))
        self.assertEqual(header(headers, "content-type"), "application/json; charset=utf-8")

        for path, hdrs in (("/?token=" + "0" * 64, {}), ("/index.html?token=" + self.base.token, {}), ("/", {})):
            status, _, body = self.base.call("GET", path, headers=hdrs, token=False)
            self.assertEqual((status, body), (403, b"local token required\n"), path)

    def test_routes(self):
        version = run_base(["--version"], self.sandbox.env)[1].strip()
        ok = {"ok": True}
        cases = [
            ("GET", "/api/meta", None, 200, {"role": "base", "version": version, "platform": "Linux"}),
            ("POST", "/api/local/show", None, 200, ok),
            ("GET", "/api/local/show", None, 405, None),
            ("GET", "/api/local/quit", None, 405, None),
            ("POST", "/api/status", {}, 404, "404 page not found\n"),
            ("GET", "/api/config", None, 405, None),
            ("POST", "/api/config", {"enabled": True}, 400, {"error": "name must contain 1–128 bytes"}),
            ("POST", "/api/config", {"bogus": 1}, 400, re.compile(r'^json: unknown field "bogus"')),
            ("POST", "/api/nowhere", {}, 404, "404 page not found\n"),
            ("POST", "/api/local/smoke", {"heading": "x"}, 400, re.compile("unknown field")),
            ("POST", "/api/local/smoke", {}, 404, "404 page not found\n"),
            ("POST", "/api/plugin/enable", {"id": "absent", "enabled": True}, 400, None),
            ("DELETE", "/api/status", None, 405, None),
        ]
        for method, path, body, want_status, want in cases:
            status, headers, data = self.base.call(method, path, body=body)
            what = "%s %s" % (method, path)
            self.assertEqual(status, want_status, what + ": " + data.decode())
            self.assertEqual(header(headers, "cache-control"), "no-store", what)
            if want is None:
                if want_status == 405:
                    self.assertEqual(data, b"", what)
            elif isinstance(want, str):
                self.assertEqual(data.decode(), want, what)
            elif isinstance(want, dict):
                self.assertEqual(json.loads(data), want, what)
            else:
                self.assertRegex(json.loads(data)["error"], want, what)

        status, body = self.base.json("GET", "/api/status")
        self.assertEqual(status, 200)
        self.assertRegex(body["peer"], r"^12D3KooW[1-9A-HJ-NP-Za-km-z]{44}$")
        self.assertEqual((body["version"], body["state"], body["events"], body["plugins"]), (version, "off", [], []))
        self.assertFalse(body["config"]["enabled"])
        self.assertIsNone(self.base.proc.poll())  # the refused quit stopped nothing


class Relay:
    """Stands between a second start and the running base: records each request
    and hands it on, keeping the running base's answer."""

    def __init__(self, target_port):
        relay = self
        self.seen = []

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                token = self.headers.get("X-Vexaro-Token")
                status, _, body = request(target_port, "POST", self.path, token=token)
                relay.seen.append((self.path, token, status, body))
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class LifecycleTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.close)
        self.state = self.sandbox.path("state")

    def start(self, state=None, *flags):
        base = Base(self.sandbox, state or self.state, *flags)
        self.addCleanup(base.stop)
        return base

    def test_second_start_asks_the_running_base_to_show_and_exits_0(self):
        first = self.start()
        relay = Relay(first.port)
        self.addCleanup(relay.close)
        # The endpoint file now leads to the relay, which hands the request on.
        with open(os.path.join(self.state, "base-endpoint.json"), "w") as f:
            json.dump({"url": "http://127.0.0.1:%d" % relay.port, "token": first.token}, f)

        same_file = [self.state, self.state + "/", self.state + "/./", os.path.join(self.state, "..", "state")]
        for spelling in same_file + [self.state.upper()]:
            self.assertEqual(run_base(["--headless", "--state", spelling], self.sandbox.env), (0, "", ""), spelling)
        # The capitalised spelling is the same lock, but no endpoint file lies under that path.
        self.assertEqual(len(relay.seen), len(same_file))
        for path, token, status, body in relay.seen:
            self.assertEqual((path, token, status, json.loads(body)), ("/api/local/show", first.token, 200, {"ok": True}))
        self.assertIsNone(first.proc.poll())

    def test_two_state_folders_run_side_by_side(self):
        a = self.start(self.sandbox.path("a"))
        b = self.start(self.sandbox.path("b"))
        self.assertNotEqual(a.port, b.port)
        self.assertNotEqual(a.token, b.token)
        for base in (a, b):
            self.assertEqual(base.call("GET", "/api/meta")[0], 200)

    def test_quit_route_ends_the_process(self):
        base = self.start()
        self.assertEqual(base.json("POST", "/api/local/quit"), (200, {"ok": True}))
        self.assertEqual(base.wait(), (0, "", ""))
        self.assertFalse(os.path.exists(os.path.join(self.state, "base-endpoint.json")))

        again = self.start()
        self.assertNotEqual(again.token, base.token)

    def test_interrupts_end_the_process(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            base = self.start()
            base.signal(signum)
            self.assertEqual(base.wait(), (0, "", ""), signum)
            self.assertFalse(os.path.exists(os.path.join(self.state, "base-endpoint.json")), signum)

    def test_killed_base_leaves_a_stale_endpoint_that_the_next_start_replaces(self):
        killed = self.start()
        killed.signal(signal.SIGKILL)
        killed.wait()
        self.assertEqual(read_endpoint(self.state), killed.endpoint)

        fresh = self.start()
        self.assertNotEqual(fresh.token, killed.token)
        self.assertEqual(read_endpoint(self.state), fresh.endpoint)
        with self.assertRaises(OSError):
            request(killed.port, "GET", "/api/meta", token=killed.token)

    def test_native_smoke_headless_writes_the_result_and_quits(self):
        base = self.start(self.state, "--native-smoke")
        status, body = base.json("POST", "/api/local/smoke", {"heading": "Vexaro <插件> 底座 & co"})
        self.assertEqual((status, body), (200, {"ok": True}))
        self.assertEqual(base.wait(), (0, "", ""))
        version = run_base(["--version"], self.sandbox.env)[1].strip()
        with open(os.path.join(self.state, "native-smoke.json"), "rb") as f:
            self.assertEqual(f.read().decode(),
                             '{"heading":"Vexaro \\u003c插件\\u003e 底座 \\u0026 co","native_webview":true,'
                             '"role":"base","version":"%s"}' % version)
        self.assertFalse(os.path.exists(os.path.join(self.state, "base-endpoint.json")))

    def test_native_smoke_refuses_a_missing_or_long_heading(self):
        base = self.start(self.state, "--native-smoke")
        for heading in ("", "底" * 43):
            status, body = base.json("POST", "/api/local/smoke", {"heading": heading})
            self.assertEqual((status, body), (400, {"error": "native UI not ready"}))
        self.assertFalse(os.path.exists(os.path.join(self.state, "native-smoke.json")))
        self.assertIsNone(base.proc.poll())


if __name__ == "__main__":
    unittest.main()
