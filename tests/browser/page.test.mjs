// The management page in headless Chromium against the real vexaro-base,
// with vexaro-devcloud as control centre and catalog server. The tests run
// in order and share one base: each one starts from the state the previous
// ones left (plugins installed, events recorded, cloud control on).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as delay } from "node:timers/promises";
import {
  Base, CatalogFolder, DevCloud, PATIENCE, launchBrowser, programs, sandboxEnv, tempRoot, waitFor,
} from "./harness.mjs";

const CONSENT_TAIL = "。控制中心只有在你同时开启云端控制后才能调用。";
// The status card's line and the consent dialog's, by the confinement level the status reports.
const CONFINEMENT = {
  full: ["插件隔离：完整", "系统内核会把插件限制在上述权限之内，底座自身的数据不对插件开放。"],
  partial: ["插件隔离：部分（内核功能不全）", "系统内核只能部分限制插件，底座自身的数据仍不对插件开放。"],
  none: ["插件隔离：无（内核不支持）", "系统内核无法限制插件：它将拥有当前用户的全部权限。"],
};
const INSTALLED = "安装完成。启用前请确认插件权限。";
// The test plugin's "crash" answers with its text as error: the command's data as JSON text.
const CRASH_DATA = "插件崩溃了";
const CRASH_TEXT = JSON.stringify(CRASH_DATA);

// Catalog texts and manifest texts that would run script if they reached markup unescaped.
const HOSTILE_CATALOG_NAME = `<img src=x onerror="window.__pwned=1">"'&amp;`;
const HOSTILE_CATALOG_DESCRIPTION = `<img src=x onerror=window.__pwned=2> "双引号" '单引号' & <b>粗体</b>`;
const HOSTILE_NAME = `<svg onload="window.__pwned=3">插件 "甲" 'b'`;
const HOSTILE_DESCRIPTION = `</p><img src=x onerror=window.__pwned=4><p>`;

let tools, root, catalog, cloud, base, env, browser, shots;
const entries = {};

// Retries fn until it stops throwing; the last failure is reported.
async function eventually(fn, patience = PATIENCE) {
  const deadline = Date.now() + patience;
  for (;;) {
    try {
      return await fn();
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
    await delay(50);
  }
}

// One page on the base's token link. Requests, script errors and CSP
// violations are recorded; the page is checked free of the latter at the end.
async function withPage(options, body) {
  // The page's 6-second timer is frozen unless a test asks for the real one.
  const { width = 1180, height = 800, clock = true } = options;
  const page = await browser.newPage();
  await page.setViewportSize({ width, height });
  const problems = [];
  const requests = [];
  page.on("pageerror", (e) => problems.push("script error: " + e.message));
  page.on("console", (m) => {
    if (m.text().startsWith("CSP ")) problems.push(m.text());
  });
  page.on("request", (r) => {
    requests.push({ method: r.method(), path: new URL(r.url()).pathname, body: r.postData() });
  });
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => console.error(`CSP ${e.violatedDirective} ${e.blockedURI}`));
  });
  if (clock) await page.clock.install();
  let fences = 0;
  const p = {
    page,
    requests,
    // API requests the page sent from mark on. A request to a path of its own
    // is sent last and awaited, so everything the page sent before it has been seen.
    async apiSince(mark) {
      const fence = `/fence-${++fences}`;
      await page.evaluate((f) => fetch(f).catch(() => {}), fence);
      await waitFor(fence, () => requests.some((r) => r.path === fence));
      return requests.slice(mark).filter((r) => r.path.startsWith("/api/"))
        .map((r) => `${r.method} ${r.path}${r.body ? " " + r.body : ""}`);
    },
    text: (selector) => page.locator(selector).textContent(),
    tab: (key) => page.click(`nav button[data-tab="${key}"]`),
    card: (i) => page.locator("#content .grid .card").nth(i),
    async cards() {
      return page.$$eval("#content .grid .card", (cards) => cards.map((c) => ({
        title: c.querySelector("h3").textContent,
        badge: c.querySelector(".titleline .badge").textContent + (c.querySelector(".titleline .badge.green") ? " (green)" : ""),
        description: c.querySelector("p").textContent,
        pills: [...c.querySelectorAll(".pill")].map((e) => e.textContent),
        version: c.querySelector("p.muted").textContent,
        error: c.querySelector("p.danger")?.textContent ?? null,
        // "!" marks a disabled button.
        buttons: [...c.querySelectorAll(".actions button")].map((b) => (b.disabled ? "!" : "") + b.textContent),
      })));
    },
    async rows() {
      return page.$$eval("#content table.table tbody tr", (rows) => rows.map((r) => {
        const badge = r.querySelector("td:nth-child(3) .badge");
        return [r.cells[0].textContent, r.cells[1].textContent,
          badge.textContent + (badge.classList.contains("green") ? " (green)" : "") + (badge.classList.contains("amber") ? " (amber)" : "")];
      }));
    },
    async notice() {
      const n = page.locator("#notice");
      return (await n.isHidden()) ? null : n.textContent();
    },
    async waitNotice(expected) {
      await eventually(async () => assert.equal(await p.notice(), expected));
    },
    async localTime(at) {
      return page.evaluate((t) => new Date(t).toLocaleString(), at);
    },
    // Clicks "刷新" until the connection badge shows the label.
    async waitBadge(label) {
      await eventually(async () => {
        if ((await p.text("#connection")) !== label) {
          await page.click("#refresh");
          await delay(100);
        }
        assert.equal(await p.text("#connection"), label);
      });
    },
    async shot(name) {
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
    },
  };
  try {
    await page.goto(`${base.url}/?token=${base.token}`);
    await page.locator("#deviceName").waitFor();
    // start() asks for the catalog after the first status; wait until it is in or refused.
    await eventually(async () => assert.ok(await page.evaluate(() =>
      state.catalog !== null || document.getElementById("notice").textContent.startsWith("插件目录暂时不可用："))));
    await body(p);
    assert.deepEqual(problems, []);
  } finally {
    await page.close();
  }
}

