"use strict";

const state = { tab: "overview", status: null, catalog: null, busy: false, platform: "" };

const tabs = new Map([
  ["overview", "底座状态"],
  ["plugins", "插件管理"],
  ["events", "执行记录"],
]);

const stateLabels = new Map([
  ["off", "未开启云端控制"],
  ["connected", "云端已连接"],
  ["reconnecting", "正在重连"],
  ["execution_error", "执行异常"],
  ["storage_error", "存储异常"],
]);

// Colour of the connection badge; states not listed keep the neutral badge.
const stateTones = new Map([
  ["connected", "green"],
  ["reconnecting", "amber"],
  ["execution_error", "amber"],
  ["storage_error", "amber"],
]);

const permissionTexts = new Map([
  ["system.read", "读取系统信息"],
  ["process.execute", "运行程序并读写当前用户可访问的文件"],
  ["desktop.capture", "采集桌面画面"],
  ["desktop.input", "控制鼠标与键盘"],
]);

function metaContent(name) {
  const tag = document.querySelector(`meta[name="${name}"]`);
  return tag ? tag.content : "";
}

const role = metaContent("vexaro-role");
const token = metaContent("vexaro-token");

function $(id) {
  return document.getElementById(id);
}

function esc(value) {
  if (value === undefined || value === null) return "";
  return String(value)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

function fmt(time) {
  if (!time) return "—";
  return new Date(time).toLocaleString();
}

function note(text) {
  const line = $("notice");
  line.hidden = false;
  line.textContent = text;
}

function message(error) {
  return error && error.message ? error.message : String(error);
}

async function api(path, body) {
  const init = {
    method: body === undefined ? "GET" : "POST",
    headers: { "Content-Type": "application/json", "X-Vexaro-Token": token },
  };
  if (body !== undefined) init.body = JSON.stringify(body);
  const response = await fetch("/api/" + path, init);
  const value = await response.json();
  if (response.status < 200 || response.status > 299) {
    const reason = value && typeof value.error === "string" && value.error;
    throw new Error(reason || "请求失败 (" + response.status + ")");
  }
  return value;
}

async function action(operation) {
  if (state.busy) return;
  state.busy = true;
  try {
    await operation();
  } catch (error) {
    note(message(error));
  } finally {
    state.busy = false;
  }
}

function bind(id, operation) {
  const element = $(id);
  if (element) element.addEventListener("click", () => action(operation));
}

function title(heading, subtitle) {
  $("heading").textContent = heading;
  $("subtitle").textContent = subtitle;
}

function badge(text, tone) {
  return `<span class="badge${tone ? " " + esc(tone) : ""}">${esc(text)}</span>`;
}

function nav() {
  const list = $("nav");
  list.innerHTML = [...tabs]
    .map(([key, label]) => `<button type="button" data-tab="${esc(key)}"${key === state.tab ? ' class="active"' : ""}>${esc(label)}</button>`)
    .join("");
  for (const button of list.querySelectorAll("button")) {
    button.addEventListener("click", () => {
      state.tab = button.dataset.tab;
      render();
    });
  }
}

// What the kernel holds plugins to, as the status reports it: the status
// card's line and the consent dialog's.
const confinementTexts = new Map([
  ["full", ["插件隔离：完整", "系统内核会把插件限制在上述权限之内，底座自身的数据不对插件开放。"]],
  ["partial", ["插件隔离：部分（内核功能不全）", "系统内核只能部分限制插件，底座自身的数据仍不对插件开放。"]],
  ["none", ["插件隔离：无（内核不支持）", "系统内核无法限制插件：它将拥有当前用户的全部权限。"]],
]);

function confinementText(which) {
  const level = state.status && state.status.confinement && state.status.confinement.level;
  const texts = confinementTexts.get(level);
  return texts ? texts[which] : "";
}

function consent(manifest) {
  const dialog = $("confirm");
  const granted = (manifest.permissions || []).map((name) => permissionTexts.get(name) ?? name);
  $("confirmTitle").textContent = "启用 " + (manifest.name ?? "");
  $("confirmText").textContent = "该插件将获得：" + granted.join("、") + "。控制中心只有在你同时开启云端控制后才能调用。";
  $("confirmConfinement").textContent = confinementText(1);
  return new Promise((resolve) => {
    // Escape closes the dialog without touching returnValue, which then reads as no.
    dialog.returnValue = "";
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "yes"), { once: true });
    dialog.showModal();
  });
}

