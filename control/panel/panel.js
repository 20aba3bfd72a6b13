// The panel's behaviour: the state polled from /api/state, actions through the
// API, the debug output followed through /api/log. The token comes from the
// page's own address and goes with every request.
"use strict";

(function () {
  const token = new URLSearchParams(window.location.search).get("token") || "";
  // Read once: the address bar, and so the browser's history, keep no token.
  if (token) {
    const address = new URL(window.location.href);
    address.searchParams.delete("token");
    window.history.replaceState(null, "", address.pathname + address.search + address.hash);
  }
  const $ = (id) => document.getElementById(id);
  const LOG_LIMIT = 2000;
  let methods = null;
  let lastState = null;
  let paused = false;

  // ---- requests ----------------------------------------------------------

  async function api(method, path, body) {
    const options = { method, headers: { Authorization: "Bearer " + token } };
    if (body !== undefined) {
      options.headers["Content-Type"] = typeof body === "string" ? "text/plain" : "application/json";
      options.body = typeof body === "string" ? body
        : JSON.stringify(body, (key, value) => typeof value === "bigint" ? JSON.rawJSON(value.toString()) : value);
    }
    const response = await fetch(path, options);
    const type = response.headers.get("Content-Type") || "";
    // A qword is read from its digits, not through a double, which would
    // round one beyond 2^53.
    const answer = type.startsWith("application/json")
      ? JSON.parse(await response.text(), (key, value, context) =>
          key === "qword" && context && context.source ? BigInt(context.source) : value)
      : await response.text();
    if (!response.ok) throw new Error(answer && answer.error ? answer.error : "HTTP " + response.status);
    return answer;
  }

  function setStatus(text, good) {
    const s = $("status");
    s.textContent = text;
    s.className = "status " + (good ? "ok" : "bad");
  }

  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === "class") e.className = v;
      else if (k.startsWith("data-")) e.setAttribute(k, v);
      else e[k] = v;
    }
    for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
    return e;
  }

  function fill(table, rows) {
    const body = table.tBodies.length ? table.tBodies[0] : table;
    body.replaceChildren(...rows);
  }

  function report(error) {
    $("registry-message").textContent = "";
    setStatus(error.message, false);
    window.setTimeout(refresh, 1500);
  }

  // ---- the handset's state --------------------------------------------------

  function drawKeys() {
    const keys = document.querySelector("#handset .keys");
    const ns = "http://www.w3.org/2000/svg";
    for (let row = 0; row < 4; ++row) {
      for (let col = 0; col < 10; ++col) {
        const r = document.createElementNS(ns, "rect");
        r.setAttribute("x", String(34 + col * 15.5));
        r.setAttribute("y", String(236 + row * 15));
        r.setAttribute("width", "12");
        r.setAttribute("height", "11");
        r.setAttribute("rx", "2");
        keys.append(r);
      }
    }
  }

  function showState(state) {
    lastState = state;
    const out = state.keyboard.out;
    $("handset").setAttribute("data-keyboard", out ? "out" : "in");
    $("kb-state").textContent = out ? "out" : "in";
    $("screen-text").textContent = out ? "keyboard out" : "keyboard in";
    $("slide-out").disabled = out;
    $("slide-in").disabled = !out;

    $("sensors").replaceChildren(
      ...Object.entries(state.sensors).map(([type, on]) => {
        const box = el("input", { type: "checkbox", checked: on !== 0, "data-sensor": type });
        box.addEventListener("change", () => switchSensor(type, box.checked));
        return el("li", {}, el("label", {}, box, " sensor " + type + (on !== 0 ? " (on)" : " (off)")));
      })
    );

    fill($("device-info"), Object.entries(state.deviceInfo).map(([k, v]) => el("tr", {}, el("td", {}, k), el("td", {}, v))));
    fill(
      $("devices"),
      state.devices.map((d) => {
        const button = el("button", { type: "button", className: "secondary", "data-device": d.name },
                          d.present ? "Take away" : "Bring back");
        button.addEventListener("click", () =>
          api("POST", "/api/devices/" + (d.present ? "remove" : "restore"), { name: d.name }).then(() => refresh(), report));
        // A fault on demand: every request fails with the error typed, or
        // the one set is cleared.
        const f = d.fault;
        const faultButton = el("button", { type: "button", className: "secondary", "data-fault": d.name },
                               f ? "Clear fault" : "Fail");
        const errorInput = el("input", { type: "text", className: "mono fault-error", value: "31", size: "4",
                                         title: "the last error the device answers with" });
        faultButton.addEventListener("click", () => {
          const body = f ? { name: d.name, clear: true } : { name: d.name, error: Number(errorInput.value) };
          api("POST", "/api/devices/fault", body).then(() => refresh(), report);
        });
        const faultText = f ? "fails" + (f.code ? " 0x" + f.code.toString(16).toUpperCase() : "") +
                              (f.delayMs ? " after " + f.delayMs + " ms" : "") + (f.error ? " with " + f.error : "") : "";
        return el("tr", {}, el("td", { class: "mono" }, d.name),
                  el("td", { class: d.present ? "present" : "absent" }, d.present ? "present" : "taken away"),
                  el("td", {}, button),
                  el("td", { class: f ? "absent" : "" }, faultText),
                  el("td", {}, ...(f ? [] : [errorInput]), faultButton));
      })
    );
    const kn = state.keyNotifications;
    $("registrations").textContent =
      kn.made + " registrations made; held now: " +
      (kn.held.length ? kn.held.map((h) => "#" + h.notifyId + " " + h.event).join(", ") : "none");
    fill($("versions"), Object.entries(state.versions).map(([k, v]) => el("tr", {}, el("td", {}, k), el("td", { class: "mono" }, v))));
    fill($("applications"), state.applications.map((a) =>
      el("tr", {}, el("td", {}, a.name), el("td", { class: "mono" }, a.path), el("td", {}, a.launches))));
    const n = state.unsavedChanges;
    const save = state.save || {};
    // Save is offered only where there is a profile to save to; a failing
    // save says why, and since when.
    $("save").hidden = !save.profile;
    $("unsaved").textContent = n ? n + (n === 1 ? " unsaved change" : " unsaved changes") : "";
    $("unsaved").classList.toggle("failing", !!save.failing);
    $("unsaved").title = save.failing
      ? "the saves fail since " + new Date(save.since).toLocaleTimeString() + ": " + save.reason : "";
    if (save.failing) $("unsaved").textContent += (n ? "; " : "") + "not saved: " + save.reason;
  }

  // The registry's text is read again only when it may have changed: a
  // profile can be large.
  let registryMark = null;

  async function refresh(force) {
    try {
      const state = await api("GET", "/api/state");
      showState(state);
      const mark = JSON.stringify([state.unsavedChanges, state.keyboard.out, state.sensors, state.versions, state.launches]);
      if (force === true || mark !== registryMark) {
        registryMark = mark;
        await loadRegistry();
      }
      setStatus("connected", true);
    } catch (e) {
      setStatus("not reachable: " + e.message, false);
    }
  }

  const refreshAll = () => refresh(true);

  function slide(out) {
    api("POST", "/api/keyboard", { out }).then(refreshAll, report);
  }

  function switchSensor(type, on) {
    api("POST", "/api/call", { server: "quillonlink", method: "SetSensor", args: [type, on ? "1" : "0"] })
      .then((r) => { showCall(r); return refreshAll(); }, report);
  }

  // ---- the registry -----------------------------------------------------

  let registryKeys = new Map();  // "HKEY_…\path" -> [{name, type, field, value}]
  let chosenKey = null;

  // Root names as the endpoint gives them: full name -> short name.
  let roots = {};

  async function loadRegistry() {
    const [text, read] = await Promise.all([api("GET", "/api/registry"), api("GET", "/api/registry/keys")]);
    const area = $("registry-text");
    if (document.activeElement !== area) area.value = text;
    takeKeys(read);
  }

  // The keys as the handset's own reader reads the text.
  function takeKeys(read) {
    registryKeys = new Map(read.keys.map((k) => [k.name, k.values.map((v) => {
      const field = VALUE_FIELDS.find((f) => f in v);
      return { name: v.name, type: v.type, field, value: v[field] };
    })]));
    showKeys();
    if (chosenKey !== null) showKey(chosenKey);
  }

  function showKeys() {
    const filter = $("key-filter").value.toLowerCase();
    $("registry-keys").replaceChildren(
      ...[...registryKeys.keys()]
        .filter((k) => k.toLowerCase().includes(filter))
        .map((k) => {
          const li = el("li", { class: k === chosenKey ? "chosen" : "", "data-key": k }, k);
          li.addEventListener("click", () => { chosenKey = k; showKeys(); showKey(k); });
          return li;
        })
    );
  }

  // A value's field in the endpoint's answers, one by its type: the
  // handset's one table of them, from GET /api/methods.
  let VALUE_FIELDS = [];

  // The value as the panel shows it: numbers with their hex, texts as they
  // are, a list as JSON, bytes as pairs of digits.
  function shown(v) {
    const hex = (n, digits) => " (0x" + n.toString(16).toUpperCase().padStart(digits, "0") + ")";
    if (v.field === "dword" || v.field === "dwordBigEndian") return v.value + hex(v.value, 8);
    if (v.field === "qword") return v.value + hex(v.value, 16);
    if (v.field === "multiString") return JSON.stringify(v.value);
    if (v.field === "hex") return v.value.replace(/(..)(?!$)/g, "$1 ");
    return v.value;
  }

  function showKey(key) {
    $("registry-key-name").textContent = key;
    const values = registryKeys.get(key) || [];
    fill($("registry-values"), values.map((v) => {
      const remove = el("button", { type: "button", className: "delete-value" }, "delete");
      remove.addEventListener("click", (event) => { event.stopPropagation(); deleteValue(key, v); });
      const tr = el("tr", { "data-value": v.name }, el("td", { class: "mono" }, v.name === "" ? "(default)" : v.name),
                    el("td", {}, String(v.type)), el("td", { class: "mono" }, shown(v)), el("td", {}, remove));
      tr.addEventListener("click", () => editValue(key, v));
      return tr;
    }));
    const slash = key.indexOf("\\");
    $("value-root").value = roots[slash < 0 ? key : key.slice(0, slash)] || "HKLM";
    $("value-key").value = slash < 0 ? "" : key.slice(slash + 1);
  }

  function editValue(key, v) {
    $("value-name").value = v.name;
    $("value-type").value = v.field;
    $("value-type-number").value = v.field === "hex" && v.type !== "REG_BINARY" ? String(v.type) : "";
    $("value-data").value = v.field === "multiString" ? JSON.stringify(v.value) : String(v.value);
  }

  // The where of a value or key in the query the endpoint reads.
  function place(root, key, name) {
    const q = new URLSearchParams({ root, key });
    if (name !== undefined) q.set("name", name);
    return q.toString();
  }

  async function deleteValue(key, v) {
    const slash = key.indexOf("\\");
    const root = roots[slash < 0 ? key : key.slice(0, slash)] || "HKLM";
    try {
      await api("DELETE", "/api/registry/value?" + place(root, slash < 0 ? "" : key.slice(slash + 1), v.name));
      $("registry-message").textContent = "deleted " + key + " " + v.name;
      await refreshAll();
    } catch (e) {
      $("registry-message").textContent = e.message;
    }
  }

  async function deleteKey() {
    const root = $("value-root").value, key = $("value-key").value;
    try {
      await api("DELETE", "/api/registry/key?" + place(root, key));
      $("registry-message").textContent = "deleted " + root + "\\" + key + " and everything below it";
      chosenKey = null;
      await refreshAll();
    } catch (e) {
      $("registry-message").textContent = e.message;
    }
  }

  // The value field of the form's type from its text; throws with the words
  // for text that is none.
  function valueOf(field, data) {
    if (field === "dword" || field === "dwordBigEndian") {
      const n = data.trim().toLowerCase().startsWith("0x") ? parseInt(data, 16) : Number(data);
      if (!/^\s*(0x[0-9a-f]+|[0-9]+)\s*$/i.test(data) || !Number.isInteger(n) || n < 0 || n > 0xffffffff)
        throw new Error("a dword is a whole number from 0 to 4294967295");
      return n;
    }
    if (field === "qword") {
      if (!/^\s*(0x[0-9a-f]+|[0-9]+)\s*$/i.test(data)) throw new Error("a qword is a whole number");
      const n = BigInt(data.trim());
      if (n > 0xffffffffffffffffn) throw new Error("a qword is at most 18446744073709551615");
      return n;
    }
    if (field === "multiString") {
      let list = null;
      try { list = JSON.parse(data); } catch (e) { list = null; }
      if (!Array.isArray(list) || !list.every((t) => typeof t === "string"))
        throw new Error('a multi-string is a JSON list of texts: ["one", "two"]');
      return list;
    }
    if (field === "hex") return data.replace(/[\s,:]/g, "");
    return data;
  }

  async function setValue(event) {
    event.preventDefault();
    const body = { root: $("value-root").value, key: $("value-key").value, name: $("value-name").value };
    const field = $("value-type").value;
    try {
      body[field] = valueOf(field, $("value-data").value);
    } catch (e) {
      $("registry-message").textContent = e.message;
      return;
    }
    const number = $("value-type-number").value.trim();
    if (field === "hex" && number !== "") body.type = /^\d+$/.test(number) ? Number(number) : number;
    try {
      await api("PUT", "/api/registry/value", body);
      $("registry-message").textContent = "set " + body.root + "\\" + body.key + " " + body.name;
      await refreshAll();
    } catch (e) {
      $("registry-message").textContent = e.message;
    }
  }

  async function replaceRegistry() {
    try {
      await api("PUT", "/api/registry", $("registry-text").value);
      $("registry-message").textContent = "the registry was replaced";
      $("registry-text").blur();
      await refreshAll();
    } catch (e) {
      $("registry-message").textContent = "refused: " + e.message;
    }
  }

  // ---- calls ----------------------------------------------------------------

  function showMethods() {
    if (!methods) return;
    const server = $("call-server").value;
    const select = $("call-method");
    const keep = select.value;
    select.replaceChildren(...methods[server].methods.map((m) => el("option", { value: m.name }, m.name)));
    if ([...select.options].some((o) => o.value === keep)) select.value = keep;
    showArgs();
  }

  function showArgs() {
    const server = $("call-server").value;
    const m = methods[server].methods.find((x) => x.name === $("call-method").value);
    if (!m) return;
    $("call-help").textContent = m.help;
    $("call-args").replaceChildren(...m.args.map((a, i) =>
      el("label", {}, a.name + " (" + a.type + ") ",
         el("input", { type: "text", className: "mono", "data-arg": String(i), name: a.name }))));
  }

  // A call as the command prints it: the endpoint's text of it, line by
  // line, each out-parameter and the HRESULT marked for the eye and for tests.
  function showCall(r) {
    const out = [];
    const one = (c) => {
      const lines = c.text.replace(/\n$/, "").split("\n");
      let outIndex = 0;
      lines.forEach((line, i) => {
        if (i === 0) {
          out.push(el("div", { class: "call" }, line));
        } else if (line.startsWith("    debug: ")) {
          out.push(el("div", { class: "debug" }, line));
        } else if (line.startsWith("  -> ")) {
          const ok = (c.hresult.value >>> 0) < 0x80000000;
          out.push(el("div", { class: ok ? "hr-ok" : "hr-bad", "data-hresult": c.hresult.name }, line));
        } else {
          const o = c.out[outIndex++] || { name: "", written: true };
          out.push(el("div", o.written ? { "data-out": o.name } : { class: "unwritten", "data-out": o.name }, line));
        }
      });
    };
    one(r);
    $("call-result").replaceChildren(...out);
  }

  async function call(event) {
    event.preventDefault();
    const args = [...document.querySelectorAll("#call-args input")].map((i) => i.value);
    try {
      showCall(await api("POST", "/api/call", { server: $("call-server").value, method: $("call-method").value, args }));
      await refreshAll();
    } catch (e) {
      $("call-result").replaceChildren(el("div", { class: "hr-bad" }, e.message));
    }
  }

  // ---- the debug output -------------------------------------------------

  function logVisible(line) {
    const server = $("log-filter").value;
    const text = $("log-search").value.toLowerCase();
    return (!server || line.dataset.server === server) && (!text || line.textContent.toLowerCase().includes(text));
  }

  function applyLogFilter() {
    for (const line of $("log").children) line.hidden = !logVisible(line);
  }

  function addLogLine(line) {
    const log = $("log");
    const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
    line.hidden = !logVisible(line);
    log.append(line);
    while (log.children.length > LOG_LIMIT) log.firstChild.remove();
    if (atEnd && !paused) log.scrollTop = log.scrollHeight;
  }

  function followLog() {
    const source = new EventSource("/api/log?token=" + encodeURIComponent(token));
    source.onopen = () => { $("log-status").textContent = "following"; };
    source.onerror = () => { $("log-status").textContent = "reconnecting…"; };
    source.onmessage = (event) => {
      if (paused) return;
      const d = JSON.parse(event.data);
      const when = new Date(d.time);
      const stamp = when.toTimeString().slice(0, 8) + "." + String(when.getMilliseconds()).padStart(3, "0");
      // Lines written before the panel came are marked as such.
      addLogLine(el("div", { class: d.backlog ? "log-line backlog" : "log-line", "data-server": d.server, "data-seq": String(d.seq) },
                    el("span", { class: "when" }, stamp + " "),
                    el("span", { class: "who" }, "[" + d.server + " " + d.thread + "] "),
                    d.text));
      if (d.server === "quillonlink" && d.text.includes("[Event Notice]")) window.setTimeout(refresh, 50);
    };
    source.addEventListener("dropped", (event) => {
      const d = JSON.parse(event.data);
      addLogLine(el("div", { class: "log-line notice", "data-server": "" }, "… " + d.dropped + " lines lost (the panel fell behind)"));
    });
  }

  // ---- snapshots and recordings ---------------------------------------------

  function download(name, text) {
    const link = el("a", { href: URL.createObjectURL(new Blob([text], { type: "text/plain" })), download: name });
    document.body.append(link);
    link.click();
    link.remove();
    window.setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  }

  async function saveSnapshot() {
    try {
      download("handset.snapshot", await api("GET", "/api/snapshot"));
      $("snapshot-message").textContent = "snapshot taken";
    } catch (e) {
      $("snapshot-message").textContent = e.message;
    }
  }

  async function loadSnapshot() {
    const file = $("snapshot-load").files[0];
    if (!file) return;
    try {
      await api("POST", "/api/snapshot", { load: await file.text(), source: file.name });
      $("snapshot-message").textContent = "snapshot " + file.name + " loaded";
      await refreshAll();
    } catch (e) {
      $("snapshot-message").textContent = e.message;
    }
    $("snapshot-load").value = "";
  }

  function showRecording(answer) {
    $("record").textContent = answer.recording ? "Stop recording" : "Record";
    $("record").dataset.recording = answer.recording ? "yes" : "no";
    $("record-count").textContent = answer.recording ? answer.events + " events" : "";
  }

  async function toggleRecording() {
    try {
      if ($("record").dataset.recording === "yes") {
        const answer = await api("POST", "/api/record", { stop: true });
        showRecording(answer);
        $("record-count").textContent = answer.events + " events recorded";
        $("record-download").hidden = false;
      } else {
        showRecording(await api("POST", "/api/record", { start: true }));
        $("record-download").hidden = true;
      }
    } catch (e) {
      $("snapshot-message").textContent = e.message;
    }
  }

  async function refreshRecording() {
    try {
      showRecording(await api("POST", "/api/record", {}));
    } catch (e) {
      // The next refresh says it.
    }
  }

  async function downloadRecording() {
    try {
      download("session.handset", await api("GET", "/api/record"));
    } catch (e) {
      $("snapshot-message").textContent = e.message;
    }
  }

  // ---- start --------------------------------------------------------------

  document.addEventListener("DOMContentLoaded", async () => {
    drawKeys();
    $("slide-out").addEventListener("click", () => slide(true));
    $("slide-in").addEventListener("click", () => slide(false));
    $("sensor-add").addEventListener("submit", (e) => {
      e.preventDefault();
      const type = $("sensor-type").value;
      if (type !== "") switchSensor(type, true);
    });
    $("call-server").addEventListener("change", showMethods);
    $("call-method").addEventListener("change", showArgs);
    $("call-form").addEventListener("submit", call);
    $("value-form").addEventListener("submit", setValue);
    $("delete-key").addEventListener("click", deleteKey);
    $("registry-replace").addEventListener("click", replaceRegistry);
    $("key-filter").addEventListener("input", showKeys);
    $("log-filter").addEventListener("change", applyLogFilter);
    $("log-search").addEventListener("input", applyLogFilter);
    $("log-pause").addEventListener("click", () => {
      paused = !paused;
      $("log-pause").textContent = paused ? "Resume" : "Pause";
    });
    $("log-clear").addEventListener("click", () => $("log").replaceChildren());
    $("snapshot-save").addEventListener("click", saveSnapshot);
    $("snapshot-load").addEventListener("change", loadSnapshot);
    $("record").addEventListener("click", toggleRecording);
    $("record-download").addEventListener("click", downloadRecording);
    $("save").addEventListener("click", () => api("POST", "/api/save", {}).then(
      () => { $("save-message").textContent = "saved"; return refreshAll(); },
      (e) => { $("save-message").textContent = e.message; }));
    const takeMethods = (answer) => {
      methods = answer;
      roots = Object.fromEntries(methods.roots.map((r) => [r.name, r.short]));
      VALUE_FIELDS = methods.valueFields.map((f) => f.field);
      const chosen = $("value-root").value;
      $("value-root").replaceChildren(...methods.roots.map((r) => el("option", { value: r.short }, r.short)));
      $("value-root").value = chosen || "HKLM";
      showMethods();
    };
    // The page comes with the state, the keys and the methods as they were
    // when it was served: the first paint shows them, then the routes
    // keep them current.
    const initial = JSON.parse($("initial").textContent);
    takeMethods(initial.methods);
    if (initial.state) {
      showState(initial.state);
      takeKeys(initial.keys);
      setStatus("connected", true);
    }
    try {
      takeMethods(await api("GET", "/api/methods"));
    } catch (e) {
      $("call-help").textContent = e.message;
    }
    await refresh(true);
    followLog();
    refreshRecording();
    window.setInterval(() => {
      if (!document.hidden) {
        refresh();
        refreshRecording();
      }
    }, 2000);
  });
})();
