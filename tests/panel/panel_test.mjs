// The panel in a real browser: Debian's Chromium, headless, driven through
// puppeteer-core (which never downloads a browser). Starts "handset serve",
// opens its URL, and from the page: slides the keyboard and sees the
// monitor's notice lines in the log and the keyboard drawn out; calls
// RegistrySetDword from the form and sees the value in the registry view;
// takes \ZVV0: away and sees GetVersionInfo fall back to the registry
// driver; records a slide with the Record button and loads a snapshot from
// a file. Then, on a second handset with a profile: a save that fails (its
// lock held by another process) is shown in red with its reason, and the
// mark clears once a save succeeds again. Saves a screenshot.
//
//   node panel_test.mjs HANDSET_COMMAND SCREENSHOT.png
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import puppeteer from "puppeteer-core";

const [command, screenshot] = process.argv.slice(2);
if (!command || !screenshot) {
  console.error("usage: node panel_test.mjs HANDSET_COMMAND SCREENSHOT.png");
  process.exit(2);
}
const browserPath = process.env.CHROMIUM || "/usr/bin/chromium";
const timeout = 15000;

function fail(message) {
  throw new Error(message);
}

function step(name) {
  console.log("panel: " + name);
}

// Starts the live handset and resolves with its URL (its first line).
function serve(args = [], env = {}) {
  const child = spawn(command, ["serve", ...args], { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, ...env } });
  let out = "";
  let err = "";
  child.stderr.on("data", (d) => { err += d; });
  const url = new Promise((resolve, reject) => {
    child.stdout.on("data", (d) => {
      out += d;
      const nl = out.indexOf("\n");
      if (nl >= 0) resolve(out.slice(0, nl));
    });
    child.on("exit", (code) => reject(new Error("handset serve ended (" + code + "): " + err)));
  });
  return { child, url, output: () => out, errors: () => err };
}

async function textOf(page, selector) {
  return page.$eval(selector, (e) => e.textContent);
}

// Clicks a button of a table the page redraws on each refresh: found and
// clicked in one step inside the page, so that a redraw between the two
// cannot leave the click a row that is gone.
async function clickNow(page, selector) {
  await page.waitForSelector(selector, { timeout });
  await page.evaluate((s) => document.querySelector(s).click(), selector);
}