// Waits until the control centre has a report under the agent's current consent session.
async function waitForSession() {
  const status = await base.status();
  await waitFor("the agent's report under its current consent session", async () => {
    const agent = await cloud.agent(status.peer);
    return agent && agent.session === status.config.session;
  });
  return status;
}

// Waits until the agent loop is connected without error again after a
// consent change, so that no stale error reaches the notice line.
async function settled() {
  await waitFor("the agent to be connected again", async () => {
    const status = await base.status();
    return status.state === "connected" && !status.error;
  });
}

describe("management page", { concurrency: false }, () => {
  before(async () => {
    tools = programs();
    root = tempRoot();
    shots = tools.screenshots || path.join(root, "screenshots");
    catalog = new CatalogFolder(root, tools);
    const sysinfo = { name: "系统信息", description: "读取本机信息", permissions: ["system.read", "desktop.input"] };
    entries.sysinfo = catalog.add({ id: "sysinfo", version: "1.9.0", ...sysinfo },
      { name: "系统信息（目录）", description: "目录里的说明" });
    entries.sysinfo191 = catalog.add({ id: "sysinfo", version: "1.9.1", ...sysinfo });
    entries.sysinfo1100 = catalog.add({ id: "sysinfo", version: "1.10.0", ...sysinfo });
    entries.hostile = catalog.add(
      { id: "hostile", version: "1.0.0", name: HOSTILE_NAME, description: HOSTILE_DESCRIPTION, permissions: ["process.execute"] },
      { name: HOSTILE_CATALOG_NAME, description: HOSTILE_CATALOG_DESCRIPTION });
    entries.beta = catalog.add({ id: "beta-tool", version: "1.0.0", name: "Beta 工具", description: "截屏", permissions: ["desktop.capture"] });
    entries.alpha = catalog.add({ id: "alpha-tool", version: "1.0.0", name: "Alpha 工具", description: "运行程序", permissions: ["process.execute", "system.read"] });
    entries.zeta = catalog.add({ id: "zeta-tool", version: "1.0.0", name: "Zeta 工具", description: "Zeta 说明", permissions: ["system.read"] });
    // Catalog order on purpose not sorted by id: beta-tool before alpha-tool.
    entries.first = [entries.sysinfo, entries.hostile, entries.beta, entries.alpha];
    catalog.write(entries.first);

    cloud = await DevCloud.start(path.join(root, "devcloud"), catalog.dir, tools);
    env = sandboxEnv(root, cloud.ca);
    base = await Base.start(path.join(root, "state"), env, cloud, tools);
    browser = await launchBrowser(path.join(root, "profile"), tools);
  });

  after(async () => {
    await browser?.close();
    await base?.stop();
    await cloud?.stop();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  test("overview shows the base and saves the machine name and the cloud switch", async () => {
    const status = await base.status();
    const meta = await base.api("GET", "meta");
    await withPage({}, async (p) => {
      const { page } = p;
      assert.equal(await page.locator("html").getAttribute("lang"), "zh-CN");
      assert.equal(await p.text("#roleName"), "插件底座");
      assert.equal(await p.text("#version"), meta.version);
      assert.deepEqual(await page.$$eval("nav button", (b) => b.map((e) => [e.dataset.tab, e.textContent, e.className])),
        [["overview", "底座状态", "active"], ["plugins", "插件管理", ""], ["events", "执行记录", ""]]);
      assert.equal(await p.text("#heading"), "插件底座");
      assert.equal(await p.text("#subtitle"), "独立运行，各项能力由本机授权的插件提供。");
      assert.equal(await p.text("#connection"), "未开启云端控制");
      assert.equal(await p.text("#content .titleline h2"), status.config.name);
      // The badge names the system the base runs on, as "/api/meta" reports it.
      assert.equal(meta.platform, "Linux");
      assert.equal(await p.text("#content .titleline .badge.green"), "Linux");
      assert.equal(await p.text("#content p.mono.wrap"), status.peer);
      assert.deepEqual(await page.$$eval(".stats > div", (d) => d.map((e) => e.textContent)), ["0已安装插件", "0已启用插件"]);
      assert.ok(CONFINEMENT[status.confinement.level], JSON.stringify(status.confinement));
      assert.equal(await p.text("#content p.confinement"), CONFINEMENT[status.confinement.level][0]);
      assert.equal(await page.inputValue("#deviceName"), status.config.name);
      assert.equal(await page.getAttribute("#deviceName", "maxlength"), "128");
      assert.equal(await page.isChecked("#cloudOn"), false);
      assert.equal(await p.text("label.switch"), "允许控制中心通过官网向本机发送命令");
      assert.equal(await page.locator("text=正在执行：").count(), 0);
      assert.equal(await p.notice(), null);

      // A name of blanks is refused by the base; its message reaches the notice line.
      await page.fill("#deviceName", "   ");
      await page.click("#saveConfig");
      await p.waitNotice("name must contain 1–128 bytes");
      assert.deepEqual((await base.status()).config, status.config);

      await page.fill("#deviceName", "浏览器测试机 07");
      await page.check("#cloudOn");
      await page.click("#saveConfig");
      await p.waitNotice("已保存");
      await eventually(async () => assert.equal(await p.text("#content .titleline h2"), "浏览器测试机 07"));
      const saved = await base.status();
      assert.equal(saved.config.name, "浏览器测试机 07");
      assert.equal(saved.config.enabled, true);
      assert.ok(["connecting", "云端已连接"].includes(await p.text("#connection")));
      await waitFor("the control centre to see the new name", async () =>
        (await cloud.agent(status.peer))?.name === "浏览器测试机 07");
      await p.waitBadge("云端已连接");

      // Switching off again.
      await page.uncheck("#cloudOn");
      await page.click("#saveConfig");
      await p.waitBadge("未开启云端控制");
      assert.equal(await page.isChecked("#cloudOn"), false);
      assert.equal((await base.status()).config.enabled, false);

      // No command ran yet.
      await p.tab("events");
      assert.equal(await p.text("#heading"), "执行记录");
      assert.equal(await p.text("#subtitle"), "仅记录命令名称和结果；参数、键盘输入和输出不显示在这里。");
      assert.deepEqual(await page.$$eval("table.table thead th", (h) => h.map((e) => e.textContent)), ["时间", "操作", "结果"]);
      assert.deepEqual(await p.rows(), []);
      assert.equal(await p.text("#content p.empty"), "暂无执行记录");
    });
  });

  test("a half-typed machine name survives the timed refresh; a tab switch or a save replaces it", async () => {
    await withPage({ clock: false }, async (p) => {
      const { page } = p;
      const name = await page.inputValue("#deviceName");
      await page.fill("#deviceName", "半截名字");
      // Cloud control switched on behind the page's back: the 6-second refresh
      // updates the badge but leaves the form as it is.
      await base.api("POST", "config", { enabled: true, name });
      await eventually(async () => assert.notEqual(await p.text("#connection"), "未开启云端控制"), 15000);
      assert.equal(await page.inputValue("#deviceName"), "半截名字");
      assert.equal(await page.isChecked("#cloudOn"), false);

      await p.tab("plugins");
      await p.tab("overview");
      assert.equal(await page.inputValue("#deviceName"), name);
      assert.equal(await page.isChecked("#cloudOn"), true);

      // A new name with cloud control on restarts the running session, whose
      // end may put its own text in the notice line; the form shows the save.
      await page.fill("#deviceName", "  浏览器测试机 08  ");
      await page.click("#saveConfig");
      await eventually(async () => assert.equal(await page.inputValue("#deviceName"), "浏览器测试机 08"));
      assert.equal(await page.isChecked("#cloudOn"), true);
      await p.waitBadge("云端已连接");
    });
  });

  test("plugins tab installs, asks consent, enables, disables and removes", async () => {
    await withPage({}, async (p) => {
      const { page } = p;
      await p.tab("plugins");
      assert.equal(await p.text("#heading"), "插件管理");
      assert.equal(await p.text("#subtitle"), "安装、授权与启停都在本机完成。插件异常会停止该插件。");
      assert.equal(await p.text(".sectionActions #loadCatalog"), "刷新插件目录");
      const fresh = (title, description, version) => ({
        title, badge: "未安装", description, pills: [], version, error: null, buttons: ["安装"],
      });
      assert.deepEqual(await p.cards(), [
        fresh("系统信息（目录）", "目录里的说明", "1.9.0"),
        fresh(HOSTILE_CATALOG_NAME, HOSTILE_CATALOG_DESCRIPTION, "1.0.0"),
        fresh("Beta 工具", "截屏", "1.0.0"),
        fresh("Alpha 工具", "运行程序", "1.0.0"),
      ]);

      const sysinfo = p.card(0);
      const disabled = {
        title: "系统信息", badge: "已停用", description: "读取本机信息", pills: ["system.read", "desktop.input"],
        version: "1.9.0", error: null, buttons: ["启用", "卸载"],
      };
      const enabled = { ...disabled, badge: "已启用 (green)", buttons: ["停用", "卸载"] };
      let mark = p.requests.length;
      await sysinfo.getByRole("button", { name: "安装" }).click();
      await p.waitNotice(INSTALLED);
      await eventually(async () => assert.deepEqual((await p.cards())[0], disabled));
      assert.deepEqual((await p.apiSince(mark)).slice(0, 1), ['POST /api/plugin/install {"id":"sysinfo"}']);

      // Declining by either way sends nothing.
      for (const decline of [() => page.click("#confirmNo"), () => page.keyboard.press("Escape")]) {
        mark = p.requests.length;
        await sysinfo.getByRole("button", { name: "启用" }).click();
        await page.locator("#confirm").waitFor({ state: "visible" });
        assert.equal(await p.text("#confirmTitle"), "启用 系统信息");
        assert.equal(await p.text("#confirmText"), "该插件将获得：读取系统信息、控制鼠标与键盘" + CONSENT_TAIL);
        const level = (await base.status()).confinement.level;
        assert.equal(await p.text("#confirmConfinement"), CONFINEMENT[level][1]);
        assert.equal(await p.text("#confirmNo"), "取消");
        assert.equal(await p.text("#confirmYes"), "启用");
        await decline();
        await page.locator("#confirm").waitFor({ state: "hidden" });
        assert.deepEqual(await p.apiSince(mark), []);
        assert.deepEqual((await p.cards())[0], disabled);
      }
      assert.equal(base.plugin(await base.status(), "sysinfo").enabled, false);

      mark = p.requests.length;
      await sysinfo.getByRole("button", { name: "启用" }).click();
      await page.click("#confirmYes");
      await eventually(async () => assert.deepEqual((await p.cards())[0], enabled));
      assert.deepEqual((await p.apiSince(mark)).slice(0, 1), ['POST /api/plugin/enable {"id":"sysinfo","enabled":true}']);

      // An enabled plugin cannot be removed: the base's message is shown, nothing changes.
      await sysinfo.getByRole("button", { name: "卸载" }).click();
      await p.waitNotice("disable the plugin before removing");
      assert.deepEqual((await p.cards())[0], enabled);
      assert.equal(base.plugin(await base.status(), "sysinfo").enabled, true);

      mark = p.requests.length;
      await sysinfo.getByRole("button", { name: "停用" }).click();
      await eventually(async () => assert.deepEqual((await p.cards())[0], disabled));
      assert.equal(await page.locator("#confirm").isVisible(), false);
      assert.deepEqual((await p.apiSince(mark)).slice(0, 1), ['POST /api/plugin/enable {"id":"sysinfo","enabled":false}']);

      await sysinfo.getByRole("button", { name: "卸载" }).click();
      await eventually(async () => assert.deepEqual((await p.cards())[0], fresh("系统信息（目录）", "目录里的说明", "1.9.0")));
      assert.equal(base.plugin(await base.status(), "sysinfo"), undefined);

      // Installed and enabled again for the plugin calls that follow.
      await sysinfo.getByRole("button", { name: "安装" }).click();
      await eventually(async () => assert.deepEqual((await p.cards())[0], disabled));
      await sysinfo.getByRole("button", { name: "启用" }).click();
      await page.click("#confirmYes");
      await eventually(async () => assert.deepEqual((await p.cards())[0], enabled));

      await p.tab("overview");
      assert.deepEqual(await page.$$eval(".stats > div", (d) => d.map((e) => e.textContent)), ["1已安装插件", "1已启用插件"]);
    });
  });

  test("a running plugin call shows on the overview; results are listed newest first", async () => {
    const status = await waitForSession();
    await withPage({ clock: true }, async (p) => {
      const { page } = p;
      const slow = await cloud.queue(status.peer, { op: "plugin.call", plugin: { id: "sysinfo", op: "sleep", data: 4000 } });
      await waitFor("the plugin to start sleeping", () => CatalogFolder.pluginLogText(base.state, "sysinfo").includes(` sleep ${slow.id}`));
      // The status asked for now is answered when the call ends, with the call's operation.
      await page.click("#refresh");
      await eventually(async () => assert.equal(await p.text("#content p.operation"), "正在执行：plugin.call"));
      assert.equal((await cloud.done(slow.id)).reply.ok, true);
      await eventually(async () => {
        await page.click("#refresh");
        await delay(100);
        assert.equal(await page.locator("text=正在执行：").count(), 0);
      });

      const list = await cloud.queue(status.peer, { op: "plugin.list" });
      await cloud.done(list.id);
      const crash = await cloud.queue(status.peer, { op: "plugin.call", plugin: { id: "sysinfo", op: "crash", data: CRASH_DATA } });
      assert.equal((await cloud.done(crash.id)).reply.code, "plugin_crashed");

      await p.tab("plugins");
      await eventually(async () => {
        await page.click("#refresh");
        assert.equal((await p.cards())[0].error, CRASH_TEXT);
      });

      await p.tab("events");
      const events = (await base.status()).events;
      assert.deepEqual(events.map((e) => e.op), ["plugin.call", "plugin.list", "plugin.call"]);
      const [first, second, third] = events;
      assert.deepEqual(await p.rows(), [
        [await p.localTime(third.at), "plugin.call", "plugin_crashed (amber)"],
        [await p.localTime(second.at), "plugin.list", "完成 (green)"],
        [await p.localTime(first.at), "plugin.call", "完成 (green)"],
      ]);
      assert.equal(await page.locator("#content p.empty").count(), 0);

      // On this tab the timed refresh renders: a new result appears without a click.
      const echo = await cloud.queue(status.peer, { op: "plugin.call", plugin: { id: "sysinfo", op: "echo" } });
      await cloud.done(echo.id);
      await page.clock.runFor(6000);
      await eventually(async () => assert.equal((await p.rows()).length, 4));
      const latest = (await base.status()).events.at(-1);
      assert.deepEqual((await p.rows())[0], [await p.localTime(latest.at), "plugin.call", "完成 (green)"]);
    });
  });

  test("an event without time or code shows a dash and 失败", async () => {
    // The agent always stamps its events and the test plugin always sends a
    // code with a failure, so the status is passed through with such an
    // event put in front as the oldest entry.
    await withPage({}, async (p) => {
      const { page } = p;
      await page.route("**/api/status", async (route) => {
        const response = await route.fetch();
        const value = await response.json();
        value.events.unshift({ at: 0, op: "plugin.list", ok: false });
        await route.fulfill({ response, json: value });
      });
      await page.click("#refresh");
      await p.tab("events");
      await eventually(async () => assert.deepEqual((await p.rows()).at(-1), ["—", "plugin.list", "失败 (amber)"]));
    });
  });

  test("while an install runs, other buttons and the timed refresh do nothing; tabs still work", async () => {
    await withPage({ clock: true }, async (p) => {
      const { page } = p;
      let release;
      const held = new Promise((resolve) => {
        release = resolve;
      });
      await page.route("**/api/plugin/install", async (route) => {
        await held;
        await route.continue();
      });
      await p.tab("plugins");
      const mark = p.requests.length;
      const beta = p.card(2);
      const install = beta.getByRole("button", { name: "安装" });
      await install.click();
      assert.equal(await install.isDisabled(), true);

      await p.card(3).getByRole("button", { name: "安装" }).click();
      await p.card(0).getByRole("button", { name: "停用" }).click();
      await page.click("#loadCatalog");
      await page.click("#refresh");
      await page.clock.runFor(13000);
      // Tabs are not guarded; the re-rendered install button is, like every other.
      await p.tab("overview");
      assert.equal(await p.text("#heading"), "插件底座");
      await page.click("#saveConfig");
      await p.tab("plugins");
      assert.equal(await p.text("#heading"), "插件管理");
      await p.card(2).getByRole("button", { name: "安装" }).click();
      assert.deepEqual(await p.apiSince(mark), ['POST /api/plugin/install {"id":"beta-tool"}']);

      release();
      await p.waitNotice(INSTALLED);
      await eventually(async () => assert.equal((await p.cards())[2].badge, "已停用"));
      const status = await base.status();
      assert.deepEqual(status.plugins.map((x) => [x.manifest.id, x.enabled]), [["beta-tool", false], ["sysinfo", true]]);

      // Free again: the timer refreshes.
      const idle = p.requests.length;
      await page.clock.runFor(6000);
      await eventually(async () => assert.ok((await p.apiSince(idle)).includes("GET /api/status")));
    });
  });

  test("hostile catalog and manifest texts are shown as text and run nothing", async () => {
    await withPage({}, async (p) => {
      const { page } = p;
      await p.tab("plugins");
      const card = p.card(1);
      assert.equal(await card.locator("h3").textContent(), HOSTILE_CATALOG_NAME);
      assert.equal(await card.locator("p").first().textContent(), HOSTILE_CATALOG_DESCRIPTION);

      await card.getByRole("button", { name: "安装" }).click();
      await p.waitNotice(INSTALLED);
      await eventually(async () => assert.equal(await card.locator("h3").textContent(), HOSTILE_NAME));
      assert.equal(await card.locator("p").first().textContent(), HOSTILE_DESCRIPTION);
      assert.deepEqual(await card.locator(".pill").allTextContents(), ["process.execute"]);

      await card.getByRole("button", { name: "启用" }).click();
      await page.locator("#confirm").waitFor({ state: "visible" });
      assert.equal(await p.text("#confirmTitle"), "启用 " + HOSTILE_NAME);
      assert.equal(await p.text("#confirmText"), "该插件将获得：运行程序并读写当前用户可访问的文件" + CONSENT_TAIL);
      await page.click("#confirmNo");

      assert.equal(await page.locator("#content img, #content svg, #content b, #confirm img, #confirm svg").count(), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(p.requests.filter((r) => r.path === "/x"), []);
    });
  });

  test("catalog order, installed plugins the catalog lacks, and the text order of versions", async () => {
    await base.api("POST", "plugin/install", { id: "alpha-tool" });
    catalog.write([entries.zeta, entries.sysinfo1100]);
    await withPage({}, async (p) => {
      const { page } = p;
      await p.tab("plugins");
      const installed = (title, description, pills) => ({
        title, badge: "已停用", description, pills, version: "1.0.0", error: null, buttons: ["启用", "卸载"],
      });
      const sysinfo = {
        title: "系统信息", badge: "已启用 (green)", description: "读取本机信息", pills: ["system.read", "desktop.input"],
        version: "1.9.0", error: CRASH_TEXT, buttons: ["停用", "卸载"],
      };
      // 1.10.0 sorts before 1.9.0 as text: no update.
      assert.deepEqual(await p.cards(), [
        { title: "Zeta 工具", badge: "未安装", description: "Zeta 说明", pills: [], version: "1.0.0", error: null, buttons: ["安装"] },
        sysinfo,
        installed("Alpha 工具", "运行程序", ["process.execute", "system.read"]),
        installed("Beta 工具", "截屏", ["desktop.capture"]),
        installed(HOSTILE_NAME, HOSTILE_DESCRIPTION, ["process.execute"]),
      ]);

      catalog.write([entries.zeta, entries.sysinfo191]);
      await page.click("#loadCatalog");
      await eventually(async () => assert.deepEqual((await p.cards())[1].buttons, ["停用", "卸载", "!更新"]));
      await p.card(1).getByRole("button", { name: "停用" }).click();
      await eventually(async () => assert.deepEqual((await p.cards())[1].buttons, ["启用", "卸载", "更新"]));
      await settled();
      await p.card(1).getByRole("button", { name: "更新" }).click();
      await p.waitNotice(INSTALLED);
      await eventually(async () => assert.deepEqual((await p.cards())[1],
        { ...sysinfo, badge: "已停用", version: "1.9.1", error: null, buttons: ["启用", "卸载"] }));
      assert.equal(base.plugin(await base.status(), "sysinfo").manifest.version, "1.9.1");
    });
    catalog.write(entries.first);
  });

  test("screenshots of every tab, wide and narrow", async () => {
    for (const [width, sidebar] of [[1180, 224], [900, 178]]) {
      await withPage({ width }, async (p) => {
        const { page } = p;
        assert.equal(await page.$eval("aside", (a) => a.getBoundingClientRect().width), sidebar);
        await p.shot(`overview-${width}`);
        await p.tab("plugins");
        await page.locator("#content .card").first().waitFor();
        await p.shot(`plugins-${width}`);
        await p.tab("events");
        await page.locator("#content table.table").waitFor();
        await p.shot(`events-${width}`);
      });
    }
  });

  test("a catalog that cannot be loaded is reported and leaves the installed plugins", async () => {
    // One entry whose signed build record was altered refuses the whole catalog.
    const altered = structuredClone(entries.beta);
    altered.build.sha256 = altered.build.sha256.replace(/^./, (c) => (c === "0" ? "1" : "0"));
    catalog.write([entries.sysinfo, altered, entries.alpha]);
    const { status, value } = await base.call("GET", "catalog");
    assert.equal(status, 502);
    assert.match(value.error, /signature/);
    try {
      await withPage({}, async (p) => {
        const { page } = p;
        assert.equal(await p.notice(), "插件目录暂时不可用：" + value.error);
        await p.tab("plugins");
        assert.deepEqual((await p.cards()).map((c) => [c.title, c.badge]), [
          ["Alpha 工具", "已停用"], ["Beta 工具", "已停用"], [HOSTILE_NAME, "已停用"], ["系统信息", "已停用"],
        ]);
        await page.click("#loadCatalog");
        await p.waitNotice(value.error);
      });
    } finally {
      catalog.write(entries.first);
    }
  });

  test("a damaged package is quarantined after a restart and can be installed again", async () => {
    const zip = path.join(base.state, "plugins", "beta-tool", "package.zip");
    fs.appendFileSync(zip, "x");
    await base.stop();
    base = await Base.start(base.state, env, cloud, tools);
    await withPage({}, async (p) => {
      const { page } = p;
      assert.deepEqual(await page.$$eval(".stats strong", (s) => s.map((e) => e.textContent)), ["4", "0"]);
      await p.tab("plugins");
      assert.deepEqual((await p.cards())[2], {
        title: "异常插件 beta-tool", badge: "已停用", description: "安装数据损坏，请重新安装", pills: [], version: "1.0.0",
        error: "plugin package digest/size mismatch", buttons: ["!启用", "卸载", "重新安装"],
      });
      await p.shot("plugins-quarantined-1180");
      await p.card(2).getByRole("button", { name: "重新安装" }).click();
      await p.waitNotice(INSTALLED);
      await eventually(async () => assert.deepEqual((await p.cards())[2], {
        title: "Beta 工具", badge: "已停用", description: "截屏", pills: ["desktop.capture"], version: "1.0.0",
        error: null, buttons: ["启用", "卸载"],
      }));
    });
  });
});
