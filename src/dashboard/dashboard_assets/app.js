// trevik dashboard: plain DOM over the JSON API. Every text that comes from a
// repository or the server reaches the page through textContent only.
"use strict";

const view = document.getElementById("view");
const overviewBox = document.getElementById("overview");
const toastBox = document.getElementById("toast");
let timers = [];

// ---------------------------------------------------------------- helpers

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") node.className = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (key === "checked" || key === "disabled" || key === "value") node[key] = value;
    else node.setAttribute(key, value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

async function api(method, path, body) {
  const options = { method, headers: {} };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  const response = await fetch(path, options);
  let data = null;
  try {
    data = await response.json();
  } catch (e) {
    data = { error: "answer is not JSON (" + response.status + ")" };
  }
  return { status: response.status, data };
}

function toast(text, bad) {
  toastBox.textContent = text;
  toastBox.className = bad ? "toast bad" : "toast";
  toastBox.hidden = false;
  setTimeout(() => { toastBox.hidden = true; }, 5000);
}

function every(ms, fn) {
  const id = setInterval(fn, ms);
  timers.push(id);
  return id;
}

function clearTimers() {
  for (const id of timers) clearInterval(id);
  timers = [];
}

function bytes(n) {
  if (typeof n !== "number") return "";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i += 1; }
  return (i === 0 ? n : n.toFixed(1)) + " " + units[i];
}

function repoLink(slug, suffix, label) {
  return el("a", { href: "#/repo/" + encodeURIComponent(slug) + (suffix || "") }, label || slug);
}

function errorLine(text) {
  return el("p", { class: "error" }, text);
}

function json(value) {
  return el("pre", { class: "json" }, JSON.stringify(value, null, 2));
}

// "3 min ago" for an ISO time or a Date, the exact local time on hover.
function when(value) {
  if (value === null || value === undefined || value === "") return "";
  const date = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(date.getTime())) return String(value);
  const seconds = Math.round((Date.now() - date.getTime()) / 1000);
  const steps = [[60, "s", 1], [3600, "min", 60], [86400, "h", 3600], [30 * 86400, "d", 86400]];
  let text = date.toLocaleDateString();
  if (seconds < 5) text = "just now";
  else for (const [limit, unit, size] of steps) {
    if (seconds < limit) { text = Math.floor(seconds / size) + " " + unit + " ago"; break; }
  }
  return el("time", { datetime: date.toISOString(), title: date.toLocaleString() }, text);
}

// A short coloured label; `kind` is ok, warn, bad or plain.
function badge(text, kind) {
  return el("span", { class: "badge " + (kind || "plain") }, text);
}

const STATUS_KIND = { indexed: "ok", partial: "warn", degraded: "warn", "search-only": "warn", failed: "bad",
  interrupted: "bad", indexing: "plain", available: "ok", unavailable: "warn", unsupported: "plain",
  disabled: "plain", fresh: "ok", stale: "warn", parsed: "ok" };

function statusBadge(text) {
  return badge(text, STATUS_KIND[text] || "plain");
}

// Fields whose true value is a warning, not a good sign: a snapshot that is
// "stale" lags behind the working tree's HEAD.
const TRUE_WARNS = new Set(["stale"]);

// A value as the page shows it: booleans as badges, lists and objects as
// nested tables, other values as text. `key` is the field's name.
function valueCell(value, key) {
  if (value === null || value === undefined) return el("span", { class: "muted" }, "—");
  if (typeof value === "boolean") {
    return badge(value ? "yes" : "no", !value ? "plain" : TRUE_WARNS.has(key) ? "warn" : "ok");
  }
  if (Array.isArray(value)) {
    if (!value.length) return el("span", { class: "muted" }, "none");
    if (value.every((v) => v === null || typeof v !== "object")) return value.join(", ");
    return el("div", {}, value.map((v) => valueCell(v)));
  }
  if (typeof value === "object") return fieldTable(value);
  if (typeof value === "string" && /^\d{4}-\d\d-\d\dT\d\d:\d\d/.test(value)) return when(value);
  if (typeof value === "string" && STATUS_KIND[value]) return statusBadge(value);
  return String(value);
}

