"""Hostile peers against the built vexaro-base: a control centre that answers
with oversized, redirecting, failing or broken replies or with certificates
the base must not trust, and local clients that are slow, idle or send too
much. Every case ends in a clear error while the base keeps serving and its
state folder stays intact."""

import json
import os
import shutil
import signal
import socket
import subprocess
import time
import unittest
import uuid

from harness import DEMO_CATALOG, DEVCLOUD, PATIENCE, Base, CloudBaseTest, DevCloud, Sandbox, request, wait_for

AGENT_PATH = "/api/account/test-control/agent"
ANSWER_LIMIT = 3145728  # the agent reads at most 3 MiB of a 200 answer


def state_snapshot(state):
    """The bytes of every state file outside the plugins folder, by relative path."""
    files = {}
    for folder, dirs, names in os.walk(state):
        dirs[:] = [d for d in dirs if d != "plugins"]
        for name in names:
            if name == "base-endpoint.json":
                continue
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, state)] = f.read()
    return files


class ServedCloud(DevCloud):
    """The development control centre with extra serve flags (certificate variants)."""

    def __init__(self, folder, *flags, catalog=DEMO_CATALOG, long_poll=1):
        self.dir = folder
        self.proc = subprocess.Popen([DEVCLOUD, "serve", "--dir", folder, "--catalog", catalog,
                                      "--long-poll", str(long_poll)] + list(flags),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        state = wait_for("devcloud.json in " + folder, self._state)
        self.url = state["url"]
        self.operator = state["operator"]
        self.ca = state["ca"]
        self.operator_port = int(self.operator.rsplit(":", 1)[1])

    def reports(self):
        status, body = self.op("GET", "/api/reports")
        assert status == 200, body
        return body["reports"]


def agent_status(base):
    status, body = base.json("GET", "/api/status")
    assert status == 200, body
    return body


class HostileCloudTest(CloudBaseTest):
    """One base connected to a control centre that turns hostile case by case."""

    @classmethod
    def make_cloud(cls, folder):
        return ServedCloud(folder, long_poll=0.2)

    def connect(self):
        status, body = self.base.json("POST", "/api/config", {"enabled": True, "name": "hostile-pc"})
        self.assertEqual((status, body), (200, {"ok": True}))
        wait_for("connected", lambda: agent_status(self.base)["state"] == "connected")
        return agent_status(self.base)

    def last_seq(self):
        reports = self.cloud.reports()
        return reports[-1]["seq"] if reports else 0

    def fault(self, **fault):
        status, body = self.cloud.op("POST", "/api/faults", dict(target="agent", **fault))
        self.assertEqual(status, 200, body)

    def endure(self, name, fault, error, retried):
        """Serves fault to every agent request until the base shows it as
        "reconnecting" (and, if retried, has tried again), then lets the base
        reconnect. error: a part of the shown error, or None for any error but
        an HTTP status."""
        self.fault(count=1000, **fault)
        shown = wait_for(name + ": reconnecting",
                         lambda: (lambda s: s if s["state"] == "reconnecting" else None)(agent_status(self.base)))
        if error is None:
            self.assertTrue(shown.get("error"), name)
            self.assertNotIn("control centre HTTP", shown["error"], name)
        else:
            self.assertIn(error, shown["error"], name)
        if retried:
            # Tried again after a pause, not given up; the retry meets the same fault.
            mark = self.last_seq()
            wait_for(name + ": another attempt", lambda: self.last_seq() > mark)
        self.assertEqual(self.base.call("GET", "/api/meta")[0], 200, name)
        status, _ = self.cloud.op("DELETE", "/api/faults")
        self.assertEqual(status, 200)
        wait_for(name + ": connected again", lambda: agent_status(self.base)["state"] == "connected")
        return shown["error"]

    def job_answer(self, me, size):
        """A job answer of exactly size bytes: a valid plugin.list job for this
        base, padded inside the JSON object so that the object ends at the last byte."""
        job_id = uuid.uuid4().hex
        now = int(time.time() * 1000)
        job = {"id": job_id, "peer": me["peer"], "session": me["config"]["session"], "actor": "operator",
               "command": {"id": job_id, "op": "plugin.list"}, "status": "queued", "created": now,
               "expires": now + 300000}
        head = '{"job":' + json.dumps(job, separators=(",", ":")) + ',"pad":"'
        tail = '"}'
        body = head + "x" * (size - len(head) - len(tail)) + tail
        self.assertEqual(len(body), size)
        return job_id, body

    def test_agent_queue_answers(self):
        me = self.connect()
        before = state_snapshot(self.base.state)
        redirect_to = self.cloud.url + AGENT_PATH  # would succeed if it were followed
        over_id, over = self.job_answer(me, ANSWER_LIMIT + 1)
        cases = [
            ("answer of 3 MiB + 1 byte", dict(status=200, body=over), None, False),
            ("server error", dict(status=500, body="{}"), "control centre HTTP 500", True),
            ("not JSON", dict(status=200, body="<html>garbage</html>"), None, True),
            ("truncated JSON", dict(status=200, body='{"job":{"id":"' + uuid.uuid4().hex), None, True),
        ] + [("redirect %d" % code, dict(status=code, location=redirect_to), "cloud redirects refused", False)
             for code in (301, 302, 303, 307, 308)]
        errors = {}
        for name, fault, error, retried in cases:
            errors[name] = self.endure(name, fault, error, retried)

        # The oversized answer held a valid job: it was neither journaled, run nor reported.
        self.assertFalse([e for e in agent_status(self.base)["events"] if e.get("id") == over_id])
        self.assertFalse([r for r in self.cloud.reports() if r["report"].get("job") == over_id])
        self.assertEqual(self.cloud.op("GET", "/api/jobs/" + over_id)[0], 404)
        # The same answer one byte shorter is read and its job runs. The control
        # centre never queued that job and so refuses its result: a canned answer
        # acknowledges it instead.
        at_id, at = self.job_answer(me, ANSWER_LIMIT)
        self.fault(count=1, status=200, body=at)
        self.fault(count=1, status=200, body="{}")

        def acknowledged():
            return next((r for r in self.cloud.reports() if r["report"].get("action") == "result"
                         and r["report"].get("job") == at_id and r["status"] == 200), None)

        reply = wait_for("the result of the 3 MiB answer's job", acknowledged)["report"]["reply"]
        self.assertEqual((reply["id"], reply["ok"]), (at_id, True), reply)
        self.assertEqual([e["id"] for e in agent_status(self.base)["events"]], [at_id])

        wait_for("the journal to empty", lambda: not os.listdir(os.path.join(self.base.state, "journal")))
        self.assertEqual(state_snapshot(self.base.state), before)
        self.assertIsNone(self.base.proc.poll())
        for name, error in errors.items():
            print("%s: reconnecting, %s" % (name, error))


class HostileCertificateTest(unittest.TestCase):
    """Certificates the base must refuse, for the agent queue and the catalog."""

    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.close)
        trusted = self.sandbox.path("trusted")
        os.makedirs(trusted)
        self.trusted = ServedCloud(trusted)
        self.addCleanup(self.trusted.stop)

    def cloud_of(self, name, *flags, same_ca=True):
        """A control centre with its own folder, its CA a copy of the trusted one or a new one."""
        folder = self.sandbox.path(name)
        os.makedirs(folder)
        if same_ca:
            for f in ("ca.pem", "ca.key"):
                shutil.copy(os.path.join(self.trusted.dir, f), folder)
        cloud = ServedCloud(folder, *flags)
        self.addCleanup(cloud.stop)
        return cloud

    def base_for(self, cloud, name):
        env = dict(self.sandbox.env, SSL_CERT_FILE=self.trusted.ca)
        catalog = cloud.url + "/platform/catalog.json"
        base = Base(self.sandbox, self.sandbox.path("state-" + name), "--cloud", cloud.url, "--catalog", catalog,
                    env=env)
        self.addCleanup(base.stop)
        status, body = base.json("POST", "/api/config", {"enabled": True, "name": "tls-pc"})
        self.assertEqual((status, body), (200, {"ok": True}), name)
        return base, catalog

    def test_untrusted_certificates_are_refused(self):
        cases = [
            ("untrusted CA", self.cloud_of("stranger", same_ca=False)),
            ("certificate for another host", self.cloud_of("elsewhere", "--cert-host", "cloud.example")),
            ("expired certificate", self.cloud_of("expired", "--expired-cert")),
        ]
        for name, cloud in cases:
            base, catalog = self.base_for(cloud, name.replace(" ", "-"))
            shown = wait_for(name + ": reconnecting",
                             lambda: (lambda s: s if s["state"] == "reconnecting" else None)(agent_status(base)))
            self.assertIn("SSL", shown["error"], name)
            self.assertIn(cloud.url + AGENT_PATH, shown["error"], name)
            status, body = base.json("GET", "/api/catalog")
            self.assertEqual(status, 502, name)
            self.assertTrue(body["error"].startswith('Get "%s": ' % catalog), body)
            self.assertIn("SSL", body["error"], name)
            # Nothing reached the control centre: no signed report went out.
            self.assertEqual(cloud.reports(), [], name)
            self.assertEqual(base.call("GET", "/api/meta")[0], 200, name)
            base.signal(signal.SIGTERM)
            self.assertEqual(base.wait()[0], 0, name)
            self.assertFalse(os.path.exists(os.path.join(base.state, "journal")), name)
            print("%s: agent %s; catalog %s" % (name, shown["error"], body["error"]))

        # The same set-up with the trusted certificate connects and reads the catalog.
        base, _ = self.base_for(self.trusted, "trusted")
        wait_for("connected", lambda: agent_status(base)["state"] == "connected")
        status, body = base.json("GET", "/api/catalog")
        self.assertEqual(status, 200, body)
        self.assertTrue(self.trusted.reports())


