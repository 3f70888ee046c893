"""The sample plugins as packed into the demo catalog: one request line in,
one reply line out, through /bin/sh as the plugin host runs them."""

import json
import os
import socket
import subprocess
import tempfile
import unittest
import zipfile

from harness import DEMO_CATALOG, PATIENCE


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


class SamplePluginTest(unittest.TestCase):
    def converse(self, plugin, lines, final_newline=True):
        """Runs the packed plugin.exe once with the request lines; returns its reply lines."""
        with zipfile.ZipFile(os.path.join(DEMO_CATALOG, plugin + "-1.0.0.zip")) as z:
            self.assertEqual(sorted(z.namelist()), ["plugin.exe", "plugin.json"])
            exe = z.read("plugin.exe")
            manifest = json.loads(z.read("plugin.json"))
        self.assertTrue(exe.startswith(b"MZ"))
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "plugin.exe")
            with open(path, "wb") as f:
                f.write(exe)
            stdin = "\n".join(lines) + ("\n" if final_newline else "")
            p = subprocess.run(["/bin/sh", path], input=stdin.encode(), capture_output=True, cwd=d,
                               timeout=PATIENCE)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        replies = [json.loads(line) for line in p.stdout.decode().splitlines()]
        self.assertEqual(len(replies), len(lines))
        return manifest, replies

    def test_sysinfo(self):
        ids = ["%032x" % n for n in (1, 2)]
        manifest, replies = self.converse("sysinfo", [
            request(ids[0], "computer.info", text="{}", plugin="sysinfo", data={}),
            request(ids[1], "shell.run", plugin="sysinfo"),
        ])
        self.assertEqual((manifest["id"], manifest["operations"]), ("sysinfo", ["computer.info"]))
        info, refused = replies
        self.assertEqual((info["id"], info["ok"]), (ids[0], True))
        self.assertEqual(info["data"]["host"], socket.gethostname())
        self.assertEqual(info["data"]["kernel"], "%s %s" % (os.uname().sysname, os.uname().release))
        self.assertGreaterEqual(info["data"]["uptime_seconds"], 0)
        self.assertTrue(info["data"]["os"])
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
        for final_newline in (True, False):
            _, replies = self.converse("echo", lines, final_newline)
            for (command_id, text, _, data, _), reply in zip(cases, replies):
                self.assertEqual((reply["id"], reply["ok"]), (command_id, True))
                self.assertEqual(reply["data"]["text"], text)
                if data is not None:
                    self.assertEqual(json.loads(reply["data"]["text"]), data)


if __name__ == "__main__":
    unittest.main()