// Two columns, one row per field.
function fieldTable(object, labels) {
  return el("table", { class: "fields" }, Object.entries(object).map(([key, value]) =>
    el("tr", {}, el("th", {}, (labels && labels[key]) || key), el("td", {}, valueCell(value, key)))));
}

function scipChoice(name) {
  return el("select", { name, title: "SCIP enrichment" },
    el("option", { value: "" }, "SCIP: keep choice"),
    el("option", { value: "on" }, "SCIP: on"),
    el("option", { value: "off" }, "SCIP: off"));
}

function scipValue(select) {
  return select.value === "" ? null : select.value === "on";
}

// ---------------------------------------------------------------- overview

async function loadOverview() {
  const { status, data } = await api("GET", "/api/overview");
  overviewBox.replaceChildren();
  if (status !== 200) {
    overviewBox.append(errorLine(data.error || "overview unavailable"));
    return;
  }
  overviewBox.append(
    el("span", {}, "version ", el("b", {}, data.version)),
    el("span", {}, "data ", el("code", {}, data.dataDir)),
    el("span", { class: data.zoektRunning ? "ok" : "muted" },
      data.zoektRunning ? "zoekt up at " + data.zoektBase : "zoekt not running"),
    el("span", {}, data.repos + " repositories"),
    el("span", {}, bytes(data.diskBytes) + " on disk"));
}

// ---------------------------------------------------------------- repositories

// The status shown for a repository, as `trevik list` and `trevik status`
// show it: "indexing" while no run holds the repository (none in flight, or
// only the "abandoned" trace of a first run that never published) is a run
// that ended without recording its outcome.
function shownStatus(repo) {
  const inFlight = repo.indexing && (repo.indexing.state === "running" || repo.indexing.state === "starting");
  return repo.status === "indexing" && !inFlight ? "interrupted" : repo.status;
}

function indexingText(indexing) {
  if (!indexing) return "";
  return indexing.state + (indexing.pid ? " (pid " + indexing.pid + ")" : "");
}

async function showRepos() {
  const indexForm = el("form", { class: "inline", id: "index-form" },
    el("input", { name: "path", placeholder: "/path/to/a/git/repository", size: 50, required: "required" }),
    el("label", { title: "build the semantic index too (the command line's default)" },
      el("input", { type: "checkbox", name: "semantic", checked: true }), " semantic"),
    scipChoice("scip"),
    el("button", { type: "submit" }, "Index"));
  indexForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const body = {
      path: indexForm.elements.path.value,
      semantic: indexForm.elements.semantic.checked,
      scip: scipValue(indexForm.elements.scip),
    };
    const { status, data } = await api("POST", "/api/repos/index", body);
    if (status === 202) toast("started " + data.slug);
    else toast(data.error || (status === 409 ? "already running for " + data.slug : "refused (" + status + ")"), true);
    refresh();
  });
  const table = el("table", { id: "repos" });
  const message = el("div");
  view.replaceChildren(el("h2", {}, "Repositories"), indexForm, message, el("div", { class: "table-wrap" }, table));

  async function refresh() {
    const { status, data } = await api("GET", "/api/repos");
    if (status !== 200) {
      message.replaceChildren(errorLine(data.error));
      return false;
    }
    message.replaceChildren(data.repos.length ? "" : el("p", { class: "muted" }, "No repository is indexed yet."));
    table.replaceChildren(el("tr", {},
      ["Repository", "Language", "Status", "SCIP", "Last indexed", "Freshness", "Storage", "Actions"]
        .map((h) => el("th", { class: h === "Storage" ? "storage" : null }, h))));
    let running = false;
    for (const repo of data.repos) {
      if (repo.indexing) running = true;
      table.append(repoRow(repo, refresh));
    }
    return running;
  }
  const running = await refresh();
  every(running ? 2000 : 10000, refresh);
}

