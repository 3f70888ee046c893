"""The running base under load: wrk drives the local console (page and status,
64 connections) while the control centre keeps the agent busy with one job
after another. No request may fail, jobs must keep completing and every one be
acknowledged, and the base's memory must not grow with the load."""

import json
import os
import re
import shutil
import subprocess
import threading
import time
import unittest

from harness import PATIENCE, CloudBaseTest, process_status, rss_kib, wait_for

WRK = shutil.which("wrk") or ""
CONNECTIONS = 64
WARM_SECONDS = 5
LOAD_SECONDS = 30
# Far below what the console serves on an idle machine; a stall or a crash stays far below it.
MIN_REQUESTS = 1000
RSS_SLACK = 0.10
# Per-request upper bound for wrk; on a shared machine a reply may take a while.
WRK_TIMEOUT = "10s"

# One wrk run alternates the status API and the page. The token travels as the
# page's own requests carry it: the cookie of the token link on every request,
# the header on API calls. Every reply is classified by its body, and the
# totals of all threads are printed once at the end.
SCRIPT = r"""
threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  token = args[1]
  statuses, pages, bad, n = 0, 0, 0, 0
  local cookie = "vexaro_local=" .. token
  requests = {
    wrk.format("GET", "/api/status", {["Cookie"] = cookie, ["X-Vexaro-Token"] = token}),
    wrk.format("GET", "/", {["Cookie"] = cookie}),
  }
end

function request()
  n = n + 1
  return requests[n % 2 + 1]
end

function response(status, headers, body)
  if status == 200 and body:sub(1, 1) == "{" and body:find('"state":', 1, true) then
    statuses = statuses + 1
  elseif status == 200 and body:find('content="' .. token .. '"', 1, true) then
    pages = pages + 1
  else
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local s, p, b = 0, 0, 0
  for _, t in ipairs(threads) do
    s = s + t:get("statuses")
    p = p + t:get("pages")
    b = b + t:get("bad")
  end
  local e = summary.errors
  io.write(string.format(
    "vexaro-load requests=%d connect=%d read=%d write=%d status=%d timeout=%d statuses=%d pages=%d bad=%d\n",
    summary.requests, e.connect, e.read, e.write, e.status, e.timeout, s, p, b))
end
"""


def threads_of(pid):
    return int(process_status(pid)["Threads"])


class WrkRun:
    """The figures of one finished wrk run, read from its output."""

    def __init__(self, out):
        self.out = out
        line = re.search(r"^vexaro-load (.*)$", out, re.M)
        if not line:
            raise AssertionError("wrk printed no totals:\n" + out)
        self.totals = {k: int(v) for k, v in (kv.split("=") for kv in line.group(1).split())}
        rate = re.search(r"^Requests/sec:\s+([0-9.]+)", out, re.M)
        self.rate = float(rate.group(1)) if rate else 0.0


def run_wrk(base, folder, seconds):
    script = os.path.join(folder, "console-load.lua")
    with open(script, "w") as f:
        f.write(SCRIPT)
    p = subprocess.run([WRK, "-t2", "-c%d" % CONNECTIONS, "-d%ds" % seconds, "--timeout", WRK_TIMEOUT,
                        "--latency", "-s", script, base.url + "/", "--", base.token],
                       capture_output=True, timeout=seconds + PATIENCE)
    out = p.stdout.decode()
    if p.returncode != 0:
        raise AssertionError("wrk failed with status %d: %s\n%s" % (p.returncode, p.stderr.decode(), out))
    return WrkRun(out)


class JobLoop(threading.Thread):
    """Queues echo jobs through the operator API one after another and waits
    for each result, until stopped; the job in flight is always finished."""

    def __init__(self, cloud, peer):
        super().__init__(daemon=True)
        self.cloud = cloud
        self.peer = peer
        self.stopping = threading.Event()
        self.queued = []
        self.done = []  # (job id, time.monotonic() when its result was seen)
        self.error = None

    def run(self):
        try:
            while not self.stopping.is_set():
                self.one(len(self.queued))
        except BaseException as e:  # reported by the test thread
            self.error = e

    def one(self, n):
        data = {"n": n, "say": "load <&> \"%d\"" % n}
        job_id = self.cloud.queue_call(self.peer, "echo", "echo", data)
        self.queued.append(job_id)
        reply = self.cloud.finished_job(job_id)["reply"]
        if (reply["id"], reply["ok"]) != (job_id, True) or json.loads(reply["data"]["text"]) != data:
            raise AssertionError("job %d answered %s" % (n, reply))
        self.done.append((job_id, time.monotonic()))

    def finish(self):
        self.stopping.set()
        self.join(2 * PATIENCE)
        if self.is_alive():
            raise AssertionError("the job loop is stuck on job %s" % self.queued[-1])
        if self.error is not None:
            raise AssertionError("the job loop failed: %s" % self.error)

    def completed_between(self, start, end):
        return sum(1 for _, at in self.done if start <= at <= end)


