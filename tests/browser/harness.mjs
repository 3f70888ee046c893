// Helpers of the browser tests: the built programs as real child processes
// (vexaro-devcloud serving a signed test catalog, vexaro-base on a temporary
// state folder) and headless Chromium on a fresh profile.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as delay } from "node:timers/promises";
import { chromium } from "playwright-core";

// Upper bound for waits on a slow machine, never an expectation.
export const PATIENCE = 30000;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run the suite through CTest, or set it by hand)`);
  return value;
}

export function programs() {
  return {
    base: required("VEXARO_BASE"),
    devcloud: required("VEXARO_DEVCLOUD"),
    publish: required("VEXARO_PUBLISH"),
    testplugin: required("VEXARO_TESTPLUGIN"),
    devKey: required("VEXARO_DEV_KEY"),
    chromium: process.env.VEXARO_CHROMIUM || "/usr/bin/chromium",
    screenshots: process.env.VEXARO_SCREENSHOTS || "",
  };
}

// Polls check() until it returns something truthy (or stops throwing) and returns that.
export async function waitFor(what, check, patience = PATIENCE) {
  const deadline = Date.now() + patience;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
      last = undefined;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`gave up waiting for ${what}` + (last ? `: ${last.message}` : ""));
    }
    await delay(50);
  }
}

// Children still running when the runner ends are killed by their own pid.
const children = new Set();
process.on("exit", () => {
  for (const child of children) {
    try {
      process.kill(child.pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
});

class Child {
  constructor(file, args, env) {
    this.file = path.basename(file);
    this.output = "";
    this.proc = spawn(file, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    children.add(this.proc);
    const keep = (chunk) => {
      this.output = (this.output + chunk).slice(-20000);
    };
    this.proc.stdout.on("data", keep);
    this.proc.stderr.on("data", keep);
    this.exited = new Promise((resolve) => {
      this.proc.on("exit", (code, signal) => {
        children.delete(this.proc);
        this.code = code ?? signal;
        resolve();
      });
    });
  }

  alive() {
    if (this.code !== undefined) throw new Error(`${this.file} ended (${this.code}): ${this.output}`);
    return true;
  }

  async stop() {
    if (this.code !== undefined) return;
    this.proc.kill("SIGTERM");
    const hard = setTimeout(() => this.proc.kill("SIGKILL"), PATIENCE);
    await this.exited;
    clearTimeout(hard);
  }
}

function readJson(file) {
  try {
    return JSON.parse(fs.readFileSync(file, "utf8"));
  } catch {
    return null;
  }
}

// The folder that devcloud serves under /platform/: plugin packages built
// from the test plugin, their signed entries, and catalog.json.
export class CatalogFolder {
  constructor(work, tools) {
    this.tools = tools;
    this.work = path.join(work, "packages");
    this.dir = path.join(work, "catalog");
    fs.mkdirSync(this.work, { recursive: true });
    fs.mkdirSync(this.dir, { recursive: true });
    this.entries = new Map();
  }

  publish(...args) {
    return execFileSync(this.tools.publish, args, { encoding: "utf8" });
  }

  // Packs and signs one plugin; returns its catalog entry. catalog may
  // override the catalog's name and description.
  add(manifest, catalog = {}) {
    const full = {
      protocol: 1,
      executable: "plugin.exe",
      operations: ["echo", "sleep", "crash"],
      description: "",
      ...manifest,
    };
    const key = `${full.id}@${full.version}`;
    const manifestFile = path.join(this.work, `${key}.json`);
    fs.writeFileSync(manifestFile, JSON.stringify(full));
    const zip = path.join(this.dir, `${full.id}-${full.version}.zip`);
    // Every package is the test plugin's program itself.
    this.publish("pack", "--manifest", manifestFile, "--exe", this.tools.testplugin, "-o", zip);
    const args = ["sign", "--key", this.tools.devKey, "--package", zip, "--id", full.id];
    if (catalog.name !== undefined) args.push("--name", catalog.name);
    if (catalog.description !== undefined) args.push("--description", catalog.description);
    const entry = JSON.parse(this.publish(...args));
    this.entries.set(key, entry);
    return entry;
  }

  // Writes catalog.json with these entries, in this order.
  write(entries) {
    const files = entries.map((entry, i) => {
      const file = path.join(this.work, `entry-${i}.json`);
      fs.writeFileSync(file, JSON.stringify(entry));
      return file;
    });
    this.publish("catalog", "-o", path.join(this.dir, "catalog.json"), ...files);
  }

  // What the test plugin of that id logged in its private folder of the base
  // on state: one line per request it read.
  static pluginLogText(state, id) {
    try {
      return fs.readFileSync(path.join(state, "plugins", id, "data", "executions.log"), "utf8");
    } catch {
      return "";
    }
  }
}

// vexaro-devcloud serve: the control centre's agent queue and catalog over HTTPS.
export class DevCloud {
  static async start(dir, catalogDir, tools) {
    const cloud = new DevCloud();
    cloud.child = new Child(tools.devcloud, ["serve", "--dir", dir, "--catalog", catalogDir, "--long-poll", "1"],
      process.env);
    const info = await waitFor("devcloud.json", () => cloud.child.alive() && readJson(path.join(dir, "devcloud.json")));
    Object.assign(cloud, { url: info.url, catalog: info.catalog, operator: info.operator, ca: info.ca });
    return cloud;
  }

  async op(method, target, body) {
    const response = await fetch(this.operator + target, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const value = await response.json();
    if (!response.ok) throw new Error(`operator ${method} ${target}: ${response.status} ${JSON.stringify(value)}`);
    return value;
  }

  async agent(peer) {
    const { agents } = await this.op("GET", "/api/agents");
    return agents.find((a) => a.peer === peer);
  }

  // Queues a command for the agent under its current consent session.
  async queue(peer, command) {
    const { job } = await this.op("POST", "/api/jobs", { peer, command });
    return job;
  }

  async done(id) {
    return waitFor(`job ${id} to be done`, async () => {
      const { job } = await this.op("GET", `/api/jobs/${id}`);
      return job.status === "done" && job;
    });
  }

  stop() {
    return this.child.stop();
  }
}

// vexaro-base --headless on one state folder.
export class Base {
  static async start(state, env, cloud, tools) {
    const base = new Base();
    base.state = state;
    base.child = new Child(tools.base,
      ["--headless", "--state", state, "--cloud", cloud.url, "--catalog", cloud.catalog], env);
    const endpoint = await waitFor("the endpoint file", async () => {
      base.child.alive();
      const e = readJson(path.join(state, "base-endpoint.json"));
      if (!e) return null;
      // A file left by an earlier run names a token nobody accepts any more.
      const r = await fetch(e.url + "/api/meta", { headers: { "X-Vexaro-Token": e.token } }).catch(() => null);
      return r && r.status === 200 && e;
    });
    base.url = endpoint.url;
    base.token = endpoint.token;
    return base;
  }

  // One management API call; returns { status, value }.
  async call(method, target, body) {
    const response = await fetch(this.url + "/api/" + target, {
      method,
      headers: { "Content-Type": "application/json", "X-Vexaro-Token": this.token },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    return { status: response.status, value: text ? JSON.parse(text) : null };
  }

  async api(method, target, body) {
    const { status, value } = await this.call(method, target, body);
    if (status !== 200) throw new Error(`${method} /api/${target}: ${status} ${JSON.stringify(value)}`);
    return value;
  }

  status() {
    return this.api("GET", "status");
  }

  plugin(status, id) {
    return status.plugins.find((p) => p.manifest.id === id);
  }

  stop() {
    return this.child.stop();
  }
}

// A temporary home for the base: nothing it does reaches the real user's files.
export function sandboxEnv(root, ca) {
  const env = { ...process.env };
  for (const name of ["SSL_CERT_DIR", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
    "all_proxy", "no_proxy", "NO_PROXY"]) {
    delete env[name];
  }
  for (const [name, dir] of [["HOME", "home"], ["XDG_DATA_HOME", "data"], ["XDG_RUNTIME_DIR", "run"]]) {
    env[name] = path.join(root, dir);
    fs.mkdirSync(env[name], { recursive: true, mode: 0o700 });
  }
  env.SSL_CERT_FILE = ca;
  return env;
}

export async function launchBrowser(profile, tools) {
  return chromium.launchPersistentContext(profile, {
    executablePath: tools.chromium,
    headless: true,
    locale: "zh-CN",
    viewport: { width: 1180, height: 800 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
}

export function tempRoot() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "vexaro-browser-"));
}
