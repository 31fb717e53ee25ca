import { act, render } from "@testing-library/react";
import { Profiler } from "react";
import { describe, expect, it, vi } from "vitest";
import { glyphRow } from "../src/pill/glyphs";
import { PillApp } from "../src/pill/PillApp";
import { drawWave, smoothLevel, surfaceSize } from "../src/pill/wave";
import type { DictationPhase, PillTelemetry } from "../src/shared/types";
import { fakeCanvas, fakeDisplay } from "./canvas";
import { installBridge } from "./mockBridge";

// The wave draws as it would; the calls tell which smoothed level each frame drew.
vi.mock("../src/pill/wave", async (importOriginal) => {
  const actual = await importOriginal<typeof import("../src/pill/wave")>();
  return { ...actual, drawWave: vi.fn(actual.drawWave) };
});

/** The smoothed level and the wave's time of each frame drawn since the last call. */
function drawnFrames(): { level: number; seconds: number }[] {
  const frames = vi.mocked(drawWave).mock.calls.map((call) => ({ level: call[3], seconds: call[4] }));
  vi.mocked(drawWave).mockClear();
  return frames;
}

describe("glyph row", () => {
  const cases = [
    { n: 0, ks: [] as number[] },
    { n: 1, ks: [0] },
    { n: 7, ks: [0, 1, 2, 3, 4, 5, 6] },
    { n: 12, ks: [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11] },
    { n: 13, ks: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12] },
    { n: 100, ks: [88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99] },
  ];
  it.each(cases)("$n recognised characters", ({ n, ks }) => {
    const row = glyphRow(n);
    expect(row.map((g) => g.k)).toEqual(ks);
    expect(row.map((g) => g.char)).toEqual(ks.map((k) => ["•", "·", "✦", "•", "▪", "·"][k % 6]));
    expect(row.filter((g) => g.newest).map((g) => g.k)).toEqual(ks.slice(-1));
  });
});

describe("level smoothing", () => {
  const cases = [
    { name: "rises 36 % of the gap", from: 0.06, level: 1, to: 0.06 + 0.94 * 0.36 },
    { name: "falls 14 % of the gap", from: 1, level: 0.06, to: 1 - 0.94 * 0.14 },
    { name: "a level above 1 counts as 1", from: 0.5, level: 7, to: 0.5 + 0.5 * 0.36 },
    { name: "a level below 0.06 counts as 0.06", from: 0.5, level: 0, to: 0.5 - 0.44 * 0.14 },
    { name: "a broken level counts as 0.06", from: 0.5, level: Number.NaN, to: 0.5 - 0.44 * 0.14 },
    { name: "steady at the target", from: 0.3, level: 0.3, to: 0.3 },
  ];
  it.each(cases)("$name", ({ from, level, to }) => {
    expect(smoothLevel(from, level)).toBeCloseTo(to, 10);
  });

  const sizes = [
    { w: 88, h: 14, ratio: 1.5, px: [132, 21] },
    { w: 64, h: 16, ratio: 2, px: [128, 32] },
    { w: 88, h: 14, ratio: 0, px: [88, 14] },
  ];
  it.each(sizes)("surface of $w × $h at ratio $ratio", ({ w, h, ratio, px }) => {
    expect(surfaceSize(w, h, ratio)).toEqual(px);
  });
});

function telemetry(phase: DictationPhase, extra: Partial<PillTelemetry> = {}): PillTelemetry {
  return { phase, audioLevel: 0.4, recognizedCount: 0, enableLiveInlineTyping: false, ...extra };
}

/** The pill page on a mock bridge; `commits` counts the times React rendered it. */
async function renderPill() {
  const bridge = installBridge();
  let commits = 0;
  const view = render(
    <Profiler id="pill" onRender={() => commits++}>
      <PillApp />
    </Profiler>,
  );
  await act(async () => {});
  const send = (t: PillTelemetry) => act(() => bridge.emit("pill-telemetry", t));
  return { ...view, send, commits: () => commits };
}