def closed(sock):
    """True once the peer has closed the connection (no reply bytes expected)."""
    try:
        data = sock.recv(4096, socket.MSG_DONTWAIT)
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True
    if data:
        raise AssertionError("unexpected reply: %r" % data)
    return True


class HostileLocalClientTest(unittest.TestCase):
    """Local clients that misbehave against the loopback server."""

    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.close)
        self.base = Base(self.sandbox, self.sandbox.path("state"))
        self.addCleanup(self.base.stop)

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.base.port), timeout=PATIENCE)
        self.addCleanup(sock.close)
        return sock

    def test_header_sent_slowly_is_cut_off_while_the_api_answers(self):
        sock = self.connect()
        sock.settimeout(None)  # closed() polls without waiting
        sock.sendall(("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vexaro-Token: %s\r\nX-Slow: "
                      % self.base.token).encode())
        deadline = time.monotonic() + PATIENCE
        dripped = 0
        # One byte at a time, the header never ends: the header time-out must close it.
        while not closed(sock):
            self.assertLess(time.monotonic(), deadline, "a header dripped for %d bytes was never cut off" % dripped)
            try:
                sock.sendall(b"a")
            except (BrokenPipeError, ConnectionResetError):
                break
            dripped += 1
            self.assertEqual(self.base.call("GET", "/api/meta")[0], 200)
            time.sleep(0.25)
        self.assertEqual(self.base.call("GET", "/api/status")[0], 200)
        print("slow header: closed after %d dripped bytes" % dripped)

    def test_a_hundred_idle_connections_do_not_stop_the_api(self):
        idle = []
        for n in range(100):
            sock = self.connect()
            if n % 3 == 1:
                sock.sendall(b"GET /api/status HTT")  # a request line cut short
            elif n % 3 == 2:
                # One complete request, then the connection is kept open and silent.
                sock.sendall(("GET /api/meta HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vexaro-Token: %s\r\n\r\n"
                              % self.base.token).encode())
            idle.append(sock)
        for n in range(10):
            name = "busy-%d" % n
            status, body = self.base.json("POST", "/api/config", {"enabled": False, "name": name})
            self.assertEqual((status, body), (200, {"ok": True}))
            self.assertEqual(agent_status(self.base)["config"]["name"], name)
        for sock in idle:
            sock.close()
        self.assertEqual(self.base.call("GET", "/api/meta")[0], 200)
        self.assertIsNone(self.base.proc.poll())

    def test_body_over_the_cap_changes_nothing(self):
        def body(name, size):
            text = json.dumps({"enabled": False, "name": name})
            return (text + " " * (size - len(text))).encode()

        status, reply = self.base.json("POST", "/api/config", body("at-the-cap", 16384))
        self.assertEqual((status, reply), (200, {"ok": True}))
        config = os.path.join(self.base.state, "config.json")
        with open(config, "rb") as f:
            saved = f.read()
        status, reply = self.base.json("POST", "/api/config", body("over-the-cap", 16385))
        self.assertEqual((status, reply), (400, {"error": "http: request body too large"}))
        with open(config, "rb") as f:
            self.assertEqual(f.read(), saved)
        self.assertEqual(agent_status(self.base)["config"]["name"], "at-the-cap")
        self.assertEqual([n for n in os.listdir(self.base.state) if n.startswith(".")], [])


if __name__ == "__main__":
    unittest.main()