class ConsoleLoadTest(CloudBaseTest):
    def connect(self):
        self.post("/api/plugin/install", {"id": "echo"})
        self.post("/api/plugin/enable", {"id": "echo", "enabled": True})
        self.post("/api/config", {"enabled": True, "name": "load-pc"})
        return self.wait_for_session()

    def test_console_under_load_while_jobs_run(self):
        if not WRK:
            self.fail("wrk not found on PATH: install the Debian package wrk (scripts/install-deps does)")
        jobs = JobLoop(self.cloud, self.connect())
        jobs.start()
        try:
            wait_for("the first job", lambda: jobs.done or jobs.error)
            pid = self.base.proc.pid
            threads_idle = threads_of(pid)
            warm = run_wrk(self.base, self.sandbox.root, WARM_SECONDS)
            self.assertEqual(warm.totals["bad"], 0, warm.out)
            before = rss_kib(pid)
            start = time.monotonic()
            load = run_wrk(self.base, self.sandbox.root, LOAD_SECONDS)
            end = time.monotonic()
            after = rss_kib(pid)
            threads_loaded = threads_of(pid)
        finally:
            jobs.finish()
        # Each connection's task ends with its connection: none may linger once wrk is gone.
        deadline = time.monotonic() + PATIENCE
        while threads_of(pid) > threads_idle and time.monotonic() < deadline:
            time.sleep(0.1)
        threads_left = threads_of(pid)
        during = jobs.completed_between(start, end)
        middle = (start + end) / 2
        print("\nconsole load: %d requests (%d status, %d page) in %ds at %.0f req/s over %d connections" %
              (load.totals["requests"], load.totals["statuses"], load.totals["pages"], LOAD_SECONDS, load.rate,
               CONNECTIONS))
        print("jobs: %d done in all, %d during the load (%d + %d by half)" %
              (len(jobs.done), during, jobs.completed_between(start, middle), jobs.completed_between(middle, end)))
        print("base RSS: %d KiB before, %d KiB after (%+.1f %%); threads: %d idle, %d as the load ended, %d after" %
              (before, after, 100.0 * (after - before) / before, threads_idle, threads_loaded, threads_left))
        print(load.out)

        # No failed request of any kind.
        self.assertNotIn("Non-2xx or 3xx responses", load.out)
        self.assertNotIn("Socket errors", load.out)
        for kind in ("connect", "read", "write", "status", "timeout"):
            self.assertEqual(load.totals[kind], 0, "%s errors\n%s" % (kind, load.out))
        self.assertEqual(load.totals["bad"], 0, load.out)
        self.assertEqual(load.totals["statuses"] + load.totals["pages"], load.totals["requests"], load.out)
        self.assertGreaterEqual(load.totals["requests"], MIN_REQUESTS, load.out)
        self.assertGreater(load.totals["statuses"], 0)
        self.assertGreater(load.totals["pages"], 0)

        # The agent kept working through both halves of the load, and nothing is left unacknowledged.
        self.assertGreater(jobs.completed_between(start, middle), 0, "no job completed in the first half")
        self.assertGreater(jobs.completed_between(middle, end), 0, "no job completed in the second half")
        self.assertEqual([j for j, _ in jobs.done], jobs.queued)
        journal = os.path.join(self.base.state, "journal")
        wait_for("the journal to empty", lambda: not os.listdir(journal))
        _, jobs_seen = self.cloud.op("GET", "/api/jobs")
        self.assertEqual({j["id"]: j["status"] for j in jobs_seen["jobs"]}, {j: "done" for j in jobs.queued})
        _, me = self.base.json("GET", "/api/status")
        self.assertEqual(me["state"], "connected", me)
        self.assertEqual(me["events"][-1]["id"], jobs.queued[-1])

        # Growth is the fault; memory handed back to the system is not.
        self.assertLessEqual(after, before * (1 + RSS_SLACK), "base RSS grew from %d KiB to %d KiB" % (before, after))
        self.assertLessEqual(threads_left, threads_idle, "threads of closed connections linger")
        self.assertIsNone(self.base.proc.poll())


if __name__ == "__main__":
    unittest.main()
