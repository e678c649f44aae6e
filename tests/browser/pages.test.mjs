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
const PAGES = ["index.html", "editConfig.html", "editTones.html", "listAudio.html",
  "showLog.html", "adminMessage.html", "FFTtest.html", "StateCountyTest.html"];

let dir, program, output = "", browser, port, base;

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

async function openPage(name) {
  const page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
  const errors = [];
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${base}/${name}`);
  await page.waitForFunction(() => window.halvane && window.halvane.connected());
  return { page, errors };
}

before(async () => {
  assert.ok(BINARY, "HALVANE_BIN must name the program");
  fs.mkdirSync(OUT, { recursive: true });
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "halvane-browser-"));
  fs.symlinkSync(path.join(ROOT, "gui"), path.join(dir, "gui"));
  port = await freePort(18020, 18098);
  base = `http://localhost:${port}`;
  fs.writeFileSync(path.join(dir, "config.cfg"), ini({ Section1: {
    tone_offset: "0", mp3_bitrate: "32k", input_device_index: "0", output_device_index: "0",
    audio_threshold: "300", update_interval: "60", email_server: "127.0.0.1", email_port: "1",
    email_security: "none", email_authentication: "0", start_headless: "1",
    gui_remote_access_port: String(port), instance_id: "none" } }));
  fs.writeFileSync(path.join(dir, "tones.cfg"), ini({ Tone1: {
    description: "Engine 1", atone: "600", btone: "900", atonelength: "0.8", btonelength: "0.8",
    record_seconds: "2", release_time: "1" } }));
  program = spawn(BINARY, [], { cwd: dir, stdio: ["ignore", "pipe", "pipe"] });
  program.stdout.on("data", (d) => { output += d; });
  program.stderr.on("data", () => {});
  await eventually(async () => {
    if (program.exitCode !== null) throw new Error("the program ended:\n" + output.slice(-2000));
    return !(await portFree(port));
  }, "the GUI server");
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
});

after(async () => {
  if (browser) await browser.close();
  if (program) {
    program.kill("SIGTERM");
    await new Promise((r) => { program.once("exit", r); setTimeout(r, 5000); });
  }
  fs.writeFileSync(path.join(OUT, "program-output.txt"), output);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test("every page loads without console errors", async () => {
  for (const name of PAGES) {
    const { page, errors } = await openPage(name);
    await page.waitForTimeout(700);
    await page.screenshot({ path: path.join(OUT, name.replace(".html", ".png")), fullPage: true });
    assert.deepEqual(errors, [], name);
    await page.close();
  }
});

test("the live frequency follows a tone played into the device", async () => {
  const { page, errors } = await openPage("index.html");
  const wav = path.join(dir, "tone1000.wav");
  toneWav(wav, [[1000, 3]]);
  const played = new Promise((resolve, reject) => {
    const child = spawn(FEED, ["--wait-capture", "15", wav], { stdio: "ignore" });
    child.on("exit", resolve).on("error", reject);
  });
  await eventually(async () => {
    const f = Number(await page.textContent("#freq"));
    return Math.abs(f - 1000) < 15;
  }, "the frequency readout near 1000 Hz");
  await played;
  await page.screenshot({ path: path.join(OUT, "index-tone.png") });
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
  assert.match(await page.textContent("#msg"), /SMTP port/);
  await page.fill("#email_port", "25");
  await page.click("#save");
  await eventually(async () => (await page.textContent("#msg")) === "saved", "the save");
  const cfg = fs.readFileSync(path.join(dir, "config.cfg"), "utf8");
  assert.match(cfg, /^instance_id = Station 9$/m);
  assert.match(cfg, /^update_interval = 45.0$/m);
  assert.match(cfg, /^email_port = 25$/m);
  await page.reload();
  await page.waitForSelector("#instance_id");
  assert.equal(await page.inputValue("#instance_id"), "Station 9");
  const version = await page.evaluate(() => halvane.call("send_version"));
  assert.equal(version[1], `Station 9 Port ${port}`);
  await page.screenshot({ path: path.join(OUT, "editConfig-saved.png"), fullPage: true });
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
  assert.match(output, /GUI WebSocket refused: Origin "http:\/\/localhost:\d+"/);

  // A rebinding name in the Host header gets nothing either.
  const status = await new Promise((resolve) => {
    http.get({ host: "127.0.0.1", port, path: "/index.html", headers: { Host: `evil.example:${port}` } },
      (res) => { res.resume(); resolve(res.statusCode); });
  });
  assert.equal(status, 403);
});