function repoRow(repo, refresh) {
  const semantic = el("input", { type: "checkbox", checked: true });
  const scip = scipChoice("scip");
  const reindex = el("button", {
    onclick: async () => {
      const { status, data } = await api("POST", "/api/repos/" + encodeURIComponent(repo.slug) + "/reindex",
        { semantic: semantic.checked, scip: scipValue(scip) });
      toast(status === 202 ? "reindex started" : data.error || "already running", status !== 202);
      refresh();
    },
  }, "Reindex");
  const confirmBox = el("input", { placeholder: "type " + repo.slug, size: 12, class: "confirm" });
  const forget = el("button", { class: "danger", disabled: true }, "Forget");
  confirmBox.addEventListener("input", () => { forget.disabled = confirmBox.value !== repo.slug; });
  forget.addEventListener("click", async () => {
    const { status, data } = await api("POST", "/api/repos/" + encodeURIComponent(repo.slug) + "/forget",
      { confirm: confirmBox.value });
    toast(status === 200 ? data.message : data.error, status !== 200);
    refresh();
    loadOverview();
  });
  const fresh = repo.freshness;
  const status = shownStatus(repo);
  return el("tr", {},
    el("td", {}, repoLink(repo.slug), el("div", { class: "path" }, el("code", { title: repo.path }, repo.path))),
    el("td", {}, repo.mainLanguage || repo.language),
    el("td", { class: "status-" + status }, statusBadge(status),
      repo.indexing ? el("div", { class: "hint" }, indexingText(repo.indexing), " · ", repoLink(repo.slug, "/log", "log")) : null,
      repo.recovery ? el("div", { class: "hint" }, repo.recovery,
        status === "failed" ? [" (", repoLink(repo.slug, "", "why it failed"), ")"] : null) : null),
    el("td", {}, repo.scipState ? statusBadge(repo.scipState) : "",
      repo.language && repo.language !== "unknown" ? el("div", { class: "hint" }, repo.language) : null),
    el("td", {}, when(repo.lastIndexed)),
    el("td", {}, fresh ? statusBadge(fresh.freshness) : "",
      fresh && fresh.commit ? el("div", { class: "hint" }, el("code", { title: fresh.commit }, fresh.commit.slice(0, 10))) : null),
    el("td", { class: "storage" }, bytes(repo.storageBytes.total)),
    el("td", { class: "actions" },
      el("label", { title: "build the semantic index too" }, semantic, " semantic"), scip, reindex,
      el("span", { class: "forget" }, confirmBox, forget)));
}

// ---------------------------------------------------------------- repository detail

async function showRepo(slug) {
  const { status, data } = await api("GET", "/api/repos/" + encodeURIComponent(slug));
  if (status !== 200) {
    view.replaceChildren(errorLine(data.error));
    return;
  }
  const snapshots = el("table", {}, el("tr", {}, ["File", "Bytes", "Modified", "Current"].map((h) => el("th", {}, h))),
    data.snapshots.map((s) => el("tr", {},
      el("td", {}, el("code", {}, s.name)),
      el("td", {}, bytes(s.bytes)),
      el("td", {}, when(new Date(s.mtime * 1000))),
      el("td", {}, s.current ? badge("current", "ok") : ""))));
  const list = (items) => items.length ? el("ul", {}, items.map((i) => el("li", {}, i))) : el("p", { class: "muted" }, "none");
  const storage = el("table", { class: "fields", id: "storage" },
    Object.entries(data.storageBytes).map(([part, n]) => el("tr", {}, el("th", {}, part), el("td", {}, bytes(n)))));
  const registry = data.capabilities && data.capabilities.registry;
  const reason = registry && registry.reason;
  // The registry record among the capabilities names the status as the
  // header above it does.
  const shown = shownStatus(data);
  const capabilities = registry ? { ...data.capabilities, registry: { ...registry, status: shown } } : data.capabilities;
  // A part that does not apply is null; replaceChildren would show it as the
  // text "null", so it is left out.
  view.replaceChildren(...[
    el("h2", {}, data.slug),
    el("p", { class: "facts" }, el("code", {}, data.path), " ", badge(data.mainLanguage || data.language),
      " ", statusBadge(shown), data.language !== "unknown" ? [" ", badge("SCIP: " + data.language)] : null,
      " · last indexed ", when(data.lastIndexed),
      " · ", repoLink(slug, "/log", "index log"), " · ", repoLink(slug, "/file", "browse files")),
    reason || data.recovery ? el("p", { class: "notice", id: "recovery" },
      reason ? [reason, el("br")] : null, data.recovery) : null,
    el("h3", {}, "Snapshots"), el("div", { class: "table-wrap" }, snapshots),
    el("h3", {}, "Capabilities"), el("div", { id: "capabilities" }, fieldTable(capabilities)),
    el("h3", {}, "Depends on"), list(data.graph.dependsOn),
    el("h3", {}, "Depended on by"), list(data.graph.dependedOnBy),
    el("h3", {}, "Storage"), storage].filter((part) => part !== null));
}

