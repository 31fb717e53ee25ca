// Screenshots of the built pages in Debian's Chromium: the main panel in
// preview mode (home, history, dictionary, settings), the frame's banners,
// the dictionary and settings screens in their states, the onboarding
// dialog, and the pill in every
// phase (a stand-in bridge delivers its telemetry). Serves ui/dist on
// 127.0.0.1; writes PNGs to $SHOTS_DIR (default ../build-ui-shots). The main
// screens, every engine drawer and the onboarding dialog are taken at the
// default window size (1060×720) and the minimum (920×620). Exits non-zero
// when a page throws, a shot fails, or a shot's layout breaks: a row whose
// content runs past it or whose items overlap, text that runs out of its box,
// a short label broken onto two lines, a cut placeholder, or a box that
// scrolls sideways.
//
// The program shows these pages in WebKitGTK, which lays text out wider than
// Chromium: it rounds every font size to whole pixels (11.5px is drawn at
// 12px), draws real scroll bars that take room, and lets a scroll box scroll
// sideways as soon as a child's border box reaches into its end padding. The
// stylesheet is served with its font sizes rounded, scroll bars are shown, and
// the last rule is checked by hand, so that what breaks there breaks here.

import { createServer } from "node:http";
import { mkdirSync, readFileSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
import { chromium } from "playwright-core";

const here = resolve(import.meta.dirname, "..");
const dist = join(here, "dist");
const outDir = resolve(process.env.SHOTS_DIR ?? join(here, "..", "build-ui-shots"));
const browserPath = process.env.CHROMIUM ?? "/usr/bin/chromium";
mkdirSync(outDir, { recursive: true });

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
const server = createServer((req, res) => {
  if (req.url === "/favicon.ico") return void res.writeHead(204).end();
  const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
  let body;
  try {
    body = readFileSync(join(dist, path === "/" ? "index.html" : path));
  } catch {
    return void res.writeHead(404).end();
  }
  if (extname(path) === ".css") body = roundFontSizes(body.toString("utf8"));
  res.writeHead(200, { "content-type": types[extname(path)] ?? "application/octet-stream" });
  res.end(body);
});
await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
const origin = `http://127.0.0.1:${server.address().port}`;

// WebKitGTK's font sizes: whole pixels, halves rounded up.
function roundFontSizes(css) {
  return css.replace(/font-size:\s*(\d+(?:\.\d+)?)px/g, (_, px) => `font-size: ${Math.round(Number(px))}px`);
}

// Playwright gives every launch a fresh, empty profile directory of its own,
// and runs it headless; its default of hiding the scroll bars is left out.
const browser = await chromium.launch({
  executablePath: browserPath,
  ignoreDefaultArgs: ["--hide-scrollbars"],
  args: [
    "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
  ],
});

// A stand-in for the shell's bridge: answers get_app_snapshot with the given
// snapshot (or the page's own preview when none) and lets the script emit events.
function stubBridge(snapshot) {
  const listeners = new Map();
  window.__emit = (event, payload) => (listeners.get(event) ?? []).forEach((h) => h(payload));
  window.__VOCALITH_IPC__ = {
    invoke: (cmd) => Promise.resolve(cmd === "get_app_snapshot" ? snapshot : null),
    listen: (event, handler) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return Promise.resolve(() => {});
    },
  };
}

const failures = [];
async function openPage(viewport, scale, snapshot) {
  const page = await browser.newPage({ viewport, deviceScaleFactor: scale });
  page.on("pageerror", (e) => failures.push(`page error: ${e.message}`));
  page.on("console", (m) => m.type() === "error" && failures.push(`console: ${m.text()}`));
  if (snapshot !== undefined) await page.addInitScript(stubBridge, snapshot);
  return page;
}

async function shot(page, name, options = {}) {
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(250);
  await page.screenshot({ path: join(outDir, `${name}.png`), ...options });
  console.log(`${name}.png`);
  await checkLayout(page, name);
}

