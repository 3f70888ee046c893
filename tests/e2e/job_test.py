"""One job's whole road: the built vexaro-base against the development control
centre over HTTPS, with the sample plugins from the demo catalog."""

import json
import os
import signal
import socket
import subprocess
import unittest

from harness import DEVCLOUD, PATIENCE, Base, CloudBaseTest, wait_for


class JobTest(CloudBaseTest):
    def install_and_enable(self, plugin):
        self.post("/api/plugin/install", {"id": plugin})
        self.post("/api/plugin/enable", {"id": plugin, "enabled": True})

    def test_catalog_routes(self):
        status, catalog = self.base.json("GET", "/api/catalog")
        self.assertEqual(status, 200)
        self.assertEqual([p["id"] for p in catalog["packages"]], ["echo", "script-echo", "sysinfo"])
        for p in catalog["packages"]:
            self.assertEqual((p["build"]["os"], p["build"]["component"]), ("windows", "plugin-" + p["id"]))
        self.assertEqual(self.base.json("POST", "/api/plugin/install", {"id": "absent"}),
                         (400, {"error": "package not found"}))

    def test_a_queued_plugin_call_runs_and_is_acknowledged(self):
        self.install_and_enable("sysinfo")
        self.post("/api/config", {"enabled": True, "name": "e2e-pc"})
        installed = {p["manifest"]["id"]: p for p in self.status()["plugins"]}
        self.assertTrue(installed["sysinfo"]["enabled"])
        peer = self.wait_for_session()

        job_id = self.cloud.queue_call(peer, "sysinfo", "computer.info", {})
        job = self.cloud.finished_job(job_id)
        reply = job["reply"]
        self.assertEqual((reply["id"], reply["ok"]), (job_id, True), reply)
        self.assertEqual(reply["data"]["host"], socket.gethostname())
        self.assertIsInstance(reply["data"]["uptime_seconds"], int)
        self.assertTrue(reply["data"]["os"])

        def logged():
            return [e for e in self.status()["events"] if e.get("id") == job_id]

        events = wait_for("the event of job " + job_id, logged)
        self.assertEqual(len(events), 1)
        self.assertTrue(events[0]["ok"])
        # Acknowledged: the journal entry is gone.
        journal = os.path.join(self.base.state, "journal", job_id + ".json")
        wait_for("the journal entry to go", lambda: not os.path.exists(journal))

    def test_the_demo_job_command_reaches_the_echo_plugin(self):
        self.install_and_enable("echo")
        self.post("/api/config", {"enabled": True, "name": "e2e-pc"})
        peer = self.wait_for_session()
        data = {"text": "héllo <&> \"quoted\" \\ back"}
        p = subprocess.run([DEVCLOUD, "job", "--dir", self.cloud.dir, "--peer", peer, "--op", "plugin.call",
                            "--plugin", "echo", "--plugin-op", "echo", "--data", json.dumps(data), "--wait",
                            "--timeout", str(PATIENCE)], capture_output=True, timeout=PATIENCE + 10)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        job_id, reply = p.stdout.decode().splitlines()
        reply = json.loads(reply)
        self.assertEqual((reply["id"], reply["ok"]), (job_id, True), reply)
        self.assertEqual(json.loads(reply["data"]["text"]), data)


class PackageFormTest(CloudBaseTest):
    """The native form of "plugin.exe" (an ELF built with the SDK) beside the
    script form ("MZ"): both install from the signed catalog, answer jobs
    through the agent, and meet a package changed on disk the same way."""

    def job(self, peer, plugin, data):
        job_id = self.cloud.queue_call(peer, plugin, "echo", data)
        reply = self.cloud.finished_job(job_id)["reply"]
        self.assertEqual(reply["id"], job_id)
        return reply

    def plugins(self):
        return {p["manifest"]["id"]: p for p in self.status()["plugins"]}

    def test_native_and_script_plugins_alike(self):
        forms = [("echo", b"\x7fELF"), ("script-echo", b"MZ")]
        for plugin, _ in forms:
            self.post("/api/plugin/install", {"id": plugin})
            self.post("/api/plugin/enable", {"id": plugin, "enabled": True})
        self.post("/api/config", {"enabled": True, "name": "e2e-pc"})
        peer = self.wait_for_session()
        plugins_dir = os.path.join(self.base.state, "plugins")

        for plugin, magic in forms:
            data = {"form": plugin, "say": "<&>"}
            reply = self.job(peer, plugin, data)
            self.assertTrue(reply["ok"], reply)
            self.assertEqual(json.loads(reply["data"]["text"]), data)
            with open(os.path.join(plugins_dir, plugin, "plugin.exe"), "rb") as f:
                self.assertEqual(f.read(len(magic)), magic, plugin)
            self.assertTrue(self.plugins()[plugin]["running"], plugin)

        # Changed on disk while running: noticed at the next start of the process.
        for plugin, _ in forms:
            with open(os.path.join(plugins_dir, plugin, "package.zip"), "ab") as f:
                f.write(b"x")
            self.post("/api/plugin/enable", {"id": plugin, "enabled": False})
            self.post("/api/plugin/enable", {"id": plugin, "enabled": True})
            peer = self.wait_for_session()  # a new consent session voids the jobs of the old one
            reply = self.job(peer, plugin, {})
            self.assertEqual((reply["ok"], reply["code"], reply["error"]),
                             (False, "integrity", "plugin package digest/size mismatch"), plugin)

        # At the next start-up: quarantined, and never a candidate for a job.
        self.base.signal(signal.SIGTERM)
        self.base.wait()
        type(self).base = Base(self.sandbox, self.base.state, "--cloud", self.cloud.url,
                               "--catalog", self.cloud.url + "/platform/catalog.json", env=self.base.env)
        self.post("/api/config", {"enabled": True, "name": "e2e-pc"})
        peer = self.wait_for_session()
        for plugin, _ in forms:
            rec = self.plugins()[plugin]
            self.assertEqual((rec["quarantined"], rec["enabled"], rec["error"], rec["manifest"]["name"]),
                             (True, False, "plugin package digest/size mismatch", "异常插件 " + plugin))
            reply = self.job(peer, plugin, {})
            self.assertEqual((reply["ok"], reply["code"]), (False, "plugin_disabled"), plugin)


if __name__ == "__main__":
    unittest.main()