// ---------------------------------------------------------------- log viewer

function showLog(slug) {
  const pre = el("pre", { id: "log", class: "log" });
  const state = el("p", { class: "muted" });
  view.replaceChildren(el("h2", {}, "Index log of ", repoLink(slug)), state, pre);
  let offset = 0;
  let busy = false;
  async function poll() {
    if (busy) return;
    busy = true;
    try {
      const { status, data } = await api("GET", "/api/repos/" + encodeURIComponent(slug) + "/log?offset=" + offset);
      if (status !== 200) {
        state.textContent = data.error;
        return;
      }
      if (data.nextOffset < offset) {
        // The log was rewritten by a new run: start over.
        pre.textContent = "";
        offset = 0;
        return;
      }
      if (data.chunk) {
        pre.append(document.createTextNode(data.chunk));
        pre.scrollTop = pre.scrollHeight;
      }
      offset = data.nextOffset;
      state.textContent = data.size ? offset + " of " + data.size + " bytes" :
        "no log yet: runs started from this dashboard or by an agent write their output here; " +
        "trevik index and reindex write to the terminal they run in";
    } finally {
      busy = false;
    }
  }
  poll();
  every(1000, poll);
}

// ---------------------------------------------------------------- file viewer

function showFile(slug, params) {
  const form = el("form", { class: "inline" },
    el("input", { name: "p", placeholder: "path/in/repository", size: 50, value: params.get("p") || "" }),
    el("input", { name: "start", type: "number", placeholder: "start", value: params.get("start") || "" }),
    el("input", { name: "end", type: "number", placeholder: "end", value: params.get("end") || "" }),
    el("button", { type: "submit" }, "Show"));
  const out = el("div");
  view.replaceChildren(el("h2", {}, "Files of ", repoLink(slug)), form, out);
  async function load() {
    const query = new URLSearchParams();
    for (const name of ["p", "start", "end"]) if (form.elements[name].value) query.set(name, form.elements[name].value);
    const { status, data } = await api("GET", "/api/repos/" + encodeURIComponent(slug) + "/file?" + query);
    if (status !== 200) {
      out.replaceChildren(errorLine(data.error));
      return;
    }
    if (data.binary) {
      out.replaceChildren(el("p", { class: "notice" }, "binary file — not shown"));
      return;
    }
    const first = Math.max(data.start, 1);
    const notes = [];
    if (data.truncated) {
      notes.push(el("p", { class: "notice" }, "truncated at " + Math.round(data.readLimitBytes / 1048576) +
        " MiB: lines past the first " + Math.round(data.readLimitBytes / 1048576) + " MiB of the file are not read"));
    } else if (!data.lines.length) {
      notes.push(el("p", { class: "muted" }, "no lines in this range"));
    }
    out.replaceChildren(...notes, el("div", { class: "table-wrap" }, el("table", { class: "source" },
      data.lines.map((line, i) => el("tr", {}, el("td", { class: "lineno" }, first + i), el("td", {}, el("code", {}, line)))))));
  }
  async function list() {
    const { status, data } = await api("GET", "/api/repos/" + encodeURIComponent(slug) + "/files");
    if (status !== 200) {
      out.replaceChildren(errorLine(data.error));
      return;
    }
    const filter = el("input", { placeholder: "filter paths", size: 30, id: "file-filter" });
    const table = el("table", { id: "files" });
    const render = () => {
      const needle = filter.value.toLowerCase();
      const shown = data.files.filter((f) => f.path.toLowerCase().includes(needle)).slice(0, 2000);
      table.replaceChildren(el("tr", {}, ["Path", "Language", "Syntax"].map((h) => el("th", {}, h))),
        ...shown.map((f) => el("tr", {},
          el("td", {}, el("a", { href: "#/repo/" + encodeURIComponent(slug) + "/file?" + new URLSearchParams({ p: f.path }) },
            f.path)),
          el("td", {}, f.language || ""),
          el("td", {}, statusBadge(f.state)))));
    };
    filter.addEventListener("input", render);
    render();
    out.replaceChildren(
      el("p", { class: "muted" }, data.total + " files at commit ", el("code", {}, (data.commit || "").slice(0, 10)),
        data.total > data.files.length ? " (the first " + data.files.length + " listed)" : ""),
      filter, el("div", { class: "table-wrap" }, table));
  }
  form.addEventListener("submit", (event) => { event.preventDefault(); load(); });
  if (params.get("p")) load();
  else list();
}