async function checkLayout(page, name) {
  for (const problem of await page.evaluate(layoutProblems)) failures.push(`${name}: ${problem}`);
}

// Runs in the page: what a reader would see as broken, described by the
// elements' classes and text.
function layoutProblems() {
  const problems = [];
  const describe = (el) =>
    `${el.tagName.toLowerCase()}.${[...el.classList].join(".")} "${(el.textContent || el.placeholder || "").trim().slice(0, 24)}"`;
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== "hidden";
  };
  const scrollsSideways = (el) => ["auto", "scroll"].includes(getComputedStyle(el).overflowX);
  const inFlow = (el) => !["absolute", "fixed"].includes(getComputedStyle(el).position);
  for (const scroller of [document.body, ...document.querySelectorAll("*")]) {
    if (!shown(scroller) || !scrollsSideways(scroller)) continue;
    if (scroller.scrollWidth > scroller.clientWidth + 1) {
      problems.push(`${describe(scroller)} scrolls sideways`);
      continue;
    }
    // WebKit's rule: the end padding counts after each child's border box.
    const box = scroller.getBoundingClientRect();
    const style = getComputedStyle(scroller);
    const room = box.left + parseFloat(style.borderLeftWidth) + scroller.clientWidth - parseFloat(style.paddingRight);
    for (const child of scroller.children) {
      if (shown(child) && inFlow(child) && child.getBoundingClientRect().right > room + 1) {
        problems.push(`${describe(scroller)} scrolls sideways in WebKitGTK: ${describe(child)} reaches into its end padding`);
      }
    }
  }
  // Text of an element itself, not of its children, and the lines it takes.
  const ownTextNodes = (el) => [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
  const lineCount = (el) => {
    const bottoms = new Set();
    for (const node of ownTextNodes(el)) {
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const r of range.getClientRects()) if (r.width > 0) bottoms.add(Math.round(r.bottom));
    }
    return bottoms.size;
  };
  for (const el of document.querySelectorAll("body *")) {
    const text = ownTextNodes(el).map((n) => n.textContent).join("").trim();
    if (!text || !shown(el) || ["SCRIPT", "STYLE", "TEXTAREA", "OPTION", "SELECT"].includes(el.tagName)) continue;
    const style = getComputedStyle(el);
    // An ellipsis is a cut the page chose.
    if (style.display !== "inline" && style.textOverflow !== "ellipsis" && el.scrollWidth > el.clientWidth + 1) {
      problems.push(`${describe(el)} runs out of its box`);
    }
    // A label this short reads as one word: broken, its parts read as two.
    if ([...text].length <= 16 && lineCount(el) > 1) problems.push(`${describe(el)} breaks onto two lines`);
  }
  for (const row of document.querySelectorAll("*")) {
    const style = getComputedStyle(row);
    if (!style.display.includes("flex") || !style.flexDirection.startsWith("row") || !shown(row)) continue;
    if (scrollsSideways(row)) continue;
    const box = row.getBoundingClientRect();
    const items = [...row.children].filter(
      (c) => shown(c) && !["absolute", "fixed"].includes(getComputedStyle(c).position),
    );
    const rects = items.map((c) => c.getBoundingClientRect());
    rects.forEach((r, i) => {
      if (r.right > box.right + 1.5 || r.left < box.left - 1.5) {
        problems.push(`${describe(items[i])} runs out of its row ${describe(row)}`);
      }
      for (let j = i + 1; j < rects.length; j++) {
        const o = rects[j];
        const w = Math.min(r.right, o.right) - Math.max(r.left, o.left);
        const h = Math.min(r.bottom, o.bottom) - Math.max(r.top, o.top);
        if (w > 1.5 && h > 1.5) problems.push(`${describe(items[i])} overlaps ${describe(items[j])}`);
      }
    });
  }
  const ruler = document.createElement("canvas").getContext("2d");
  for (const field of document.querySelectorAll("input[placeholder], textarea[placeholder]")) {
    if (!shown(field) || field.value || field.tagName === "TEXTAREA") continue;
    const style = getComputedStyle(field);
    ruler.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const room = field.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (ruler.measureText(field.placeholder).width > room + 1) problems.push(`${describe(field)} placeholder is cut`);
  }
  return [...new Set(problems)];
}

