// The pages in headless Chromium against the real program on the virtual audio device.
//
// Run with HALVANE_BIN set to the built program; the audio device named by PULSE_SERVER must
// be running (scripts/audio/start). Screenshots go to HALVANE_BROWSER_OUT (default ./output).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const BINARY = process.env.HALVANE_BIN;
const OUT = path.resolve(process.env.HALVANE_BROWSER_OUT || "output");
const FEED = path.join(ROOT, "scripts", "audio", "feed");
const PAGES = ["index.html", "history.html", "editConfig.html", "editTones.html",
  "showLog.html", "adminMessage.html", "FFTtest.html", "heard.html"];
// A phone and a desktop.
const SIZES = [{ width: 390, height: 844 }, { width: 1366, height: 768 }];

let dir, program, output = "", errorOutput = "", browser, port, base, smtp, smtpPort, mailDir;

function portFree(p) {
  return new Promise((resolve) => {
    const s = net.createServer().once("error", () => resolve(false))
      .once("listening", () => s.close(() => resolve(true))).listen(p, "127.0.0.1");
  });
}

async function freePort(from, to) {
  for (let p = from; p <= to; p += 2) if (await portFree(p) && await portFree(p + 1)) return p;
  throw new Error("no free port");
}

async function eventually(check, what, seconds = 20) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error("timed out waiting for " + what + "\n" + output.slice(-3000));
    await new Promise((r) => setTimeout(r, 200));
  }
}

function ini(sections) {
  return Object.entries(sections).map(([name, keys]) =>
    `[${name}]\n` + Object.entries(keys).map(([k, v]) => `${k} = ${v}\n`).join("") + "\n").join("");
}

function toneWav(file, parts) {
  const pieces = parts.map(([freq, secs], i) => {
    const p = path.join(dir, `piece${i}.wav`);
    const synth = freq ? ["synth", String(secs), "sine", String(freq), "vol", "0.5"] : ["trim", "0", String(secs)];
    execFileSync("sox", ["-D", "-n", "-r", "11025", "-c", "1", "-b", "16", p, ...synth]);
    return p;
  });
  execFileSync("sox", ["-D", ...pieces, file]);
}

function feed(file) {
  execFileSync(FEED, ["--wait-capture", "15", file]);
}

// Plays a file into the device while the test goes on; resolves when it has been played.
function playing(file) {
  return new Promise((resolve, reject) => {
    const child = spawn(FEED, ["--wait-capture", "15", file], { stdio: "ignore" });
    child.on("exit", resolve).on("error", reject);
  });
}

async function openPage(name, viewport = { width: 1100, height: 900 }) {
  const page = await browser.newPage({ viewport });
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${base}/${name}`);
  await page.waitForFunction(() => window.halvane && window.halvane.connected());
  return { page, errors };
}

// Starts the program in `cwd` and waits until its GUI server answers.
async function startProgram(cwd, gui_port, settings) {
  fs.writeFileSync(path.join(cwd, "config.cfg"), ini({ Section1: {
    tone_offset: "0", mp3_bitrate: "32k", input_device_index: "0", output_device_index: "0",
    audio_threshold: "300", update_interval: "60", email_server: "127.0.0.1", email_port: "1",
    email_security: "none", email_authentication: "0", start_headless: "1",
    gui_remote_access_port: String(gui_port), instance_id: "none", ...settings } }));
  const child = spawn(BINARY, [], { cwd, stdio: ["ignore", "pipe", "pipe"] });
  child.stdout.on("data", (d) => { output += d; });
  child.stderr.on("data", (d) => { errorOutput += d; });
  await eventually(async () => {
    if (child.exitCode !== null) throw new Error("the program ended:\n" + output.slice(-2000));
    return !(await portFree(gui_port));
  }, "the GUI server");
  return child;
}

async function stopProgram(child) {
  child.kill("SIGTERM");
  await new Promise((r) => { child.once("exit", r); setTimeout(r, 5000); });
}

// This machine's first address that is not loopback (connections from it are "remote").
function ownAddress() {
  for (const list of Object.values(os.networkInterfaces())) {
    for (const a of list) if (a.family === "IPv4" && !a.internal) return a.address;
  }
  return null;
}

function request(options, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(options, (res) => {
      let text = "";
      res.on("data", (d) => { text += d; });
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on("error", reject);
    if (body) req.write(body);
    req.end();
  });
}

before(async () => {
  assert.ok(BINARY, "HALVANE_BIN must name the program");
  fs.mkdirSync(OUT, { recursive: true });
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "halvane-browser-"));
  fs.symlinkSync(path.join(ROOT, "gui"), path.join(dir, "gui"));
  port = await freePort(18020, 18098);
  // The SMTP test server of the e-mail tests, on a port of its own choosing.
  mailDir = path.join(dir, "mail");
  fs.mkdirSync(mailDir);
  smtp = spawn("/usr/bin/python3", [path.join(ROOT, "tests", "delivery", "smtp_server.py"),
    "--mode", "plain-no-starttls", "--outdir", mailDir], { stdio: ["ignore", "pipe", "inherit"] });
  smtpPort = await new Promise((resolve, reject) => {
    let text = "";
    smtp.stdout.on("data", (d) => { text += d; const m = /READY (\d+)/.exec(text); if (m) resolve(Number(m[1])); });
    smtp.on("exit", () => reject(new Error("the SMTP test server ended")));
  });
  base = `http://localhost:${port}`;
  fs.writeFileSync(path.join(dir, "tones.cfg"), ini({ Tone1: {
    description: "Engine 1", atone: "600", btone: "900", atonelength: "0.8", btonelength: "0.8",
    record_seconds: "2", release_time: "1" } }));
  program = await startProgram(dir, port, { email_port: String(smtpPort),
                                            email_from: "station@example.com" });
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
});

