"""Helpers of the whole-program tests: start the built vexaro-base (and the
development control centre) as real processes, find their endpoints and talk
to them over real loopback HTTP."""

import http.client
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BASE = os.environ.get("VEXARO_BASE", "")
DEVCLOUD = os.environ.get("VEXARO_DEVCLOUD", "")
DEMO_CATALOG = os.environ.get("VEXARO_DEMO_CATALOG", "")

# Waits in this file are upper bounds for slow machines, never expectations.
PATIENCE = 60


def wait_for(what, check, patience=PATIENCE):
    """Polls check() until it returns something truthy; fails after patience seconds."""
    deadline = time.monotonic() + patience
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


class Sandbox:
    """A temporary home: HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR point inside it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vexaro-e2e-")
        self.env = dict(os.environ)
        for name in ("home", "data", "run"):
            os.makedirs(self.path(name), mode=0o700)
        self.env["HOME"] = self.path("home")
        self.env["XDG_DATA_HOME"] = self.path("data")
        self.env["XDG_RUNTIME_DIR"] = self.path("run")
        for name in ("SSL_CERT_FILE", "SSL_CERT_DIR", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                     "ALL_PROXY", "all_proxy"):
            self.env.pop(name, None)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


def run_base(args, env, timeout=PATIENCE):
    """Runs vexaro-base to its end; returns (status, stdout, stderr) as text."""
    p = subprocess.run([BASE] + list(args), env=env, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def read_endpoint(state):
    try:
        with open(os.path.join(state, "base-endpoint.json"), "rb") as f:
            return json.loads(f.read())
    except (OSError, ValueError):
        return None


class Base:
    """A running headless base on one state folder."""

    def __init__(self, sandbox, state, *flags, env=None, folder=None):
        self.state = folder if folder is not None else state
        self.env = dict(env if env is not None else sandbox.env)
        self.proc = subprocess.Popen([BASE, "--headless", "--state", state] + list(flags), env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.endpoint = wait_for("the endpoint file of pid %d" % self.proc.pid, self._published)
        self.url = self.endpoint["url"]
        self.token = self.endpoint["token"]
        self.port = int(self.url.rsplit(":", 1)[1])

    def _published(self):
        if self.proc.poll() is not None:
            raise AssertionError("vexaro-base ended early with status %d: %s" %
                                 (self.proc.returncode, self.proc.stderr.read().decode()))
        e = read_endpoint(self.state)
        if not e:
            return None
        # A file left behind by a killed instance names a port nobody serves with our token.
        try:
            status, _, _ = request(int(e["url"].rsplit(":", 1)[1]), "GET", "/api/meta", token=e["token"])
        except OSError:
            return None
        return e if status == 200 else None

    def call(self, method, path, body=None, headers=None, token=True):
        return request(self.port, method, path, body=body, headers=headers, token=self.token if token else None)

    def json(self, method, path, body=None):
        status, headers, data = self.call(method, path, body=body)
        return status, json.loads(data) if data else None

    def wait(self, timeout=PATIENCE):
        """Waits for the process to end; returns (status, stdout, stderr)."""
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode(), err.decode()

    def signal(self, signum):
        self.proc.send_signal(signum)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()


def request(port, method, path, body=None, headers=None, token=None, host=None):
    """One HTTP exchange with the given Host header (default 127.0.0.1:port).
    Returns (status, headers as a list of (lower-case name, value), body bytes)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", host if host is not None else "127.0.0.1:%d" % port)
        if token is not None:
            conn.putheader("X-Vexaro-Token", token)
        for name, value in (headers or {}).items():
            conn.putheader(name, value)
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            conn.putheader("Content-Type", "application/json")
            conn.putheader("Content-Length", str(len(data)))
        elif method == "POST":
            conn.putheader("Content-Length", "0")
        conn.endheaders(data)
        resp = conn.getresponse()
        return resp.status, [(k.lower(), v) for k, v in resp.getheaders()], resp.read()
    finally:
        conn.close()


def process_status(pid):
    """The fields of /proc/<pid>/status as a dict of name to text, for VmRSS and Threads."""
    with open("/proc/%d/status" % pid) as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def rss_kib(pid):
    """The resident set size of a running process, in KiB."""
    value, unit = process_status(pid)["VmRSS"].split()
    assert unit == "kB", unit
    return int(value)


def header(headers, name):
    for k, v in headers:
        if k == name:
            return v
    return None


class DevCloud:
    """The development control centre as a process, serving the demo catalog."""

    def __init__(self, folder, catalog=DEMO_CATALOG, long_poll=2, flags=()):
        self.dir = folder
        self.proc = subprocess.Popen([DEVCLOUD, "serve", "--dir", folder, "--catalog", catalog,
                                      "--long-poll", str(long_poll)] + list(flags),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        state = wait_for("devcloud.json", self._state)
        self.url = state["url"]
        self.operator = state["operator"]
        self.ca = state["ca"]
        self.operator_port = int(self.operator.rsplit(":", 1)[1])

    def _state(self):
        if self.proc.poll() is not None:
            raise AssertionError("vexaro-devcloud ended: " + self.proc.stderr.read().decode())
        try:
            with open(os.path.join(self.dir, "devcloud.json"), "rb") as f:
                return json.loads(f.read())
        except (OSError, ValueError):
            return None

    def op(self, method, path, body=None):
        status, _, data = request(self.operator_port, method, path, body=body)
        return status, json.loads(data) if data else None

    def queue_call(self, peer, plugin, op, data):
        """Queues a "plugin.call" for peer; the job's id."""
        status, body = self.op("POST", "/api/jobs", {
            "peer": peer, "command": {"op": "plugin.call", "plugin": {"id": plugin, "op": op, "data": data}}})
        if status != 200:
            raise AssertionError("queueing %s %s: %d %s" % (plugin, op, status, body))
        return body["job"]["id"]

    def finished_job(self, job_id):
        """The job once it is done, result and all."""
        def done():
            _, body = self.op("GET", "/api/jobs/" + job_id)
            return body["job"] if body["job"]["status"] == "done" else None
        return wait_for("job " + job_id + " to be done", done)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.communicate(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()


class CloudBaseTest(unittest.TestCase):
    """One headless base against one control centre, shared by a class's tests."""

    @classmethod
    def make_cloud(cls, folder):
        return DevCloud(folder)

    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox()
        os.makedirs(cls.sandbox.path("cloud"))
        cls.cloud = cls.make_cloud(cls.sandbox.path("cloud"))
        env = dict(cls.sandbox.env, SSL_CERT_FILE=cls.cloud.ca)
        cls.base = Base(cls.sandbox, cls.sandbox.path("state"), "--cloud", cls.cloud.url,
                        "--catalog", cls.cloud.url + "/platform/catalog.json", env=env)

    @classmethod
    def tearDownClass(cls):
        cls.base.signal(signal.SIGTERM)
        cls.base.wait()
        cls.cloud.stop()
        cls.sandbox.close()

    def status(self):
        status, body = self.base.json("GET", "/api/status")
        self.assertEqual(status, 200)
        return body

    def post(self, path, body):
        status, reply = self.base.json("POST", path, body)
        self.assertEqual((status, reply), (200, {"ok": True}), "%s %s" % (path, body))

    def wait_for_session(self):
        """Waits until the control centre has a report of the base's current consent session;
        returns the base's peer id."""
        me = self.status()
        peer, session = me["peer"], me["config"]["session"]

        def reported():
            status, body = self.cloud.op("GET", "/api/agents")
            return any(a["peer"] == peer and a["session"] == session for a in body["agents"])

        wait_for("a report of session " + session, reported)
        return peer