// The main screens at one window size, each from its top.
async function mainScreens(size, suffix) {
  const page = await openPage(size, 1, screensSnapshot());
  await page.goto(`${origin}/index.html`);
  await page.getByText("洞察总览").first().waitFor();
  await shot(page, `size-${suffix}-home`);
  for (const [tab, name] of [[/口述历史/, "history"], [/个人词库/, "dictionary"], [/引擎与快捷键/, "settings"]]) {
    await page.getByRole("button", { name: tab }).click();
    await shot(page, `size-${suffix}-${name}`);
    await page.evaluate(() => document.querySelector(".main-column").scrollTo(0, 1e6));
    await shot(page, `size-${suffix}-${name}-end`);
  }
  // The settings cards one by one, as the window shows them.
  const cards = page.locator(".card-titled");
  for (let i = 0; i < (await cards.count()); i++) {
    await cards.nth(i).screenshot({ path: join(outDir, `size-${suffix}-settings-card${i}.png`) });
  }
  // Every engine and provider drawer, opened one at a time within its card.
  const heads = page.locator(".engine-head");
  for (let i = 0; i < (await heads.count()); i++) {
    const head = heads.nth(i);
    const title = (await head.locator(".engine-title").textContent()).trim();
    await head.click();
    const card = page.locator(".engine-card").nth(i);
    await card.scrollIntoViewIfNeeded();
    const name = `size-${suffix}-drawer-${i}`;
    await card.screenshot({ path: join(outDir, `${name}.png`) });
    console.log(`${name}.png (${title})`);
    await checkLayout(page, `${name} (${title})`);
  }
  // A tab opens at its top, whatever the previous one was scrolled to.
  await page.getByRole("button", { name: /洞察总览/ }).click();
  const top = await page.evaluate(() => document.querySelector(".main-column").scrollTop);
  if (top !== 0) failures.push(`size-${suffix}: the home tab opened scrolled to ${top}`);
  await page.close();
}

