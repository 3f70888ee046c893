"""The plugin author's guide, docs/plugins.md, as a test: every shell block
of it, in order, in one bash in a scratch folder (a home of its own), with
the repository and its build folder named as the guide asks. The walk-through
must end with the job answered by the author's new plugin."""

import json
import os
import re
import signal
import subprocess
import unittest

from harness import Sandbox

SRC = os.environ.get("VEXARO_SRC", "")
BUILD = os.environ.get("VEXARO_BUILD", "")
GUIDE = os.path.join(SRC, "docs", "plugins.md")


def shell_blocks(text):
    return re.findall(r"^```sh\n(.*?)^```$", text, flags=re.S | re.M)


class GuideTest(unittest.TestCase):
    def test_every_command_of_the_guide(self):
        with open(GUIDE) as f:
            blocks = shell_blocks(f.read())
        self.assertGreaterEqual(len(blocks), 8, "the guide's shell blocks were not found")
        sandbox = Sandbox()
        self.addCleanup(sandbox.close)
        work = sandbox.path("work")
        os.makedirs(work)
        env = dict(sandbox.env, VEXARO_SRC=SRC, VEXARO_BUILD=BUILD)
        env.pop("CMAKE_PREFIX_PATH", None)
        script = "set -euo pipefail\n" + "\n".join(blocks)
        # A session of its own: whatever the guide starts in the background
        # goes with it, also when the script fails half-way.
        p = subprocess.Popen(["bash", "-c", script], cwd=work, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(lambda: os.killpg(p.pid, signal.SIGKILL) if p.poll() is None else None)
        try:
            out, err = p.communicate(timeout=900)
        finally:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        out, err = out.decode(), err.decode()
        self.assertEqual(p.returncode, 0, "stdout:\n%s\nstderr:\n%s" % (out, err))

        lines = out.splitlines()
        greeting = {"text": "Hello, Ada!"}
        # The plugin by hand, then the trial run: the same answer.
        by_hand = json.loads(next(l for l in lines if l.startswith('{"id":"0123456789abcdef')))
        self.assertEqual((by_hand["ok"], by_hand["data"]), (True, greeting))
        replies = [json.loads(l) for l in lines if l.startswith('{"id":') and '"ok":' in l]
        self.assertGreaterEqual(len(replies), 3, out)
        trial = replies[1]
        self.assertEqual((trial["ok"], trial["data"]), (True, greeting))
        # The job: its id, then the base's reply to it, last of all.
        job_id, job_reply = lines[-2], json.loads(lines[-1])
        self.assertRegex(job_id, "^[0-9a-f]{32}$")
        self.assertEqual((job_reply["id"], job_reply["ok"], job_reply["data"]), (job_id, True, greeting))
        # The SDK the project was built against is the one the guide installed.
        cache = os.path.join(work, "hello", "build", "CMakeCache.txt")
        with open(cache) as f:
            self.assertIn("VexaroPluginSDK_DIR:PATH=%s/.local/" % sandbox.path("home"), f.read())


if __name__ == "__main__":
    unittest.main()