async function refresh(force = true) {
  state.status = await api("status");
  const word = state.status.state;
  const connection = $("connection");
  connection.textContent = stateLabels.get(word) ?? word ?? "";
  connection.className = "badge" + (stateTones.has(word) ? " " + stateTones.get(word) : "");
  if (state.status.error) note(state.status.error);
  if (force || state.tab === "events") render();
}

function render() {
  nav();
  renderBase();
}

function renderBase() {
  if (!state.status) return;
  if (state.tab === "plugins") renderPlugins();
  else if (state.tab === "events") renderEvents();
  else renderOverview();
}

function renderOverview() {
  const status = state.status;
  const config = status.config || {};
  const plugins = status.plugins || [];
  const enabled = plugins.filter((plugin) => plugin.enabled).length;
  title("插件底座", "独立运行，各项能力由本机授权的插件提供。");
  $("content").innerHTML = `
    <section class="panel form">
      <div class="titleline"><h2>${esc(config.name)}</h2>${state.platform ? badge(state.platform, "green") : ""}</div>
      <p class="mono wrap">${esc(status.peer)}</p>
      <div class="stats">
        <div><strong>${esc(plugins.length)}</strong><span>已安装插件</span></div>
        <div><strong>${esc(enabled)}</strong><span>已启用插件</span></div>
      </div>
      <p class="muted confinement">${esc(confinementText(0))}</p>
      <label for="deviceName">机器名称</label>
      <input id="deviceName" type="text" maxlength="128" autocomplete="off" spellcheck="false" value="${esc(config.name)}">
      <label class="switch"><input id="cloudOn" type="checkbox"${config.enabled === true ? " checked" : ""}><span>允许控制中心通过官网向本机发送命令</span></label>
      <p>此设置保存后持续有效。可随时关闭，停止插件及其运行中的任务。</p>
      <button id="saveConfig" type="button" class="primary">保存设置</button>
      ${status.operation ? `<p class="operation">正在执行：${esc(status.operation)}</p>` : ""}
      <div class="divider"></div>
      <p>关闭窗口后底座继续运行。再次双击可打开管理界面；“退出程序”会停止底座和所有插件。</p>
    </section>`;
  bind("saveConfig", async () => {
    await api("config", { enabled: $("cloudOn").checked, name: $("deviceName").value });
    note("已保存");
    await refresh(true);
  });
}

// Catalog order first, then installed plugins the catalog does not list.
function pluginEntries() {
  const plugins = state.status.plugins || [];
  const packages = (state.catalog && state.catalog.packages) || [];
  const ids = new Set();
  for (const pkg of packages) ids.add(pkg.id);
  for (const plugin of plugins) ids.add(plugin.manifest && plugin.manifest.id);
  return [...ids].map((id) => ({
    id,
    plugin: plugins.find((plugin) => plugin.manifest && plugin.manifest.id === id),
    pkg: packages.find((pkg) => pkg.id === id),
  }));
}

function pluginCard(entry, index) {
  const { id, plugin, pkg } = entry;
  const manifest = (plugin && plugin.manifest) || {};
  const packageVersion = (pkg && pkg.build && pkg.build.version) || "";
  const name = manifest.name || (pkg && pkg.name) || id;
  const description = manifest.description || (pkg && pkg.description) || "";
  const version = manifest.version || packageVersion;
  let mark = badge("未安装", "");
  if (plugin) mark = plugin.enabled ? badge("已启用", "green") : badge("已停用", "");
  const pills = (plugin && manifest.permissions) || [];
  let buttons = `<button type="button" class="primary" data-act="install" data-at="${index}">安装</button>`;
  if (plugin) {
    buttons = plugin.enabled
      ? `<button type="button" data-act="enable" data-at="${index}"${plugin.quarantined ? " disabled" : ""}>停用</button>`
      : `<button type="button" class="primary" data-act="enable" data-at="${index}"${plugin.quarantined ? " disabled" : ""}>启用</button>`;
    buttons += `<button type="button" class="danger" data-act="remove" data-at="${index}">卸载</button>`;
    // Plain text comparison on purpose: versions carry no numeric meaning here.
    if (pkg && (packageVersion > (manifest.version || "") || plugin.quarantined)) {
      buttons += `<button type="button" data-act="install" data-at="${index}"${plugin.enabled ? " disabled" : ""}>${plugin.quarantined ? "重新安装" : "更新"}</button>`;
    }
  }
  return `
    <article class="card">
      <div class="titleline"><h3>${esc(name)}</h3>${mark}</div>
      <p>${esc(description)}</p>
      ${pills.length ? `<div class="pills">${pills.map((permission) => `<span class="pill">${esc(permission)}</span>`).join("")}</div>` : ""}
      <p class="muted">${esc(version)}</p>
      ${plugin && plugin.error ? `<p class="danger">${esc(plugin.error)}</p>` : ""}
      <div class="actions">${buttons}</div>
    </article>`;
}