try {
  // Main panel, preview mode.
  const main = await openPage({ width: 1060, height: 720 }, 1);
  await main.goto(`${origin}/index.html`);
  await main.getByText("洞察总览").first().waitFor();
  await shot(main, "main-home");
  // The main column scrolls by itself, not the document.
  await main.evaluate(() => document.querySelector(".main-column").scrollTo(0, 1e6));
  await shot(main, "main-home-end");
  await main.getByRole("button", { name: /口述历史/ }).click();
  await shot(main, "main-history");

  await main.getByRole("button", { name: /引擎与快捷键/ }).click();
  await shot(main, "main-settings-signin");
  // Preview mode answers the probe by itself.
  await main.getByText("豆包流式语音大模型 2.0").click();
  await main.locator(".engine-card.active").getByText("测速").click();
  await main.getByText("⚡ 预览模式模拟测速：118ms").waitFor();

  await mainScreens({ width: 1060, height: 720 }, "1060");
  await mainScreens({ width: 920, height: 620 }, "920");

  // Dictionary: the list, the editor in place, and batch mode.
  const dict = await openPage({ width: 1060, height: 900 }, 1, screensSnapshot());
  await dict.goto(`${origin}/index.html`);
  await dict.getByRole("button", { name: /个人词库/ }).click();
  await dict.getByText("个人专属词库").waitFor();
  await shot(dict, "main-dictionary");
  await dict.locator(".lex-row", { hasText: "张伟" }).click();
  await shot(dict, "main-dictionary-editor");
  await dict.getByText("取消").click();
  await dict.getByText("批量选择删除").click();
  await dict.getByLabel("选择 张伟").check();
  await dict.getByLabel("选择 Vocalith").check();
  await shot(dict, "main-dictionary-batch");

  // Settings: signed in with the panel open, no microphone, drawers open.
  const settings = await openPage({ width: 1060, height: 900 }, 1, screensSnapshot());
  await settings.goto(`${origin}/index.html`);
  await settings.getByRole("button", { name: /引擎与快捷键/ }).click();
  await settings.getByText("管理 ▾").click();
  await shot(settings, "main-settings");
  await settings.getByText("OpenAI / Groq 云端语音大模型").click();
  await settings.getByText("自定义 OpenAI 兼容接口").click();
  await settings.locator(".card-titled").nth(1).screenshot({ path: join(outDir, "main-settings-asr.png") });
  console.log("main-settings-asr.png");
  await settings.locator(".card-titled").nth(2).screenshot({ path: join(outDir, "main-settings-llm.png") });
  console.log("main-settings-llm.png");
  await settings.locator(".card-titled").nth(3).screenshot({ path: join(outDir, "main-settings-switches.png") });
  console.log("main-settings-switches.png");

  // Onboarding over the home screen, signed out, no microphone.
  const onboardingSnapshot = screensSnapshot();
  onboardingSnapshot.config.onboardingCompleted = false;
  onboardingSnapshot.cloudUser = null;
  onboardingSnapshot.isOfficialCloudTrialActive = false;
  onboardingSnapshot.senseVoiceFullFp32 = false;
  for (const [size, name] of [[{ width: 1060, height: 720 }, "main-onboarding"], [{ width: 920, height: 620 }, "main-onboarding-920"]]) {
    const onboarding = await openPage(size, 1, onboardingSnapshot);
    await onboarding.goto(`${origin}/index.html`);
    await onboarding.getByRole("dialog").waitFor();
    await shot(onboarding, name);
    // The finish button is in view without scrolling.
    const finish = await onboarding.getByText("完成配置，开始体验").boundingBox();
    if (!finish || finish.y + finish.height > size.height) failures.push(`${name}: the finish button is below the fold`);
    await onboarding.close();
  }

  // The frame with both banners, a signed-in user and a listening sandbox.
  const framePage = await openPage({ width: 1060, height: 720 }, 1, framedSnapshot());
  await framePage.goto(`${origin}/index.html`);
  await framePage.getByText("发现新版本", { exact: false }).waitFor();
  await shot(framePage, "main-banners");

  // Pill, every phase.
  const pill = await openPage({ width: 240, height: 74 }, 2, null);
  await pill.goto(`${origin}/pill.html`);
  await pill.waitForFunction(() => typeof window.__emit === "function");
  const listening = (mode) => ({ kind: "listening", livePreview: "我们今天", mode });
  const phases = [
    ["pill-idle", { phase: { kind: "idle" } }],
    ["pill-listening-start", { phase: listening("dictate"), recognizedCount: 0 }],
    ["pill-listening-glyphs", { phase: listening("dictate"), recognizedCount: 13, audioLevel: 0.7 }],
    ["pill-listening-compact", { phase: listening("dictate"), recognizedCount: 5, audioLevel: 0.5, enableLiveInlineTyping: true }],
    ["pill-listening-rewrite", { phase: listening("rewriteSelection"), recognizedCount: 5, audioLevel: 0.9 }],
    ["pill-polishing", { phase: { kind: "polishing", rawText: "我们今天做三件事" } }],
    ["pill-completed", { phase: { kind: "completed", finalText: "好的", latencyMs: 212 } }],
    ["pill-saved", { phase: { kind: "savedToClipboard", textPreview: "已存入剪贴板：我们今天做三件事" } }],
    ["pill-error", { phase: { kind: "error", message: "连接失败：无法连接到豆包语音服务，请检查网络或密钥后重试" } }],
    // The program's own no-microphone text, which must be read whole.
    ["pill-error-microphone", { phase: { kind: "error", message: "未找到麦克风，请检查声音设置" } }],
  ];
  const shownWhole = new Set(["pill-error-microphone"]);
  for (const [name, t] of phases) {
    const payload = { audioLevel: 0.3, recognizedCount: 0, enableLiveInlineTyping: false, ...t };
    await pill.evaluate((p) => window.__emit("pill-telemetry", p), payload);
    // Keep feeding the level for a few frames so the wave is drawn at its height.
    for (let i = 0; i < 8; i++) {
      await pill.evaluate((p) => window.__emit("pill-telemetry", p), payload);
      await pill.waitForTimeout(33);
    }
    // Transparent background: the pill window shows only the shell.
    await shot(pill, name, { omitBackground: true });
    if (shownWhole.has(name)) {
      const cut = await pill.evaluate(() => {
        const note = document.querySelector(".pill-note");
        return !note || note.scrollWidth > note.clientWidth;
      });
      if (cut) failures.push(`${name}: the pill's text is cut`);
    }
  }
} catch (e) {
  failures.push(String(e));
} finally {
  await browser.close();
  server.close();
}

