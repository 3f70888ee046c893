"""A hostile plugin inside the real base: installed from a signed catalog with
every permission, it tries the base's files and descriptors while the console
has open connections and the agent a live poll, and reaches none of them."""

import ctypes
import hashlib
import http.client
import json
import os
import socket
import subprocess

from harness import PATIENCE, CloudBaseTest, DevCloud, wait_for

PUBLISH = os.environ.get("VEXARO_PUBLISH", "")
TESTPLUGIN = os.environ.get("VEXARO_TESTPLUGIN", "")
DEVKEY = os.environ.get("VEXARO_DEVKEY", "")

EVERYTHING = ["system.read", "process.execute", "desktop.capture", "desktop.input"]


def landlock_abi():
    """The kernel's Landlock ABI version, 0 without Landlock."""
    libc = ctypes.CDLL(None, use_errno=True)
    abi = libc.syscall(444, None, ctypes.c_size_t(0), ctypes.c_uint32(1))  # landlock_create_ruleset
    return abi if abi > 0 else 0


def build_catalog(folder):
    """The test plugin's program packed as "probe" (every permission) and "other", signed."""
    entries = []
    for plugin, permissions in (("probe", EVERYTHING), ("other", ["system.read"])):
        manifest = os.path.join(folder, plugin + ".json")
        with open(manifest, "w") as f:
            json.dump({"protocol": 1, "id": plugin, "name": plugin, "version": "1.0.0", "executable": "plugin.exe",
                       "description": "", "operations": ["probe", "fds"], "permissions": permissions}, f)
        package = os.path.join(folder, plugin + "-1.0.0.zip")
        subprocess.run([PUBLISH, "pack", "--manifest", manifest, "--exe", TESTPLUGIN, "-o", package], check=True)
        entry = subprocess.run([PUBLISH, "sign", "--key", DEVKEY, "--package", package, "--id", plugin],
                               check=True, capture_output=True).stdout
        entries.append(os.path.join(folder, plugin + ".entry.json"))
        with open(entries[-1], "wb") as f:
            f.write(entry)
    subprocess.run([PUBLISH, "catalog", "-o", os.path.join(folder, "catalog.json"), "--version", "1"] + entries,
                   check=True)


def digests(state):
    """sha256 of every file of the base's own in the state folder: not the plugins'
    private folders nor their extracted programs, nor the journal, which the jobs use."""
    out = {}
    for root, _, files in os.walk(state):
        rel = os.path.relpath(root, state)
        if "/data" in "/" + rel or rel.split(os.sep)[0] == "journal":
            continue
        for name in files:
            if name == "plugin.exe":
                continue
            with open(os.path.join(root, name), "rb") as f:
                out[os.path.join(rel, name)] = hashlib.sha256(f.read()).hexdigest()
    return out


class ConfineTest(CloudBaseTest):
    @classmethod
    def make_cloud(cls, folder):
        catalog = cls.sandbox.path("catalog")
        os.makedirs(catalog)
        build_catalog(catalog)
        return DevCloud(folder, catalog=catalog, long_poll=20)

    def call(self, peer, op, data):
        job_id = self.cloud.queue_call(peer, "probe", op, data)
        reply = self.cloud.finished_job(job_id)["reply"]
        self.assertTrue(reply["ok"], reply)
        journal = os.path.join(self.base.state, "journal", job_id + ".json")
        wait_for("the journal entry to go", lambda: not os.path.exists(journal))
        return reply["data"]

    def test_a_plugin_with_every_permission_reaches_nothing_of_the_base(self):
        for plugin in ("probe", "other"):
            self.post("/api/plugin/install", {"id": plugin})
        self.post("/api/plugin/enable", {"id": "probe", "enabled": True})
        self.post("/api/config", {"enabled": True, "name": "e2e-pc"})
        peer = self.wait_for_session()

        # A console connection kept open beside the live poll.
        idle = http.client.HTTPConnection("127.0.0.1", self.base.port, timeout=PATIENCE)
        idle.request("GET", "/api/meta", headers={"Host": "127.0.0.1", "X-Vexaro-Token": self.base.token})
        self.assertTrue(idle.getresponse().read())

        self.assertEqual(self.call(peer, "fds", {}), {"fds": [0, 1, 2]})
        # Everything the base holds is close-on-exec from birth.
        pid = self.base.proc.pid
        for fd in os.listdir("/proc/%d/fd" % pid):
            if int(fd) <= 2:
                continue
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                flags = int(next(line for line in f if line.startswith("flags:")).split()[1], 8)
            self.assertTrue(flags & os.O_CLOEXEC, "fd %s (%s) of the base" % (fd, os.readlink(
                "/proc/%d/fd/%s" % (pid, fd))))

        home = self.sandbox.path("home")
        with open(os.path.join(home, "file.txt"), "w") as f:
            f.write("mine")
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        before = digests(self.base.state)
        got = self.call(peer, "probe", {
            "state": self.base.state, "other": os.path.join(self.base.state, "plugins/other/installed.json"),
            "home": home, "tmp": home, "port": listener.getsockname()[1], "pid": os.getpid()})
        listener.close()
        idle.close()
        self.assertEqual(digests(self.base.state), before)

        files = landlock_abi() > 0
        for access in ("read_identity", "read_endpoint", "list_state", "write_state", "read_other_plugin",
                       "rewrite_package"):
            self.assertEqual(got[access], not files, access)
        for access in ("write_private", "read_os_release", "read_uptime", "run_shell", "read_home", "write_home",
                       "tcp_connect", "no_new_privs", "no_capabilities"):
            self.assertTrue(got[access], access)
        self.assertEqual(got["kill_outside"], landlock_abi() < 6)

        confinement = self.status()["confinement"]
        abi = landlock_abi()
        self.assertEqual(confinement["landlock"], abi)
        self.assertEqual(confinement["level"], "none" if abi == 0 else "full" if abi >= 6 else "partial")


if __name__ == "__main__":
    import unittest
    unittest.main()