function renderPlugins() {
  title("插件管理", "安装、授权与启停都在本机完成。插件异常会停止该插件。");
  const entries = pluginEntries();
  const cards = entries.length
    ? entries.map(pluginCard).join("")
    : `<div class="panel empty">正在读取插件目录；也可以稍后点击刷新。</div>`;
  const content = $("content");
  content.innerHTML = `
    <div class="sectionActions"><button id="loadCatalog" type="button">刷新插件目录</button></div>
    <div class="grid">${cards}</div>`;
  bind("loadCatalog", async () => {
    state.catalog = await api("catalog");
    render();
  });
  for (const button of content.querySelectorAll("button[data-act]")) {
    const entry = entries[Number(button.dataset.at)];
    const operation = pluginOperations[button.dataset.act];
    button.addEventListener("click", () => action(() => operation(entry, button)));
  }
}

const pluginOperations = {
  async install(entry, button) {
    // Stays disabled after a failure until the next render.
    button.disabled = true;
    await api("plugin/install", { id: entry.id });
    note("安装完成。启用前请确认插件权限。");
    await refresh(true);
  },
  async enable(entry) {
    const plugin = entry.plugin;
    if (!plugin.enabled && !(await consent(plugin.manifest || {}))) return;
    await api("plugin/enable", { id: entry.id, enabled: !plugin.enabled });
    await refresh(true);
  },
  async remove(entry) {
    await api("plugin/remove", { id: entry.id });
    await refresh(true);
  },
};

function renderEvents() {
  title("执行记录", "仅记录命令名称和结果；参数、键盘输入和输出不显示在这里。");
  const events = (state.status.events || []).slice().reverse();
  const rows = events
    .map((event) => {
      const result = event.ok === true ? badge("完成", "green") : badge(event.code || "失败", "amber");
      return `<tr><td>${esc(fmt(event.at))}</td><td class="mono">${esc(event.op)}</td><td>${result}</td></tr>`;
    })
    .join("");
  $("content").innerHTML = `
    <section class="panel">
      <table class="table">
        <thead><tr><th>时间</th><th>操作</th><th>结果</th></tr></thead>
        <tbody>${rows}</tbody>
      </table>
      ${events.length ? "" : `<p class="empty">暂无执行记录</p>`}
    </section>`;
}

async function start() {
  try {
    const meta = await api("meta");
    $("version").textContent = meta.version ?? "";
    // The system the base runs on, for the overview's badge.
    state.platform = typeof meta.platform === "string" ? meta.platform : "";
    await refresh(true);
  } catch (error) {
    note(message(error));
    return;
  }
  try {
    state.catalog = await api("catalog");
    if (state.tab === "plugins") render();
  } catch (error) {
    note("插件目录暂时不可用：" + message(error));
  }
}

$("roleName").textContent = "插件底座";
bind("installApp", async () => {
  await api("local/install", {});
  note("已安装，并创建桌面快捷方式。底座会在当前用户登录后自动运行。");
});
bind("quitApp", async () => {
  await api("local/quit", {});
});
bind("refresh", () => refresh(true));
$("confirmYes").addEventListener("click", () => $("confirm").close("yes"));
$("confirmNo").addEventListener("click", () => $("confirm").close("no"));
nav();
start();
setInterval(() => {
  if (state.busy) return;
  refresh(false).catch((error) => note(message(error)));
}, 6000);
