"""The sample plugins as packed into the demo catalog: one request line in,
one reply line out. The native samples run directly, the script sample
through /bin/sh, as the plugin host runs them; and each runs confined under
its declared permissions through `vexaro-publish try`."""

import json
import os
import shlex
import socket
import subprocess
import tempfile
import unittest
import zipfile

from harness import DEMO_CATALOG, PATIENCE

PUBLISH = os.environ.get("VEXARO_PUBLISH", "")
VERSION = "2.0.0"


def wire(value):
    """Compact JSON as the plugin host writes it (< > & escaped)."""
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def request(command_id, op, text=None, plugin=None, data=None, actor="operator"):
    command = {}
    if plugin:
        command["plugin"] = {"id": plugin, "op": op}
        if data is not None:
            command["plugin"]["data"] = data
    command["id"] = command_id
    command["op"] = op
    if text:
        command["text"] = text
    return wire({"protocol": 1, "actor": actor, "session": "0" * 32, "command": command})


def package(plugin):
    return os.path.join(DEMO_CATALOG, "%s-%s.zip" % (plugin, VERSION))


def os_release_name():
    """PRETTY_NAME of /etc/os-release as a shell reads it."""
    with open("/etc/os-release") as f:
        for line in f:
            if line.startswith("PRETTY_NAME="):
                return shlex.split(line.split("=", 1)[1])[0]
    return None


def meminfo_kib(name):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return None


class SamplePluginTest(unittest.TestCase):
    def converse(self, plugin, lines, final_newline=True):
        """Runs the packed plugin.exe once with the request lines; returns its reply lines."""
        with zipfile.ZipFile(package(plugin)) as z:
            self.assertEqual(sorted(z.namelist()), ["plugin.exe", "plugin.json"])
            exe = z.read("plugin.exe")
            manifest = json.loads(z.read("plugin.json"))
        script = plugin.startswith("script-")
        self.assertTrue(exe.startswith(b"MZ" if script else b"\x7fELF"), plugin)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "plugin.exe")
            with open(path, "wb") as f:
                f.write(exe)
            os.chmod(path, 0o700)
            stdin = "\n".join(lines) + ("\n" if final_newline else "")
            p = subprocess.run(["/bin/sh", path] if script else [path], input=stdin.encode(), capture_output=True,
                               cwd=d, timeout=PATIENCE)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        replies = [json.loads(line) for line in p.stdout.decode().splitlines()]
        self.assertEqual(len(replies), len(lines))
        return manifest, replies

    def check_info(self, info):
        """The members of a computer.info answer, against this machine."""
        self.assertEqual(info["host"], socket.gethostname())
        self.assertEqual(info["kernel"], "%s %s" % (os.uname().sysname, os.uname().release))
        self.assertEqual(info["os"], os_release_name() or os.uname().sysname)
        self.assertIsInstance(info["uptime_seconds"], int)
        self.assertGreaterEqual(info["uptime_seconds"], 0)
        self.assertEqual(info["memory"]["total_bytes"], meminfo_kib("MemTotal") * 1024)
        self.assertGreater(info["memory"]["available_bytes"], 0)
        self.assertLessEqual(info["memory"]["available_bytes"], info["memory"]["total_bytes"])
        self.assertEqual(len(info["load"]), 3)
        for load in info["load"]:
            self.assertGreaterEqual(load, 0)

    def test_sysinfo(self):
        ids = ["%032x" % n for n in (1, 2)]
        manifest, replies = self.converse("sysinfo", [
            request(ids[0], "computer.info", text="{}", plugin="sysinfo", data={}),
            request(ids[1], "shell.run", plugin="sysinfo"),
        ])
        self.assertEqual((manifest["id"], manifest["operations"], manifest["permissions"]),
                         ("sysinfo", ["computer.info"], ["system.read"]))
        info, refused = replies
        self.assertEqual((info["id"], info["ok"]), (ids[0], True))
        self.check_info(info["data"])
        self.assertEqual((refused["id"], refused["ok"], refused["code"]), (ids[1], False, "unsupported_operation"))

    def test_echo_answers_the_command_it_was_sent(self):
        tricky = {"id": "ffffffffffffffffffffffffffffffff", "op": "other", "text": "not this",
                  "say": 'hé <&> "q" \\ \t end'}
        cases = [
            # (command id, text, plugin payload id, payload data, actor)
            ("0123456789abcdef0123456789abcdef", wire(tricky), "echo", tricky, '"id":"' + "e" * 32 + '"'),
            ("0123456789ABCDEF0123456789ABCDEF", "", "echo", None, "operator"),
            ("a" * 32, wire("plain"), "a" * 32, "plain", "operator"),
        ]
        lines = [request(i, "echo", text=t, plugin=p, data=d, actor=a) for i, t, p, d, a in cases]
        for plugin in ("echo", "script-echo"):
            for final_newline in (True, False):
                manifest, replies = self.converse(plugin, lines, final_newline)
                self.assertEqual((manifest["id"], manifest["operations"]), (plugin, ["echo"]))
                for (command_id, text, _, data, _), reply in zip(cases, replies):
                    what = "%s %s" % (plugin, command_id)
                    self.assertEqual((reply["id"], reply["ok"]), (command_id, True), what)
                    self.assertEqual(reply["data"]["text"], text, what)
                    if data is not None:
                        self.assertEqual(json.loads(reply["data"]["text"]), data, what)

    def test_samples_run_confined_as_the_base_runs_them(self):
        """Each sample through `vexaro-publish try`: its folder, confinement and
        environment as in the base, under the permission it declares."""
        cases = [
            # (plugin, operation, data, check of the reply's data)
            ("sysinfo", "computer.info", "{}", self.check_info),
            ("echo", "echo", '{"text":"héllo <&>"}',
             lambda data: self.assertEqual(json.loads(data["text"]), {"text": "héllo <&>"})),
            ("script-echo", "echo", '"plain"', lambda data: self.assertEqual(data, {"text": '"plain"'})),
        ]
        for plugin, op, data, check in cases:
            p = subprocess.run([PUBLISH, "try", package(plugin), "--op", op, "--data", data], capture_output=True,
                               timeout=PATIENCE)
            self.assertEqual(p.returncode, 0, "%s: %s %s" % (plugin, p.stdout.decode(), p.stderr.decode()))
            reply = json.loads(p.stdout)
            self.assertTrue(reply["ok"], reply)
            check(reply["data"])


if __name__ == "__main__":
    unittest.main()