describe("pill page", () => {
  const listeningDictate: DictationPhase = { kind: "listening", livePreview: "", mode: "dictate" };
  const cases = [
    { name: "idle shows nothing", t: telemetry({ kind: "idle" }), shell: null, text: "" },
    { name: "listening, full form with glyphs", t: telemetry(listeningDictate, { recognizedCount: 13 }), shell: "full", text: "·✦•▪·•·✦•▪·•13" },
    { name: "listening, no characters yet", t: telemetry(listeningDictate), shell: "full", text: "" },
    { name: "live typing uses the compact form", t: telemetry(listeningDictate, { enableLiveInlineTyping: true, recognizedCount: 5 }), shell: "compact", text: "" },
    { name: "rewrite uses the compact form", t: telemetry({ kind: "listening", livePreview: "x", mode: "rewriteSelection" }, { recognizedCount: 5 }), shell: "compact", text: "" },
    { name: "polishing", t: telemetry({ kind: "polishing", rawText: "原文" }), shell: "compact", text: "" },
    { name: "completed", t: telemetry({ kind: "completed", finalText: "好", latencyMs: 3 }), shell: "compact", text: "" },
    { name: "saved to clipboard shows the preview", t: telemetry({ kind: "savedToClipboard", textPreview: "已复制到剪贴板 <b>x</b>" }), shell: "compact", text: "已复制到剪贴板 <b>x</b>" },
    { name: "error shows the message", t: telemetry({ kind: "error", message: "麦克风不可用" }), shell: "compact", text: "麦克风不可用" },
  ];
  it.each(cases)("$name", async ({ t, shell, text }) => {
    const { container, send } = await renderPill();
    send(t);
    const el = container.querySelector(".pill-shell");
    if (shell === null) {
      expect(el).toBeNull();
      return;
    }
    expect(el).not.toBeNull();
    expect(el!.classList.contains("compact")).toBe(shell === "compact");
    expect(el!.textContent).toBe(text);
    expect(container.querySelector("b")).toBeNull();
  });

  it("dots stand in for glyphs until a character is recognised; the newest glyph takes the accent", async () => {
    const { container, send } = await renderPill();
    send(telemetry({ kind: "listening", livePreview: "", mode: "dictate" }));
    expect(container.querySelectorAll(".shimmer-dots.ink .shimmer-dot")).toHaveLength(3);
    send(telemetry({ kind: "listening", livePreview: "", mode: "dictate" }, { recognizedCount: 2 }));
    const glyphs = container.querySelectorAll<HTMLElement>(".pill-glyph");
    expect(glyphs).toHaveLength(2);
    expect(glyphs[1].style.color).toBe("rgb(90, 70, 232)");
    expect(glyphs[0].style.color).toBe("");
  });

  it("the wave and its frame loop are on the page only while listening", async () => {
    fakeCanvas();
    fakeDisplay();
    const { container, send, unmount } = await renderPill();
    const listening = telemetry({ kind: "listening", livePreview: "", mode: "dictate" });
    const steps = [
      { t: listening, wave: true },
      { t: telemetry({ kind: "polishing", rawText: "原文" }), wave: false },
      { t: { ...listening, enableLiveInlineTyping: true }, wave: true },
      { t: telemetry({ kind: "error", message: "麦克风不可用" }), wave: false },
      { t: listening, wave: true },
      { t: telemetry({ kind: "idle" }), wave: false },
      { t: listening, wave: true },
    ];
    for (const { t, wave } of steps) {
      send(t);
      drawnFrames();
      vi.advanceTimersToNextFrame();
      expect(container.querySelectorAll("canvas")).toHaveLength(wave ? 1 : 0);
      expect(drawnFrames()).toHaveLength(wave ? 1 : 0);
      expect(vi.getTimerCount()).toBe(wave ? 1 : 0);
    }
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("switching live typing during listening replaces the wave, which starts again from the 0.08 level", async () => {
    fakeCanvas();
    fakeDisplay();
    const { container, send } = await renderPill();
    const phase: DictationPhase = { kind: "listening", livePreview: "", mode: "dictate" };
    send(telemetry(phase, { audioLevel: 1 }));
    const full = container.querySelector("canvas");
    for (let i = 0; i < 20; i++) vi.advanceTimersToNextFrame();
    const fullFrames = drawnFrames();
    expect(fullFrames.at(-1)!.level).toBeGreaterThan(0.99);
    expect(fullFrames.at(-1)!.seconds).toBeGreaterThan(0.3);
    send(telemetry(phase, { audioLevel: 1, enableLiveInlineTyping: true }));
    const compact = container.querySelector("canvas");
    expect(full).not.toBeNull();
    expect(compact).not.toBeNull();
    expect(compact).not.toBe(full);
    expect(compact!.style.width).toBe("64px");
    vi.advanceTimersToNextFrame();
    const [first] = drawnFrames();
    expect(first.level).toBeCloseTo(0.08 + 0.92 * 0.36, 10);
    expect(first.seconds).toBeLessThan(0.02);
  });

  // The wave starts at 0.08; an event sets the level, a frame takes one smoothing step toward it.
  const up1 = 0.08 + 0.92 * 0.36;
  const frameCases = [
    { name: "rises 36 % of the gap each frame", script: [1, "frame", "frame"], drawn: [up1, up1 + (1 - up1) * 0.36] },
    { name: "falls 14 % of the gap each frame", script: [1, "frame", 0.06, "frame", "frame"], drawn: [up1, up1 - (up1 - 0.06) * 0.14, up1 - (up1 - 0.06) * 0.14 * (2 - 0.14)] },
    { name: "events between two frames make one step toward the latest", script: [0.3, 0.9, 1, "frame"], drawn: [up1] },
  ] as const;
  it.each(frameCases)("the wave's level $name, and no frame renders the page", async ({ script, drawn }) => {
    fakeCanvas();
    fakeDisplay();
    const { send, commits } = await renderPill();
    const listening: DictationPhase = { kind: "listening", livePreview: "", mode: "dictate" };
    send(telemetry(listening, { audioLevel: 0.08 }));
    const rendered = commits();
    for (const step of script) {
      if (step === "frame") vi.advanceTimersToNextFrame();
      else send(telemetry(listening, { audioLevel: step }));
    }
    const frames = drawnFrames();
    expect(frames).toHaveLength(drawn.length);
    frames.forEach(({ level }, i) => expect(level).toBeCloseTo(drawn[i], 10));
    expect(commits()).toBe(rendered);
  });

  it("a new level alone renders nothing again; the phase, count and switch do", async () => {
    const { send, commits } = await renderPill();
    const phase: DictationPhase = { kind: "listening", livePreview: "", mode: "dictate" };
    send(telemetry(phase, { audioLevel: 0.1 }));
    const before = commits();
    for (const level of [0.3, 0.9, 0.2]) send(telemetry(phase, { audioLevel: level }));
    expect(commits()).toBe(before);
    send(telemetry(phase, { audioLevel: 0.2, recognizedCount: 1 }));
    send(telemetry({ ...phase, livePreview: "明" }, { audioLevel: 0.2, recognizedCount: 1 }));
    send(telemetry({ ...phase, livePreview: "明" }, { audioLevel: 0.2, recognizedCount: 1, enableLiveInlineTyping: true }));
    expect(commits()).toBe(before + 3);
  });
});