after(async () => {
  if (browser) await browser.close();
  if (program) await stopProgram(program);
  if (smtp) smtp.kill("SIGTERM");
  fs.writeFileSync(path.join(OUT, "program-output.txt"), output);
  fs.writeFileSync(path.join(OUT, "program-errors.txt"), errorOutput);
  // A sanitizer build of the program reports on its error output.
  assert.doesNotMatch(errorOutput, /ERROR: \w+Sanitizer|runtime error:|WARNING: ThreadSanitizer/);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// The controls of a page that no screen reader could name.
function unnamedControls(page) {
  return page.evaluate(() => [...document.querySelectorAll("input, select, textarea, meter, audio, button, canvas")]
    .filter((c) => !(c.labels && c.labels.length) && !c.getAttribute("aria-label") &&
                   !c.getAttribute("aria-labelledby") && !(c.tagName === "BUTTON" && c.textContent.trim()) &&
                   !(c.tagName === "CANVAS" && c.getAttribute("role") !== "img"))
    .map((c) => c.outerHTML.slice(0, 120)));
}

test("every page at phone and desktop width: no console errors, no sideways scrolling, named controls", async () => {
  for (const size of SIZES) {
    for (const name of PAGES) {
      const { page, errors } = await openPage(name, size);
      await page.waitForTimeout(500);
      await page.screenshot({ path: path.join(OUT, `${name.replace(".html", "")}-${size.width}.png`), fullPage: true });
      const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      assert.ok(widths[0] <= widths[1], `${name} at ${size.width} px is ${widths[0]} px wide`);
      assert.deepEqual(await unnamedControls(page), [], `${name} at ${size.width} px`);
      assert.equal(await page.getAttribute("header nav a[aria-current=page]", "href"), name);
      assert.equal(await page.getAttribute("#connection", "role"), "status");
      assert.match(await page.textContent("footer"), /^Halvane · GUI port \d+/);
      assert.deepEqual(errors, [], name);
      await page.close();
    }
  }
  // The old recordings address leads to the History page.
  const { page } = await openPage("listAudio.html");
  await page.waitForURL(/history\.html$/);
  await page.close();
});

test("the live frequency follows a tone played into the device", async () => {
  const { page, errors } = await openPage("index.html");
  const wav = path.join(dir, "tone1000.wav");
  toneWav(wav, [[1000, 3]]);
  const played = playing(wav);
  await eventually(async () => {
    const f = Number(await page.textContent("#freq"));
    return Math.abs(f - 1000) < 15;
  }, "the frequency readout near 1000 Hz");
  await played;
  await page.screenshot({ path: path.join(OUT, "index-tone.png") });
  assert.deepEqual(errors, []);
  await page.close();
});

test("Listen plays the channel: the level heard follows a tone played into the device, Stop ends it", async () => {
  const { page, errors } = await openPage("index.html");
  await page.click("#listen");
  await eventually(() => page.evaluate(() => halvaneListen.blocks > 3), "live audio blocks");
  assert.ok(await page.evaluate(() => halvaneListen.level) < 0.02, "quiet before the tone");
  // The moment the level first rises, on the page's clock (the same wall clock as this test's).
  await page.evaluate(() => {
    const shown = halvaneListen.onlevel;
    halvaneListen.onlevel = (level) => {
      if (level > 0.1 && !window.loudAt) window.loudAt = Date.now();
      shown(level);
    };
  });
  const wav = path.join(dir, "listen-tone.wav");
  toneWav(wav, [[null, 1], [1000, 2]]);
  // The program already captures, so the feeder plays at once; its own start (a shell and
  // paplay) still counts in the figure, which is an upper bound.
  const toneAt = Date.now() + 1000;
  const played = new Promise((resolve, reject) => {
    spawn(FEED, [wav], { stdio: "ignore" }).on("exit", resolve).on("error", reject);
  });
  const loudAt = await eventually(() => page.evaluate(() => window.loudAt), "the level to rise");
  console.log(`listen delay: ${((loudAt - toneAt) / 1000).toFixed(2)} s from the tone into the device to the level up in the page`);
  // The first loud block may hold the tone's onset; a block wholly inside the tone follows.
  const loud = await eventually(
    () => page.evaluate(() => (halvaneListen.level > 0.2 ? halvaneListen.level : 0)),
    "a block wholly inside the tone");
  assert.ok(loud < 0.5, `a sine at half scale has an RMS near 0.35, not ${loud}`);
  await played;
  await eventually(() => page.evaluate(() => halvaneListen.level < 0.02), "quiet after the tone");
  await page.click("#listenStop");
  assert.equal(await page.evaluate(() => halvaneListen.listening), false);
  assert.equal(await page.isDisabled("#listen"), false);
  await eventually(() => output.includes("Live listening from 127.0.0.1 ended"), "the stream's end in the log");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a status line appears on the page when a page is detected", async () => {
  const { page } = await openPage("index.html");
  const wav = path.join(dir, "page.wav");
  toneWav(wav, [[null, 0.5], [600, 1.0], [900, 1.0], [null, 1.0]]);
  feed(wav);
  await eventually(async () => /Engine 1 page received at \d\d:\d\d:\d\d on \d\d\/\d\d\/\d\d/
    .test(await page.textContent("#status")), "the status line");
  await page.screenshot({ path: path.join(OUT, "index-status-line.png") });
  await page.close();
});

test("settings round-trip through the settings page", async () => {
  const { page, errors } = await openPage("editConfig.html");
  await page.waitForSelector("#instance_id");
  await page.fill("#instance_id", "Station 9");
  await page.fill("#update_interval", "45");
  await page.fill("#email_port", "2x5");
  await page.click("#save");
  await page.waitForSelector("#msg.error");
  assert.match(await page.textContent("#msg"), /SMTP port: a port is a whole number from 1 to 65535/);
  await page.fill("#email_port", ` ${smtpPort}`);  // blanks around a whole number are fine
  await page.click("#save");
  await eventually(async () => (await page.textContent("#msg")) === "saved", "the save");
  const cfg = fs.readFileSync(path.join(dir, "config.cfg"), "utf8");
  assert.match(cfg, /^instance_id = Station 9$/m);
  assert.match(cfg, /^update_interval = 45.0$/m);
  assert.match(cfg, new RegExp(`^email_port = ${smtpPort}$`, "m"));
  await page.reload();
  await page.waitForSelector("#instance_id");
  assert.equal(await page.inputValue("#instance_id"), "Station 9");
  const version = await page.evaluate(() => halvane.call("send_version"));
  assert.equal(version[1], `Station 9 Port ${port}`);
  await page.screenshot({ path: path.join(OUT, "editConfig-saved.png"), fullPage: true });
  assert.deepEqual(errors, []);
  await page.close();
});

test("a tone set added in the tone page is detected after the save", async () => {
  const { page, errors } = await openPage("editTones.html");
  await page.waitForSelector("text=loaded 1 tone set(s)");
  await page.click("#addTone");
  const fields = { description: "Engine 2", atone: "700", btone: "1100", atonelength: "0.8",
                   btonelength: "0.8", record_seconds: "2", release_time: "1" };
  for (const [name, value] of Object.entries(fields)) {
    await page.fill(`#editorFields input[data-field=${name}]`, value);
  }
  // A refused value is marked beside its field; the set is not taken until it is mended.
  await page.fill("#editorFields input[data-field=atone]", "seven hundred");
  await page.click("#editorOk");
  const reason = await page.evaluate(() => {
    const input = document.querySelector("#editorFields input[data-field=atone]");
    return document.getElementById(input.id + "-reason").textContent;
  });
  assert.match(reason, /a number/);
  assert.match(await page.textContent("#editorFields"), /A tone \(Hz\)/);
  await page.fill("#editorFields input[data-field=atone]", "700");
  await page.click("#editorOk");
  assert.match(await page.textContent("#msg"), /^added Tone2 \(Engine 2\) - not saved yet; 2 tone set\(s\)$/);
  await page.screenshot({ path: path.join(OUT, "editTones-added.png"), fullPage: true });
  await page.click("#save");
  await eventually(async () => (await page.textContent("#msg")) === "saved to tones.cfg", "the save", 130);
  const tones = fs.readFileSync(path.join(dir, "tones.cfg"), "utf8");
  assert.match(tones, /\[Tone2\]\ndescription = Engine 2\natone = 700\n/);

  const status = await openPage("index.html");
  const wav = path.join(dir, "page2.wav");
  toneWav(wav, [[null, 0.5], [700, 1.0], [1100, 1.0], [null, 1.0]]);
  feed(wav);
  await eventually(async () => /Engine 2 page received at/.test(await status.page.textContent("#status")),
    "the status line of the new tone set");
  assert.deepEqual(errors, []);
  await status.page.close();
  await page.close();
});

test("the tone editor shows load errors in red and asks before saving an empty list", async () => {
  const { page, errors } = await openPage("editTones.html");
  await page.waitForSelector("text=/loaded \\d+ tone set\\(s\\) from tones.cfg/");
  await page.fill("#file", "missing.cfg");
  await page.click("#load");
  await page.waitForSelector("#msg.error");
  assert.match(await page.textContent("#msg"), /missing\.cfg does not exist/);
  assert.equal(await page.locator("#rows tr").count(), 0);

  // Back to tones.cfg, every set deleted: Save asks first, and a "no" writes nothing.
  const before = fs.readFileSync(path.join(dir, "tones.cfg"), "utf8");
  await page.fill("#file", "tones.cfg");
  await page.click("#load");
  await page.waitForSelector("#msg.ok");
  const dialogs = [];
  let answer = true;
  page.on("dialog", (d) => { dialogs.push(d.message()); return answer ? d.accept() : d.dismiss(); });
  while (await page.locator("#rows tr").count() > 0) {
    await page.locator("#rows tr button", { hasText: "Delete" }).first().click();
  }
  answer = false;
  dialogs.length = 0;
  await page.click("#save");
  await eventually(async () => (await page.textContent("#msg")) === "not saved", "the refusal");
  assert.equal(dialogs.length, 1);
  assert.match(dialogs[0], /empty.*removes every tone set/);
  assert.equal(fs.readFileSync(path.join(dir, "tones.cfg"), "utf8"), before);
  // Confirmed, the empty list is saved (to a file of its own: the station keeps its sets).
  answer = true;
  await page.fill("#file", "none.cfg");
  await page.click("#save");
  await eventually(async () => (await page.textContent("#msg")) === "saved to none.cfg", "the save");
  assert.equal(fs.readFileSync(path.join(dir, "none.cfg"), "utf8"), "");
  await page.screenshot({ path: path.join(OUT, "editTones-errors.png"), fullPage: true });
  assert.deepEqual(errors, []);
  await page.close();
});

test("a tone set added from the Heard page detects the next page of it", async () => {
  const status = await openPage("index.html");
  const wav = path.join(dir, "unknown.wav");
  toneWav(wav, [[null, 0.5], [750, 1.2], [1250, 1.2], [null, 1.5]]);
  feed(wav);
  await eventually(() => /tones heard with no tone set: A 7\d\d\.\d Hz 1\.\d s, B 12\d\d\.\d Hz/.test(output),
    "the line of the unknown pair");
  const { page, errors } = await openPage("heard.html");
  const row = page.locator("#rows tr").first();
  await row.locator("button.add").waitFor();
  assert.match(await row.textContent(), /A 7\d\d\.\d, B 12\d\d\.\d/);
  // Play loads the clip kept of the pair (1 s before it, 2.4 s of tones, 0.5 s after, widened
  // to whole blocks) and plays it.
  await row.locator("button.play").click();
  const player = row.locator("audio");
  await player.waitFor();
  await player.evaluate((a) => { a.muted = true; });  // not into the device the program hears
  await eventually(() => player.evaluate((a) => a.readyState >= 1 && a.currentTime > 0),
    "the clip playing");
  const clip = await player.evaluate((a) => ({ duration: a.duration, error: a.error && a.error.code }));
  assert.equal(clip.error, null);
  assert.ok(clip.duration >= 3.6 && clip.duration <= 4.9, "clip of " + clip.duration + " s");
  await player.evaluate((a) => a.pause());
  await page.screenshot({ path: path.join(OUT, "heard.png"), fullPage: true });
  await row.locator("button.add").click();
  await page.waitForSelector("#editor[open]");
  const field = (name) => page.inputValue(`#editorFields input[data-field=${name}]`);
  assert.ok(Math.abs(Number(await field("atone")) - 750) < 3.75, await field("atone"));
  assert.ok(Math.abs(Number(await field("btone")) - 1250) < 6.25, await field("btone"));
  for (const name of ["atonelength", "btonelength"]) {
    assert.ok(Math.abs(Number(await field(name)) - 1.0) <= 0.21, name + " " + await field(name));
  }
  assert.equal(await field("tone_tolerance"), "0.02");
  const description = await field("description");
  await page.fill("#editorFields input[data-field=record_seconds]", "2");
  await page.screenshot({ path: path.join(OUT, "editTones-from-heard.png"), fullPage: true });
  await page.click("#editorOk");
  await page.click("#save");
  await eventually(async () => (await page.textContent("#msg")) === "saved to tones.cfg", "the save", 130);

  feed(wav);
  await eventually(async () => (await status.page.textContent("#status")).includes(description + " page received at"),
    "the status line of the tone set added from the Heard page");
  assert.deepEqual(errors, []);
  assert.deepEqual(status.errors, []);
  await page.close();
  await status.page.close();
});

test("tone check measures a reference tone, applies the tone_offset factor, and settings refuse one out of range", async () => {
  const { page, errors } = await openPage("FFTtest.html");
  await page.fill("#expected", "1000");
  const wav = path.join(dir, "tone1010.wav");
  toneWav(wav, [[1010, 5]]);
  // Measures while the tone plays; returns the measured frequency.
  const measure = async () => {
    const played = playing(wav);
    await eventually(async () => Number(await page.evaluate(() => halvane.call("pass_max_audio_level"))) > 4000,
      "the tone at the station");
    await page.click("#measure");
    await eventually(async () => (await page.textContent("#measured")) !== "-" ||
      /error/.test(await page.getAttribute("#advice", "class")), "the measurement");
    await played;
    return Number(await page.textContent("#measured"));
  };
  // With tone_offset 0 in effect the advice is expected / measured - 1 (about -0.0099), never a
  // difference in Hz.
  const first = await measure();
  assert.ok(Math.abs(first - 1010) < 1, String(first));
  const offset = Number(await page.textContent("#offset"));
  // (the measured value as shown is rounded to 0.01 Hz)
  assert.ok(Math.abs(offset - (1000 / first - 1)) < 1e-5, String(offset));
  await page.click("#apply");
  await page.waitForSelector("#advice.ok");
  assert.match(fs.readFileSync(path.join(dir, "config.cfg"), "utf8"), /^tone_offset = -0\.009[789]\d*$/m);
  // The next 1010 Hz tone reads as the expected 1000 Hz.
  const second = await measure();
  assert.ok(Math.abs(second - 1000) <= 1, String(second));
  await page.screenshot({ path: path.join(OUT, "FFTtest-advice.png") });
  await page.evaluate(() => halvane.call("update_tone_offset", 0));
  assert.deepEqual(errors, []);
  await page.close();

  const settings = await openPage("editConfig.html");
  await settings.page.waitForSelector("#tone_offset");
  await settings.page.fill("#tone_offset", "-11.07");
  await settings.page.click("#save");
  await settings.page.waitForSelector("#msg.error");
  assert.match(await settings.page.textContent("#tone_offset-reason"), /is outside -0\.2 to 0\.2: it is a factor/);
  // The station refuses it too, with the reason.
  const refused = await settings.page.evaluate(() => {
    const doc = { Section1: {} };
    return halvane.call("send_config_json").then((text) => {
      Object.assign(doc, JSON.parse(text));
      doc.Section1.tone_offset = "-11.07";
      return halvane.call("receive_config_json", JSON.stringify(doc));
    }).then(() => "taken", (e) => String(e && e.message ? e.message : e));
  });
  assert.match(refused, /outside -0\.2 to 0\.2: it is a factor/);
  assert.match(fs.readFileSync(path.join(dir, "config.cfg"), "utf8"), /^tone_offset = 0(\.0)?$/m);
  assert.deepEqual(settings.errors, []);
  await settings.page.close();
});

test("an e-mail sent from the admin page reaches the SMTP server", async () => {
  const { page, errors } = await openPage("adminMessage.html");
  await page.fill("#to", "crew@example.com");
  await page.fill("#subject", "Admin check");
  await page.fill("#body", "Hello from the station");
  await page.click("#send");
  // Nothing is marked before the operator has typed.
  const fresh = await openPage("adminMessage.html");
  assert.equal(await fresh.page.$eval("#to", (e) => e.matches(":user-invalid") || e.classList.contains("invalid")), false);
  await fresh.page.close();
  await eventually(async () => /^Sent successfully to:crew@example.com$/.test(await page.textContent("#msg")), "the result", 40);
  await eventually(async () => /Admin check .*Group Email Sent at/.test(await page.textContent("#status")),
    "the status line of the e-mail");
  const files = fs.readdirSync(mailDir).filter((f) => f.endsWith(".json"));
  assert.equal(files.length, 1);
  const stored = JSON.parse(fs.readFileSync(path.join(mailDir, files[0]), "utf8"));
  assert.match(JSON.stringify(stored), /Admin check/);
  assert.match(JSON.stringify(stored), /crew@example.com/);
  await page.screenshot({ path: path.join(OUT, "adminMessage-sent.png"), fullPage: true });
  assert.deepEqual(errors, []);
  await page.close();
});

// MPEG 2.5 layer III frames (32 kbit/s, 11025 Hz, mono): 208 bytes, 576 samples each.
function mp3Frames(count) {
  const frame = Buffer.alloc(208);
  frame.set([0xff, 0xe3, 0x40, 0xc0]);
  return Buffer.concat(Array(count).fill(frame));
}

test("History and the Live page show a delivered page and a failed one with its reason", async () => {
  const audio = path.join(dir, "audio");
  fs.writeFileSync(path.join(audio, "Rescue_7_2026_01_02_03_04_05.mp3"), mp3Frames(200));
  fs.writeFileSync(path.join(audio, "Rescue_7_2026_01_02_03_04_05.amr"), Buffer.from("#!AMR\n"));
  // Two pages in the program's journal, written beside it as another reader of the file would.
  const heard = Math.floor(new Date(2026, 0, 2, 3, 4, 5).getTime() / 1000);
  const files = JSON.stringify(["./audio/Rescue_7_2026_01_02_03_04_05.mp3",
    "./audio/Rescue_7_2026_01_02_03_04_05.amr"]);
  execFileSync("sqlite3", ["-cmd", ".timeout 5000", path.join(dir, "halvane.db"), `
    INSERT INTO pages (heard_unix, tone_set, description, files, stage)
      VALUES (${heard}, 'Tone7', 'Rescue 7', '${files}', 'done');
    INSERT INTO deliveries (page_id, kind, recipients, attempts, state)
      VALUES (last_insert_rowid(), 'mp3_email', 'crew@example.org', 1, 'sent');
    INSERT INTO pages (heard_unix, tone_set, description, files, stage)
      VALUES (${heard + 3600}, 'Tone9', 'Tanker 9', '[]', 'done');
    INSERT INTO deliveries (page_id, kind, recipients, attempts, last_error, state)
      VALUES (last_insert_rowid(), 'mp3_email', 'crew@example.org', 3, '550 mailbox unavailable', 'failed');`]);
  {
    const { page, errors } = await openPage("index.html");
    const last = page.locator("#lastPages li", { hasText: "Tanker 9" });
    await last.waitFor({ timeout: 15000 });
    assert.match(await last.textContent(), /\u2717 mp3 email \(550 mailbox unavailable\)/);
    assert.match(await page.locator("#lastPages li", { hasText: "Rescue 7" }).textContent(), /\u2713 mp3 email/);
    assert.deepEqual(errors, []);
    await page.close();
  }
  for (const size of SIZES) {
    const { page, errors } = await openPage("history.html", size);
    const made = page.locator("#rows tr", { hasText: "Rescue 7" });
    const failed = page.locator("#rows tr", { hasText: "Tanker 9" });
    await made.waitFor();
    assert.match(await made.textContent(), /Recording made/);
    assert.match(await made.textContent(), /MP3 e-mail to crew@example\.org: sent/);
    assert.match(await made.textContent(), /10 s/);  // 200 frames of 576 samples at 11025 Hz
    // The time in the machine's locale.
    const when = await page.evaluate(() => localTime(new Date(2026, 0, 2, 3, 4, 5).getTime() / 1000));
    assert.ok((await made.textContent()).includes(when), when);
    assert.match(await made.locator("audio").getAttribute("aria-label"), /^Recording of Rescue 7 at /);
    assert.equal(await made.locator("a", { hasText: "Download AMR" }).count(), 1);
    assert.match(await failed.textContent(), /Recording failed: no recording was made/);
    assert.match(await failed.textContent(),
      /MP3 e-mail to crew@example\.org: failed after 3 attempts - 550 mailbox unavailable/);
    const widths = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    assert.ok(widths[0] <= widths[1], `History at ${size.width} px is ${widths[0]} px wide`);
    await page.screenshot({ path: path.join(OUT, `history-pages-${size.width}.png`), fullPage: true });
    assert.deepEqual(errors, []);
    await page.close();
  }
  // The AMR recording goes out with its own type, to be played or saved as audio.
  const amr = await request({ host: "127.0.0.1", port, path: "/audio/Rescue_7_2026_01_02_03_04_05.amr" });
  assert.equal(amr.status, 200);
  assert.equal(amr.headers["content-type"], "audio/amr");
});

test("the Log page opens an 18 MB log at once and shows its last 2,000 lines", async () => {
  const logs = fs.readdirSync(path.join(dir, "logfiles")).filter((f) => /^log_.*\.txt$/.test(f)).sort();
  const log = path.join(dir, "logfiles", logs[logs.length - 1]);
  // About a day with an open squelch: mostly frequency lines.
  const block = [];
  for (let i = 0; i < 1000; i++) {
    block.push(i % 5 ? `${(1000 + i / 10).toFixed(1)} ${1200 + i} 1797000000.${i}` : `line ${i} of the filler`);
  }
  const text = block.join("\n") + "\n";
  const fd = fs.openSync(log, "a");
  for (let written = 0; written < 18 << 20; written += text.length) fs.writeSync(fd, text);
  fs.writeSync(fd, "the last filler line\n");
  fs.closeSync(fd);
  assert.ok(fs.statSync(log).size >= 18 << 20);

  for (const size of SIZES) {
    const page = await browser.newPage({ viewport: size });
    const started = Date.now();
    await page.goto(`${base}/showLog.html`);
    await page.waitForFunction(() => /the last filler line/.test(document.getElementById("log").textContent),
      null, { timeout: 5000 });  // a hang bound only; the figure goes to BENCHMARKS.md
    const ms = Date.now() - started;
    // The page's first call alone: the last 2,000 lines of the 18 MB log, read, sent and parsed.
    const call = await page.evaluate(async () => {
      const t = performance.now();
      const piece = await halvane.call("send_log_since", -1, "", 2000);
      return [Math.round(performance.now() - t), piece.text.length];
    });
    const loaded = await page.evaluate(() => Math.round(performance.getEntriesByType("navigation")[0].domContentLoadedEventEnd));
    fs.appendFileSync(path.join(OUT, "log-open-ms.txt"),
      `${size.width} px: shown ${ms} ms after the request (page loaded at ${loaded} ms); the call alone ${call[0]} ms for ${call[1]} bytes\n`);
    // Frequency lines are hidden at first; shown, the page holds the last 2,000 lines.
    assert.doesNotMatch(await page.textContent("#log"), /^1000\.1 1201 /m);
    await page.uncheck("#hideFreq");
    const lines = (await page.textContent("#log")).split("\n");
    assert.ok(lines.length <= 2000 && lines.length > 1500, `${lines.length} lines`);
    await page.fill("#search", "line 995 of");
    await page.check("#hideFreq");
    assert.match(await page.textContent("#log"), /^line 995 of the filler$/m);
    assert.doesNotMatch(await page.textContent("#log"), /line 990 of/);
    // A line added later arrives by itself.
    await page.fill("#search", "");
    fs.appendFileSync(log, `added after opening ${size.width}\n`);
    await page.waitForFunction((w) => document.getElementById("log").textContent.includes(`added after opening ${w}`),
      size.width, { timeout: 10000 });
    await page.screenshot({ path: path.join(OUT, `showLog-18MB-${size.width}.png`) });
    await page.close();
  }
});

test("a refused settings value is shown beside its field, in view, at both sizes", async () => {
  for (const size of SIZES) {
    const { page, errors } = await openPage("editConfig.html", size);
    await page.waitForSelector("#email_port");
    const before = fs.readFileSync(path.join(dir, "config.cfg"), "utf8");
    await page.fill("#email_port", "99999");
    await page.fill("#email_from", "100% <station@example.com>");
    await page.click("#save");
    await page.waitForSelector("#msg.error");
    assert.equal(await page.textContent("#email_port-reason"), 'a port is a whole number from 1 to 65535, not "99999"');
    assert.match(await page.textContent("#email_from-reason"), /a lone % cannot be stored/);
    assert.equal(await page.getAttribute("#email_from", "aria-invalid"), "true");
    // The first refused field (From address comes first) is scrolled into view and focused.
    assert.equal(await page.evaluate(() => document.activeElement.id), "email_from");
    const box = await page.locator("#email_from-reason").boundingBox();
    assert.ok(box && box.y >= 0 && box.y + box.height <= size.height, JSON.stringify(box));
    assert.equal(fs.readFileSync(path.join(dir, "config.cfg"), "utf8"), before);
    // Yes/no settings are switches.
    assert.equal(await page.getAttribute("#bcc", "role"), "switch");
    // "Verizon" is offered once.
    assert.deepEqual(await page.$$eval("#email_send_sequential option", (o) => o.map((x) => x.value)),
      ["none", "all", "Verizon"]);
    await page.screenshot({ path: path.join(OUT, `editConfig-refused-${size.width}.png`) });
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test("the squelch is saved on Enter or release, never at an arrow step or Home", async () => {
  const { page, errors } = await openPage("index.html", SIZES[0]);
  await eventually(async () => (await page.inputValue("#squelchNumber")) === "300", "the squelch level");
  assert.equal(await page.getAttribute("#squelch", "max"), await page.getAttribute("#squelchNumber", "max"));
  const cfg = () => /^audio_threshold = (\d+)$/m.exec(fs.readFileSync(path.join(dir, "config.cfg"), "utf8"))[1];
  await page.focus("#squelch");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("Home");
  await page.waitForTimeout(500);
  assert.equal(await page.inputValue("#squelchNumber"), "1");
  assert.equal(cfg(), "300");
  await page.fill("#squelchNumber", "450");
  await page.press("#squelchNumber", "Enter");
  await eventually(() => cfg() === "450", "the save on Enter");
  assert.equal(await page.inputValue("#squelch"), "450");
  await page.fill("#squelchNumber", "300");
  await page.click("#squelchSave");
  let shown = "";
  await eventually(async () => { shown = await page.textContent("#squelchMsg"); return cfg() === "300"; },
    "the save with Set", 20).catch((e) => { throw new Error(`${e.message.slice(0, 60)} (the page says "${shown}")`); });
  assert.deepEqual(errors, []);
  await page.close();
});

test("the test-page button runs a page of the chosen set through the detector", async () => {
  const { page, errors } = await openPage("index.html");
  await eventually(async () => (await page.inputValue("#testSet")) === "Engine 1", "the tone sets");
  await page.click("#testPage");
  await eventually(async () => (await page.textContent("#testMsg")) === "test page of Engine 1 started",
    "the answer");
  await eventually(async () => /Engine 1 page received at/.test(await page.textContent("#status")),
    "the page's status line");
  assert.match(output, /test page of Engine 1 - delivered to every list/);
  assert.deepEqual(errors, []);
  await page.close();
});

// It takes the audio server away from the program for a few seconds; the tests after it start
// programs of their own.
test("the Live page banner follows the audio server's loss and return", async () => {
  const { page, errors } = await openPage("index.html");
  const state = () => page.getAttribute("#banner", "data-state");
  await eventually(async () => (await state()) === "listening", "the banner saying Listening");
  assert.equal(await page.textContent("#banner"), "Listening");
  execFileSync(path.join(ROOT, "scripts", "audio", "stop"));
  try {
    await eventually(async () => (await state()) === "audio_down", "the banner saying so", 10);
    assert.match(await page.textContent("#banner"), /^Audio input down since \d\d:\d\d:\d\d/);
    await eventually(async () => (await page.textContent("#freq")) === "-", "no stale frequency", 2);
    await page.screenshot({ path: path.join(OUT, "index-audio-down.png") });
    // The station's own state: a reload shows the same.
    await page.reload();
    await page.waitForFunction(() => window.halvane && window.halvane.connected());
    await eventually(async () => (await state()) === "audio_down", "the banner after a reload", 5);
  } finally {
    execFileSync(path.join(ROOT, "scripts", "audio", "start"));
  }
  await eventually(async () => (await state()) === "listening", "the banner back to Listening", 10);
  assert.deepEqual(errors, []);
  await page.close();
});

test("a WebSocket from a page of another origin is refused", async () => {
  // A page from another server on this machine tries the call channel.
  const evil = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html");
    res.end(`<script>
      window.result = new Promise((resolve) => {
        const ws = new WebSocket("ws://localhost:${port}/ws");
        ws.onopen = () => { ws.send(JSON.stringify({id: 1, call: "send_config_json", args: []})); };
        ws.onmessage = (e) => resolve("answered: " + e.data);
        ws.onerror = () => resolve("refused");
        ws.onclose = () => resolve("refused");
      });
    </script>`);
  });
  await new Promise((r) => evil.listen(port + 1, "127.0.0.1", r));
  try {
    const page = await browser.newPage();
    await page.goto(`http://localhost:${port + 1}/`);
    assert.equal(await page.evaluate(() => window.result), "refused");
    await page.close();
  } finally {
    evil.close();
  }
  await eventually(() => /GUI WebSocket refused: Origin "http:\/\/localhost:\d+"/.test(output),
    "the console line");

  // A rebinding name in the Host header gets nothing either.
  const status = await new Promise((resolve) => {
    http.get({ host: "127.0.0.1", port, path: "/index.html", headers: { Host: `evil.example:${port}` } },
      (res) => { res.resume(); resolve(res.statusCode); });
  });
  assert.equal(status, 403);
});

test("other computers must log in with the GUI password", async (t) => {
  const address = ownAddress();
  if (!address) { t.skip("this machine has no address other than loopback"); return; }
  await stopProgram(program);  // one program on the audio device at a time
  program = null;
  const remoteDir = fs.mkdtempSync(path.join(os.tmpdir(), "halvane-remote-"));
  fs.symlinkSync(path.join(ROOT, "gui"), path.join(remoteDir, "gui"));
  const remotePort = await freePort(port + 2, 18098);
  const from = { host: address, port: remotePort, localAddress: address,
                 headers: { Host: `${address}:${remotePort}` } };
  try {
    // Remote access on, no password: refused with a page that says why, and a console line.
    let child = await startProgram(remoteDir, remotePort, { allow_remote_access: "1" });
    let r = await request({ ...from, path: "/index.html" });
    assert.equal(r.status, 403);
    assert.match(r.text, /no GUI password is set/);
    await eventually(() => output.includes(
      `Remote GUI connection from ${address} refused - no GUI password is set`), "the console line");
    // The same machine over loopback needs nothing.
    r = await request({ host: "127.0.0.1", port: remotePort, path: "/index.html" });
    assert.equal(r.status, 200);
    await stopProgram(child);

    // With a password: the login form, a wrong password refused, the right one gives a session.
    child = await startProgram(remoteDir, remotePort, {
      allow_remote_access: "1", gui_password: Buffer.from("open sesame").toString("base64") });
    r = await request({ ...from, path: "/index.html" });
    assert.equal(r.status, 401);
    assert.match(r.text, /name="password"/);
    const post = (password) => request({ ...from, method: "POST", path: "/halvane-login",
      headers: { ...from.headers, "Content-Type": "application/x-www-form-urlencoded" } },
      "password=" + encodeURIComponent(password));
    r = await post("wrong");
    assert.equal(r.status, 401);
    assert.match(r.text, /Wrong password/);
    assert.equal(r.headers["set-cookie"], undefined);

    const page = await browser.newPage();
    await page.goto(`http://${address}:${remotePort}/index.html`);
    await page.fill("input[name=password]", "open sesame");
    await page.click("button[type=submit]");
    await page.waitForFunction(() => window.halvane && window.halvane.connected());
    const version = await page.evaluate(() => halvane.call("send_version"));
    assert.equal(version[1], ` Port ${remotePort}`);
    await page.screenshot({ path: path.join(OUT, "remote-logged-in.png") });
    await page.close();
    await stopProgram(child);
  } finally {
    fs.rmSync(remoteDir, { recursive: true, force: true });
  }
});