function fileHref(repo, path, line) {
  const query = new URLSearchParams({ p: path, start: Math.max(line - 5, 1), end: line + 20 });
  return "#/repo/" + encodeURIComponent(repo) + "/file?" + query;
}

// ---------------------------------------------------------------- search

async function showSearch() {
  const repos = await api("GET", "/api/repos");
  const select = el("select", { name: "repo" }, el("option", { value: "" }, "all repositories"),
    (repos.status === 200 ? repos.data.repos : []).map((r) => el("option", { value: r.slug }, r.slug)));
  const form = el("form", { class: "inline", id: "search-form" },
    el("input", { name: "q", placeholder: "search text", size: 40, required: "required" }), select,
    el("button", { type: "submit" }, "Search"));
  const lexical = el("section", { class: "panel", id: "lexical" }, el("h3", {}, "Text"));
  const semantic = el("section", { class: "panel", id: "semantic" }, el("h3", {}, "Semantic"));
  const symbols = el("section", { class: "panel", id: "symbols" }, el("h3", {}, "Symbols"));
  const timing = el("p", { class: "muted" });
  view.replaceChildren(el("h2", {}, "Search"), form, timing, el("div", { class: "panels" }, lexical, semantic, symbols));
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const query = new URLSearchParams({ q: form.elements.q.value });
    if (select.value) query.set("repo", select.value);
    timing.textContent = "searching…";
    const { status, data } = await api("GET", "/api/search?" + query);
    if (status !== 200) {
      timing.replaceChildren(errorLine(data.error));
      return;
    }
    timing.textContent = data.elapsedMs + " ms";
    fillPanel(lexical, "Text", data.lexicalError, data.lexical && data.lexical.hits, (h) =>
      el("li", {}, el("a", { href: fileHref(h.repo, h.path, h.lineNumber) }, h.repo + "/" + h.path + ":" + h.lineNumber),
        " ", el("code", {}, h.lineText)));
    // The text leg lists the lines of the first files only: say how many
    // matches there are in all, so that a cut list does not read as whole.
    if (data.lexical && data.lexical.hits.length) {
      lexical.append(el("p", { class: "muted", id: "lexical-total" },
        data.lexical.truncated
          ? data.lexical.hits.length + " lines shown, " + data.lexical.total + " matches in all"
          : data.lexical.total + " matches"));
    }
    fillPanel(semantic, "Semantic", data.semanticError, data.semantic && data.semantic.results, (h) =>
      el("li", {}, el("a", { href: fileHref(h.repo, h.filePath, h.startLine) },
        h.filePath + ":" + h.startLine + "-" + h.endLine),
        h.symbolName ? " " + h.symbolName : "", el("span", { class: "muted" }, " " + h.sources.join(", ")),
        el("pre", {}, h.content)));
    if (data.semantic && data.semantic.warning) semantic.append(el("p", { class: "hint" }, data.semantic.warning));
    fillPanel(symbols, "Symbols", data.symbolsError, data.symbols, (h) =>
      el("li", {}, el("a", { href: fileHref(data.repo, h.path, h.startLine) }, h.name),
        " " + h.kind + " " + h.path + ":" + h.startLine + "-" + h.endLine));
  });
}