if (failures.length) {
  console.error(failures.join("\n"));
  process.exit(1);
}
console.log(`screenshots in ${outDir}`);

// The stored snapshot without banners, with a fuller lexicon, a custom
// trigger combination and a Doubao key of the user's own.
function screensSnapshot() {
  const s = framedSnapshot();
  s.availableUpdate = null;
  s.statusBanner = "";
  s.config.triggerKey = "custom";
  s.config.customHotkey = { vkCode: 75, modifiers: 6, label: "Ctrl + Shift + K" };
  s.activeTriggerDisplayName = "Ctrl + Shift + K";
  s.activeTriggerCompactLabel = "Ctrl + Shift + K";
  s.hasOwnVolcSpeechKey = true;
  const entry = (id, term, aliases, phoneticKey, category, weight) =>
    ({ id, term, aliases, phoneticKey, category, weight, hitCount: 0, createdAt: "2026-02-20T09:00:00Z" });
  s.lexicon.push(
    entry("lex-3", "张伟", ["章威", "张薇", "张维", "章伟", "张为", "掌威"], "zhangwei", "人名/称呼", 10),
    entry("lex-4", "MCP", ["M C P", "麦克劈"], "mcp", "项目/技术", 8),
    entry("lex-5", "周会纪要", [], "zhouhuijiyao", "纪要/备忘", 7),
    entry("lex-6", "宁德时代", ["宁德时待"], "ningdeshidai", "标的/商业", 8),
    // A long term with a long key and several aliases: the row must still read.
    entry("lex-7", "上海浦东发展银行股份有限公司信用卡中心", ["浦发信用卡中心", "浦发卡中心", "SPDB"],
      "shanghaipudongfazhanyinhanggufenyouxiangongsixinyongkazhongxin", "标的/商业", 9),
  );
  return s;
}

// The stored snapshot with a heat map that ends today, whenever the shots are taken.
function framedSnapshot() {
  const s = JSON.parse(readFileSync(join(here, "scripts", "shots-snapshot.json"), "utf8"));
  const counts = [680, 120, 950, 40, 300, 1500, 210];
  const daysBack = [0, 1, 2, 4, 5, 8, 9, 12, 15, 16, 20, 23, 30, 31, 33, 40, 47, 50, 51, 60, 64, 70, 90, 120, 150, 181];
  s.stats.dailyCounts = {};
  daysBack.forEach((n, i) => {
    const d = new Date();
    d.setDate(d.getDate() - n);
    const key = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
    s.stats.dailyCounts[key] = counts[i % counts.length];
  });
  return s;
}