// Holds an exclusive lock on `path` in another process (util-linux's
// flock) until release(); resolves once it is held.
async function holdLock(path) {
  const child = spawn("flock", ["--exclusive", path, "sh", "-c", "echo held; exec cat"], { stdio: ["pipe", "pipe", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => { err += d; });
  const ended = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  await new Promise((resolve, reject) => {
    child.stdout.on("data", (d) => { if (String(d).includes("held")) resolve(); });
    ended.then((code) => reject(new Error("flock ended (" + code + "): " + err)));
  });
  return { release: () => { child.stdin.end(); return ended; } };
}

// Ends a live handset with SIGINT (as Ctrl-C does) and resolves with its exit code.
function end(live) {
  return live.child.exitCode !== null ? Promise.resolve(live.child.exitCode)
    : new Promise((resolve) => { live.child.on("exit", (c) => resolve(c)); live.child.kill("SIGINT"); });
}

// The test's own temporary folders, removed at its end.
const folders = [];
function folderOf(prefix) {
  const folder = mkdtempSync(join(tmpdir(), prefix));
  folders.push(folder);
  return folder;
}

const handset = serve();
let saving;
let lock;
let browser;
let status = 0;
try {
  const url = await handset.url;
  if (!url.startsWith("http://127.0.0.1:")) fail("unexpected first line: " + url);
  browser = await puppeteer.launch({
    executablePath: browserPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--no-default-browser-check"],
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 1500 });
  const outside = [];
  // The page's own origin, and downloads it makes of its own data (blob:).
  const origin = url.slice(0, url.indexOf("/", 8));
  page.on("request", (r) => { if (!r.url().startsWith(origin) && !r.url().startsWith("blob:" + origin)) outside.push(r.url()); });
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });

  await page.goto(url, { waitUntil: "domcontentloaded" });
  await page.waitForFunction(() => document.getElementById("status").textContent === "connected", { timeout });
  await page.waitForFunction(() => document.getElementById("log-status").textContent === "following", { timeout });
  // The monitor registers its key event at its first wait.
  await page.waitForFunction(() => /^[1-9]/.test(document.getElementById("registrations").textContent), { timeout });
  step("connected, the monitor waiting");

  // The token, once read, is out of the address bar (and so the history),
  // and a handset without a profile offers no Save.
  if ((await page.evaluate(() => window.location.href)).includes("token=")) fail("the address bar keeps the token");
  if (!(await page.$eval("#save", (b) => b.hidden))) fail("Save is offered without a profile");
  step("the token out of the address bar, no Save without a profile");

  // Slide the keyboard out from the page.
  await page.click("#slide-out");
  await page.waitForFunction(
    () => [...document.querySelectorAll('#log .log-line[data-server="quillonlink"]')]
      .some((l) => l.textContent.includes("[Event Notice] [iIsQWERTYSlideOut = 1]")),
    { timeout });
  await page.waitForSelector('#handset[data-keyboard="out"]', { timeout });
  if ((await textOf(page, "#kb-state")) !== "out") fail("the keyboard is not shown out");
  step("slid out: the monitor's notice in the log, the keyboard drawn out");

  // The log's filter by server.
  await page.select("#log-filter", "hivegate");
  const shown = await page.$$eval('#log .log-line[data-server="quillonlink"]', (ls) => ls.filter((l) => !l.hidden).length);
  if (shown !== 0) fail("the filter by server shows QuillonLink's lines");
  await page.select("#log-filter", "");

  // RegistrySetDword from the call form.
  await page.select("#call-server", "hivegate");
  await page.select("#call-method", "RegistrySetDword");
  const values = ["HKCU", "Software\\Panel", "Counter", "42"];
  const inputs = await page.$$("#call-args input");
  if (inputs.length !== values.length) fail("RegistrySetDword has " + inputs.length + " inputs");
  for (let i = 0; i < values.length; ++i) await inputs[i].type(values[i]);
  await page.click("#call-submit");
  await page.waitForFunction(
    () => [...document.querySelectorAll("#call-result [data-hresult]")].some((e) => e.textContent.includes("RegistrySetDword") || e.dataset.hresult === "S_OK"),
    { timeout });
  const result = await textOf(page, "#call-result");
  if (!result.includes("IHivegate::RegistrySetDword(") || !result.includes("*pResult = 1")) fail("call result: " + result);
  // The value in the registry view.
  await page.waitForSelector('#registry-keys li[data-key="HKEY_CURRENT_USER\\\\Software\\\\Panel"]', { timeout });
  await clickNow(page, '#registry-keys li[data-key="HKEY_CURRENT_USER\\\\Software\\\\Panel"]');
  await page.waitForSelector('#registry-values tr[data-value="Counter"]', { timeout });
  const row = await textOf(page, '#registry-values tr[data-value="Counter"]');
  if (!row.includes("REG_DWORD") || !row.includes("42 (0x0000002A)")) fail("registry view: " + row);
  step("RegistrySetDword from the form, the value in the registry view");

  // Values of other types from the value form: a list of texts and a qword
  // beyond what a double holds, shown back exactly; then one deleted.
  const setValue = async (name, type, data) => {
    await page.$eval("#value-name", (e, v) => { e.value = v; }, name);
    await page.select("#value-type", type);
    await page.$eval("#value-data", (e, v) => { e.value = v; }, data);
    await clickNow(page, '#value-form button[type="submit"]');
    await page.waitForSelector('#registry-values tr[data-value="' + name + '"]', { timeout });
    return textOf(page, '#registry-values tr[data-value="' + name + '"]');
  };
  const list = await setValue("Names", "multiString", '["one", "two"]');
  if (!list.includes("REG_MULTI_SZ") || !list.includes('["one","two"]')) fail("multi-string row: " + list);
  const big = await setValue("Big", "qword", "18446744073709551615");
  if (!big.includes("REG_QWORD") || !big.includes("18446744073709551615 (0xFFFFFFFFFFFFFFFF)")) fail("qword row: " + big);
  await clickNow(page, '#registry-values tr[data-value="Names"] button.delete-value');
  await page.waitForFunction(() => !document.querySelector('#registry-values tr[data-value="Names"]'), { timeout });
  step("a multi-string and a 64-bit qword set from the form and shown back, then deleted");

  // Take the version driver away: GetVersionInfo falls back.
  await clickNow(page, '#devices button[data-device="\\\\ZVV0:"]');
  await page.waitForFunction(() => document.querySelector('#devices button[data-device="\\\\ZVV0:"]').textContent === "Bring back", { timeout });
  await page.select("#call-server", "hivegate");
  await page.select("#call-method", "GetVersionInfo");
  const key = await page.$("#call-args input");
  await key.type("Radio");
  await page.click("#call-submit");
  await page.waitForFunction(() => document.getElementById("call-result").textContent.includes("GetVersionInfo("), { timeout });
  const version = await textOf(page, "#call-result");
  if (!version.includes("CreateFile Fail.") || !version.includes('pszData = "RADIO 7.12.2.8"')) fail("GetVersionInfo: " + version);
  step("\\ZVV0: taken away, GetVersionInfo fell back");

  // Bring it back with a fault: its requests fail with the error typed, and
  // GetVersionInfo says so; cleared, it answers again.
  await clickNow(page, '#devices button[data-device="\\\\ZVV0:"]');
  await page.waitForFunction(() => document.querySelector('#devices button[data-device="\\\\ZVV0:"]').textContent === "Take away", { timeout });
  await clickNow(page, '#devices button[data-fault="\\\\ZVV0:"]');
  await page.waitForFunction(() => document.querySelector('#devices button[data-fault="\\\\ZVV0:"]').textContent === "Clear fault", { timeout });
  await page.click("#call-submit");
  await page.waitForFunction(() => document.getElementById("call-result").textContent.includes("IO control Fail."), { timeout });
  await clickNow(page, '#devices button[data-fault="\\\\ZVV0:"]');
  await page.waitForFunction(() => document.querySelector('#devices button[data-fault="\\\\ZVV0:"]').textContent === "Fail", { timeout });
  step("\\ZVV0: failing on demand, GetVersionInfo shows it, then cleared");

  // A recording from the page: the Record button, its counter, a slide
  // recorded, the download of the file.
  await page.click("#record");
  await page.waitForFunction(() => document.getElementById("record").textContent === "Stop recording", { timeout });
  await page.click("#slide-in");
  await page.waitForFunction(() => /^[1-9]\d* events$/.test(document.getElementById("record-count").textContent),
    { timeout });
  await page.click("#record");
  await page.waitForFunction(() => !document.getElementById("record-download").hidden, { timeout });
  const token = new URL(url).searchParams.get("token");
  const recorded = await page.evaluate(async (t) =>
    (await fetch("/api/record", { headers: { Authorization: "Bearer " + t } })).text(), token);
  if (!recorded.startsWith("handset-recording 1\nhost serve monitor running\n")) fail("no recording: " + recorded.slice(0, 80));
  if (!recorded.includes(' slide {"out":false}')) fail("the slide is not in the recording");
  step("recorded from the page: the slide in the recording, the recording to download");

  // A snapshot loaded from a file: the device it holds taken away.
  await page.click("#snapshot-save");
  await page.waitForFunction(() => document.getElementById("snapshot-message").textContent === "snapshot taken", { timeout });
  const taken = await page.evaluate(async (t) =>
    (await fetch("/api/snapshot", { headers: { Authorization: "Bearer " + t } })).text(), token);
  const file = join(folderOf("panel-"), "phone.snapshot");
  writeFileSync(file, taken.replace("\nregistry\n", "\nabsent \\ZVV0:\nregistry\n"));
  await (await page.$("#snapshot-load")).uploadFile(file);
  await page.waitForFunction(() => document.querySelector('#devices button[data-device="\\\\ZVV0:"]').textContent === "Bring back", { timeout });
  step("a snapshot loaded from a file: \\ZVV0: away as it says");

  // A second handset, on a profile of its own: Save is offered, and a save
  // that fails (the profile's lock held elsewhere; the handset gives up on
  // it after 100 ms and tries again) is marked red with its reason until a
  // save succeeds.
  const folder = folderOf("panel-save-");
  const profile = join(folder, "phone.reg");
  saving = serve(["--registry", profile, "--save-delay", "50"], { HANDSET_LOCK_WAIT_MS: "100" });
  const savingUrl = await saving.url;
  lock = await holdLock(join(folder, ".phone.reg.lock"));
  const second = await browser.newPage();
  second.on("pageerror", (e) => problems.push(e.message));
  second.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  await second.goto(savingUrl, { waitUntil: "domcontentloaded" });
  await second.waitForFunction(() => document.getElementById("status").textContent === "connected", { timeout });
  if (await second.$eval("#save", (b) => b.hidden)) fail("Save is not offered with a profile");
  const savingToken = new URL(savingUrl).searchParams.get("token");
  const set = await second.evaluate(async (t) => (await fetch("/api/registry/value", {
    method: "PUT", headers: { Authorization: "Bearer " + t, "Content-Type": "application/json" },
    body: JSON.stringify({ root: "HKCU", key: "Software\\Panel", name: "Saved", dword: 5 }) })).status, savingToken);
  if (set !== 200) fail("setting a value answered " + set);
  await second.waitForFunction(() => document.getElementById("unsaved").classList.contains("failing"), { timeout })
    .catch(() => fail("no failing save shown: " + saving.errors()));
  const failing = await second.$eval("#unsaved", (e) => ({ text: e.textContent, title: e.title, color: getComputedStyle(e).color }));
  if (!/^1 unsaved change; not saved: .*held its lock/.test(failing.text)) fail("the failing save reads: " + failing.text);
  if (!failing.title.startsWith("the saves fail since ") || !failing.title.includes("held its lock")) fail("its title: " + failing.title);
  if (failing.color !== "rgb(176, 0, 32)") fail("the failing save is not red: " + failing.color);
  step("a failing save marked red with its reason: " + failing.text);
  await lock.release();
  lock = undefined;
  await second.waitForFunction(() => {
    const e = document.getElementById("unsaved");
    return !e.classList.contains("failing") && e.textContent === "" && e.title === "";
  }, { timeout }).catch(async () => fail("the mark stays once saved: " +
    JSON.stringify(await second.$eval("#unsaved", (e) => [e.className, e.textContent, e.title]))));
  if (!readFileSync(profile, "utf8").includes('"Saved"=dword:00000005')) fail("the profile lacks the value once saved");
  step("the lock let go: saved, the mark cleared");

  if (outside.length) fail("the page asked for something elsewhere: " + outside.join(", "));
  if (problems.length) fail("the page reported: " + problems.join("; "));
  mkdirSync(dirname(screenshot), { recursive: true });
  await page.screenshot({ path: screenshot, fullPage: true });
  step("screenshot in " + screenshot);
} catch (e) {
  console.error("panel: " + e.message);
  status = 1;
} finally {
  if (browser) await browser.close();
  if (lock) await lock.release();
  for (const live of [handset, saving]) {
    if (!live) continue;
    const code = await end(live);
    if (code !== 0 && status === 0) {
      console.error("panel: handset serve ended with " + code);
      status = 1;
    }
  }
  for (const folder of folders) rmSync(folder, { recursive: true, force: true });
}
process.exit(status);