function fillPanel(panel, title, error, items, render) {
  panel.replaceChildren(el("h3", {}, title));
  if (error) panel.append(errorLine(error));
  else if (!items) panel.append(el("p", { class: "muted" }, "not searched (choose a repository)"));
  else if (!items.length) panel.append(el("p", { class: "muted" }, "no hits"));
  else panel.append(el("ol", {}, items.map(render)));
}

// ---------------------------------------------------------------- tool console

async function showTools() {
  const { status, data } = await api("GET", "/api/tools");
  if (status !== 200) {
    view.replaceChildren(errorLine(data.error));
    return;
  }
  view.replaceChildren(el("h2", {}, "Tools"), ...data.tools.map(toolForm));
}

function toolForm(tool) {
  const inputs = tool.params.map((param) => {
    const input = param.type.includes("bool")
      ? el("input", { type: "checkbox", name: param.name, checked: param.default === true })
      : el("input", { name: param.name, type: param.type.includes("int") ? "number" : "text",
          placeholder: param.default === null ? "" : String(param.default) });
    return { param, input };
  });
  const result = el("div", { class: "result" });
  const form = el("form", { class: "tool", "data-tool": tool.name },
    el("h3", {}, tool.name), el("p", { class: "muted" }, tool.description),
    inputs.map(({ param, input }) => el("label", {}, param.name + (param.required ? " *" : ""), " ", input)),
    el("button", { type: "submit" }, "Run"), result);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const body = {};
    for (const { param, input } of inputs) {
      if (input.type === "checkbox") body[param.name] = input.checked;
      else if (input.value !== "") body[param.name] = input.type === "number" ? Number(input.value) : input.value;
    }
    result.replaceChildren(el("p", { class: "muted" }, "running…"));
    const answer = await api("POST", "/api/tools/" + encodeURIComponent(tool.name) + "/invoke", body);
    if (answer.status !== 200) {
      result.replaceChildren(errorLine(answer.data.error));
      if (answer.data.candidates) result.append(...candidateChoices(answer.data, inputs, form));
    } else result.replaceChildren(el("p", { class: "muted" }, answer.data.elapsedMs + " ms"), json(answer.data.result));
  });
  return form;
}

// The candidates of an ambiguous name, each a button that runs the tool again
// with that candidate's symbol, beside its qualified name (what tells apart
// candidates whose symbols are opaque ids), kind and place.
function candidateChoices(data, inputs, form) {
  const target = inputs.find(({ param }) => param.name === "symbol" || param.name === "symbol_or_package");
  const list = el("ul", { class: "candidates" }, data.candidates.map((c) => el("li", {},
    el("button", { type: "button", onclick: () => { target.input.value = c.symbol; form.requestSubmit(); } }, c.symbol),
    el("span", { class: "muted" }, " " + (c.qualifiedName ? c.qualifiedName + " " : "") + "(" + c.kind + ", " +
      (c.path === null ? "not defined in this repository" : c.path + ":" + (c.line + 1)) + ")"))));
  const more = data.total - data.candidates.length;
  return more > 0 ? [list, el("p", { class: "muted" }, "… and " + more + " more")] : [list];
}

// ---------------------------------------------------------------- routing

function route() {
  clearTimers();
  const hash = location.hash.replace(/^#/, "") || "/";
  const [path, queryText] = hash.split("?");
  const params = new URLSearchParams(queryText || "");
  const parts = path.split("/").filter(Boolean).map(decodeURIComponent);
  loadOverview();
  every(15000, loadOverview);
  if (parts[0] === "repo" && parts[1]) {
    if (parts[2] === "log") return showLog(parts[1]);
    if (parts[2] === "file") return showFile(parts[1], params);
    return showRepo(parts[1]);
  }
  if (parts[0] === "search") return showSearch();
  if (parts[0] === "tools") return showTools();
  return showRepos();
}

window.addEventListener("hashchange", route);
route();
