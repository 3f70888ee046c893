"""The base behind an HTTPS proxy: the agent's polls and the catalog and
package downloads go through the proxy named by https_proxy (or HTTPS_PROXY).
The control centre is known by a name that does not resolve on this machine;
only the proxy knows where it lives, so every success proves the proxy was
used. An unusable proxy gives a clear error while the base keeps serving."""

import os
import socket
import threading
import unittest

from harness import DEMO_CATALOG, PATIENCE, Base, DevCloud, Sandbox, request, wait_for

NAME = "cloud.vexaro.test"  # a reserved name: never resolves
TARGET = NAME + ":443"
AGENT_PATH = "/api/account/test-control/agent"


def pump(src, dst, count, key, lock):
    """Copies src to dst until src ends, then half-closes dst."""
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
            with lock:
                count[key] = count.get(key, 0) + len(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


class ConnectProxy:
    """An HTTP CONNECT proxy on loopback. It records every CONNECT target and
    tunnels to the address its routes give for that target; any other target
    or method is refused, so nothing leaves the machine."""

    def __init__(self, routes):
        self.routes = dict(routes)
        self.targets = []
        self.bytes = {}  # ("up" | "down", target) -> bytes tunnelled
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        threading.Thread(target=self._accept, daemon=True).start()

    def seen(self):
        with self.lock:
            return list(self.targets)

    def tunnelled(self, direction, target):
        with self.lock:
            return self.bytes.get((direction, target), 0)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        except OSError:
            pass
        self.sock.close()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(PATIENCE)
            head = b""
            try:
                while b"\r\n\r\n" not in head and len(head) < 65536:
                    chunk = conn.recv(4096)
                    if not chunk:
                        return
                    head += chunk
            except OSError:
                return
            head, rest = head.split(b"\r\n\r\n", 1) if b"\r\n\r\n" in head else (head, b"")
            words = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
            if len(words) != 3 or words[0] != "CONNECT":
                conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            target = words[1]
            with self.lock:
                self.targets.append(target)
            address = self.routes.get(target)
            try:
                upstream = socket.create_connection(address, timeout=PATIENCE) if address else None
            except OSError:
                upstream = None
            if upstream is None:
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            with upstream:
                conn.settimeout(None)
                upstream.settimeout(None)
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if rest:
                    upstream.sendall(rest)
                down = threading.Thread(target=pump, args=(upstream, conn, self.bytes, ("down", target), self.lock),
                                        daemon=True)
                down.start()
                pump(conn, upstream, self.bytes, ("up", target), self.lock)
                down.join()


def refused_port():
    """A loopback port that refuses connections: bound, never listening, held
    until the returned socket is closed."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    return s


class ProxyTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.close)
        os.makedirs(self.sandbox.path("cloud"))
        # The control centre's certificate names only NAME: reached as 127.0.0.1 it would be refused.
        self.cloud = DevCloud(self.sandbox.path("cloud"), flags=("--cert-host", NAME))
        self.addCleanup(self.cloud.stop)
        self.cloud_port = int(self.cloud.url.rsplit(":", 1)[1])

    def base_behind(self, proxy_variable, proxy_url, name):
        env = dict(self.sandbox.env, SSL_CERT_FILE=self.cloud.ca)
        for v in ("no_proxy", "NO_PROXY"):
            env.pop(v, None)
        env[proxy_variable] = proxy_url
        base = Base(self.sandbox, self.sandbox.path("state-" + name), "--cloud", "https://" + NAME, "--catalog",
                    "https://%s/platform/catalog.json" % NAME, env=env)
        self.addCleanup(base.stop)
        return base

    def post(self, base, path, body):
        status, reply = base.json("POST", path, body)
        self.assertEqual((status, reply), (200, {"ok": True}), "%s %s" % (path, body))

    def grew(self, proxy, seen, what):
        """The CONNECT targets since seen of them: at least one new, all of them the control centre."""
        new = proxy.seen()[seen:]
        self.assertTrue(new, what + " made no CONNECT through the proxy")
        self.assertEqual(set(new), {TARGET}, what)
        return seen + len(new)

    def test_polls_and_downloads_go_through_the_proxy(self):
        with self.assertRaises(socket.gaierror, msg=NAME + " resolves here: the test would prove nothing"):
            socket.getaddrinfo(NAME, 443)
        proxy = ConnectProxy({TARGET: ("127.0.0.1", self.cloud_port)})
        self.addCleanup(proxy.close)
        base = self.base_behind("https_proxy", proxy.url, "proxied")
        self.assertEqual(proxy.seen(), [], "cloud control is off: nothing may go out yet")

        status, catalog = base.json("GET", "/api/catalog")
        self.assertEqual(status, 200, catalog)
        self.assertEqual([p["id"] for p in catalog["packages"]], ["echo", "script-echo", "sysinfo"])
        seen = self.grew(proxy, 0, "the catalog")

        self.post(base, "/api/plugin/install", {"id": "echo"})
        seen = self.grew(proxy, seen, "the install (catalog and package)")
        self.post(base, "/api/plugin/enable", {"id": "echo", "enabled": True})
        self.post(base, "/api/config", {"enabled": True, "name": "proxied-pc"})
        wait_for("connected", lambda: base.json("GET", "/api/status")[1]["state"] == "connected")
        self.grew(proxy, seen, "the agent's polls")

        _, me = base.json("GET", "/api/status")
        job_id = self.cloud.queue_call(me["peer"], "echo", "echo", "via the proxy")
        reply = self.cloud.finished_job(job_id)["reply"]
        self.assertEqual((reply["id"], reply["ok"], reply["data"]["text"]), (job_id, True, '"via the proxy"'))
        self.assertEqual(set(proxy.seen()), {TARGET})
        # The catalog and the package came down the tunnel (encrypted, so at least their size).
        files = sum(os.path.getsize(os.path.join(DEMO_CATALOG, f)) for f in ("catalog.json", "echo-2.0.0.zip"))
        self.assertGreater(proxy.tunnelled("down", TARGET), files)
        self.assertGreater(proxy.tunnelled("up", TARGET), 0)
        print("\nproxy: %d CONNECTs to %s, %d bytes up, %d bytes down" %
              (len(proxy.seen()), TARGET, proxy.tunnelled("up", TARGET), proxy.tunnelled("down", TARGET)))

    def test_an_unusable_proxy_fails_clearly_while_the_base_serves(self):
        closed = refused_port()
        self.addCleanup(closed.close)
        closed_port = closed.getsockname()[1]
        refusing = ConnectProxy({})  # answers 502 to every CONNECT
        self.addCleanup(refusing.close)
        cases = [
            # (name, proxy variable, proxy URL, a part of every error)
            ("closed proxy port", "HTTPS_PROXY", "http://127.0.0.1:%d" % closed_port, "port %d" % closed_port),
            ("proxy refusing the tunnel", "https_proxy", refusing.url, "502"),
        ]
        for name, variable, url, cause in cases:
            base = self.base_behind(variable, url, name.replace(" ", "-"))
            catalog = "https://%s/platform/catalog.json" % NAME

            status, body = base.json("GET", "/api/catalog")
            self.assertEqual(status, 502, name)
            self.assertTrue(body["error"].startswith('Get "%s": ' % catalog), body)
            self.assertIn(cause, body["error"], name)

            status, body = base.json("POST", "/api/plugin/install", {"id": "echo"})
            self.assertEqual(status, 400, name)
            self.assertTrue(body["error"].startswith('Get "%s": ' % catalog), body)
            self.assertIn(cause, body["error"], name)

            self.post(base, "/api/config", {"enabled": True, "name": "unproxied-pc"})
            shown = wait_for(name + ": reconnecting",
                             lambda: (lambda s: s if s["state"] == "reconnecting" else None)(
                                 base.json("GET", "/api/status")[1]))
            self.assertTrue(shown["error"].startswith('Post "https://%s%s": ' % (NAME, AGENT_PATH)), shown)
            self.assertIn(cause, shown["error"], name)

            # Nothing reached the control centre, nothing was installed, and the console still answers.
            self.assertEqual(self.cloud.op("GET", "/api/reports")[1]["reports"], [], name)
            self.assertEqual(shown["plugins"], [], name)
            self.assertEqual(base.call("GET", "/api/meta")[0], 200, name)
            self.assertEqual(request(base.port, "GET", "/", token=base.token)[0], 200, name)
            self.assertIsNone(base.proc.poll(), name)
            print("\n%s: catalog %s; agent %s" % (name, body["error"], shown["error"]))
        self.assertEqual(set(refusing.seen()), {TARGET})


if __name__ == "__main__":
    unittest.main()
