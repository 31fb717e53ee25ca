import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/main/App";
import type { AppSnapshot, DictationRecord } from "../src/shared/types";
import { expectNothingSaid, snapshotWith } from "./fixtures";
import { installBridge, type MockBridge } from "./mockBridge";

afterEach(() => {
  vi.useRealTimers();
});

const flush = () => act(async () => {});

async function mountApp(first: AppSnapshot) {
  const bridge = installBridge();
  const view = render(<App />);
  await flush();
  await act(async () => bridge.pending("get_app_snapshot").resolve(first));
  return { bridge, ...view };
}

async function answer(bridge: MockBridge, cmd: string, value: unknown = null) {
  await act(async () => bridge.pending(cmd).resolve(value));
}

const emitState = (bridge: MockBridge, s: AppSnapshot) => act(() => bridge.emit("state-changed", s));

function record(id: string, polishedText: string, rawTranscript = polishedText): DictationRecord {
  return {
    id, timestamp: "2026-03-01T08:15:30Z", rawTranscript, polishedText, durationSeconds: 3.25,
    polishLatencyMs: 180, targetAppName: "", mode: "dictate", matchedTerms: [],
  };
}

describe("snapshot arrival", () => {
  it("shows the initialising text until a snapshot, and takes a state-changed that comes first", async () => {
    const bridge = installBridge();
    render(<App />);
    await flush();
    expect(screen.getByText("正在初始化 Vocalith for Linux…")).toBeTruthy();
    await emitState(bridge, snapshotWith({ statusBanner: "来自事件" }));
    expect(screen.getByText("来自事件")).toBeTruthy();
  });

  it("drops a reply to a request made before a newer snapshot arrived", async () => {
    const { bridge } = await mountApp(snapshotWith({ statusBanner: "初始" }));
    fireEvent.click(screen.getByLabelText("关闭提示"));
    await answer(bridge, "clear_status_banner");
    // The refresh is now outstanding; an event overtakes it.
    await emitState(bridge, snapshotWith({ statusBanner: "新提示" }));
    await answer(bridge, "get_app_snapshot", snapshotWith({ statusBanner: "" }));
    expect(screen.getByText("新提示")).toBeTruthy();
  });

  it("drops a reply to a request made before a local change", async () => {
    const { bridge } = await mountApp(snapshotWith({ statusBanner: "提示", sandboxText: "旧文本" }));
    fireEvent.click(screen.getByLabelText("关闭提示"));
    await answer(bridge, "clear_status_banner");
    fireEvent.click(screen.getByText("清空"));
    await answer(bridge, "get_app_snapshot", snapshotWith({ sandboxText: "旧文本" }));
    expect((screen.getByPlaceholderText(/试着按下快捷键说/) as HTMLTextAreaElement).value).toBe("");
  });

  it("drops an older refresh reply that arrives after a newer one", async () => {
    const { bridge } = await mountApp(snapshotWith({ statusBanner: "一" }));
    fireEvent.click(screen.getByLabelText("关闭提示"));
    await answer(bridge, "clear_status_banner");
    fireEvent.click(screen.getByLabelText("关闭提示"));
    await answer(bridge, "clear_status_banner");
    const [older, newer] = bridge.calls.filter((c) => c.cmd === "get_app_snapshot" && !c.settled);
    await act(async () => newer.resolve(snapshotWith({ statusBanner: "新" })));
    await act(async () => older.resolve(snapshotWith({ statusBanner: "旧" })));
    expect(screen.getByText("新")).toBeTruthy();
  });
});

describe("lexicon revisions", () => {
  const lexicon = [
    { id: "a", term: "DeepSeek", aliases: [], phoneticKey: "deepseek", category: "项目/技术" as const, weight: 5, hitCount: 0, createdAt: "" },
  ];

  it("names the lexicon it holds, keeps it when a reply leaves it out, and takes a new one", async () => {
    const { bridge } = await mountApp(snapshotWith({ lexicon, lexiconRevision: 4, statusBanner: "一" }));
    fireEvent.click(screen.getByText("个人词库"));
    fireEvent.click(screen.getByLabelText("关闭提示"));
    await answer(bridge, "clear_status_banner");
    expect(bridge.last("get_app_snapshot")!.args).toEqual({ lexiconRevision: 4 });
    const { lexicon: _left, ...withoutLexicon } = snapshotWith({ lexiconRevision: 4, statusBanner: "二" });
    await answer(bridge, "get_app_snapshot", withoutLexicon);
    expect(screen.getByText("二")).toBeTruthy();
    expect(screen.getByText("DeepSeek")).toBeTruthy();

    await emitState(bridge, snapshotWith({ lexicon: [], lexiconRevision: 5, statusBanner: "三" }));
    expect(screen.queryByText("DeepSeek")).toBeNull();
    fireEvent.click(screen.getByLabelText("关闭提示"));
    await answer(bridge, "clear_status_banner");
    expect(bridge.last("get_app_snapshot")!.args).toEqual({ lexiconRevision: 5 });
  });

  it("asks again for the whole snapshot when a reply leaves out a lexicon it does not hold", async () => {
    const { bridge } = await mountApp(snapshotWith({ lexicon, lexiconRevision: 4, statusBanner: "一" }));
    fireEvent.click(screen.getByText("个人词库"));
    fireEvent.click(screen.getByLabelText("关闭提示"));
    await answer(bridge, "clear_status_banner");
    const { lexicon: _left, ...withoutLexicon } = snapshotWith({ lexiconRevision: 6 });
    await answer(bridge, "get_app_snapshot", withoutLexicon);
    expect(bridge.last("get_app_snapshot")!.args).toEqual({});
    await answer(bridge, "get_app_snapshot", snapshotWith({ lexicon: [], lexiconRevision: 6 }));
    expect(screen.queryByText("DeepSeek")).toBeNull();
  });
});

describe("sandbox", () => {
  const box = () => screen.getByPlaceholderText(/试着按下快捷键说/) as HTMLTextAreaElement;

  it("keeps typed text while echoes of earlier keystrokes arrive", async () => {
    const { bridge } = await mountApp(snapshotWith());
    fireEvent.focus(box());
    fireEvent.change(box(), { target: { value: "a" } });
    fireEvent.change(box(), { target: { value: "ab" } });
    expect(bridge.calls.filter((c) => c.cmd === "set_sandbox_text").map((c) => c.args.text)).toEqual(["a", "ab"]);
    await emitState(bridge, snapshotWith({ sandboxText: "a" }));
    await answer(bridge, "set_sandbox_text");
    expect(box().value).toBe("ab");
    await emitState(bridge, snapshotWith({ sandboxText: "ab" }));
    await answer(bridge, "set_sandbox_text");
    expect(box().value).toBe("ab");
    // With nothing of its own on the way, the box takes the program's text (a sandbox dictation's result).
    await emitState(bridge, snapshotWith({ sandboxText: "口述结果" }));
    expect(box().value).toBe("口述结果");
  });

  it("sends composed text once, when the composition ends, and never resets it mid-way", async () => {
    const { bridge } = await mountApp(snapshotWith({ sandboxText: "你" }));
    fireEvent.focus(box());
    fireEvent.compositionStart(box());
    fireEvent.change(box(), { target: { value: "你h" } });
    fireEvent.change(box(), { target: { value: "你hao" } });
    await emitState(bridge, snapshotWith({ sandboxText: "别处的文本" }));
    expect(box().value).toBe("你hao");
    fireEvent.change(box(), { target: { value: "你好" } });
    fireEvent.compositionEnd(box(), { target: { value: "你好" } });
    expect(bridge.calls.filter((c) => c.cmd === "set_sandbox_text").map((c) => c.args.text)).toEqual(["你好"]);
  });

  it("follows the program's text when not focused, and 清空 sends an empty text", async () => {
    const { bridge } = await mountApp(snapshotWith());
    await emitState(bridge, snapshotWith({ sandboxText: "第一" }));
    expect(box().value).toBe("第一");
    fireEvent.click(screen.getByText("清空"));
    expect(bridge.last("set_sandbox_text")!.args).toEqual({ text: "" });
    expect(box().value).toBe("");
  });

  it("a refused text stays in the box, through later snapshots and leaving the box, with nothing said here", async () => {
    const { bridge } = await mountApp(snapshotWith({ sandboxText: "旧文本" }));
    const refusal = "「文本」过长（70000 字节，上限 65536 字节），未被采用";
    const pasted = "贴".repeat(70000 / 3 + 1);
    fireEvent.focus(box());
    fireEvent.change(box(), { target: { value: pasted } });
    await act(async () => bridge.pending("set_sandbox_text").reject(refusal));
    expectNothingSaid(refusal);
    // The program still holds its old text and says so in every snapshot.
    await emitState(bridge, snapshotWith({ sandboxText: "旧文本" }));
    fireEvent.blur(box());
    await emitState(bridge, snapshotWith({ sandboxText: "旧文本", statusBanner: "x" }));
    expect(box().value).toBe(pasted);

    // Cut down to what the program takes, the box follows the program again.
    fireEvent.focus(box());
    fireEvent.change(box(), { target: { value: "短一点" } });
    await answer(bridge, "set_sandbox_text");
    fireEvent.blur(box());
    await emitState(bridge, snapshotWith({ sandboxText: "口述结果" }));
    expect(box().value).toBe("口述结果");
  });

  it("清空 takes away a refused text the program never held", async () => {
    const { bridge } = await mountApp(snapshotWith());
    fireEvent.focus(box());
    fireEvent.change(box(), { target: { value: "x".repeat(70000) } });
    await act(async () => bridge.pending("set_sandbox_text").reject("「文本」过长"));
    await emitState(bridge, snapshotWith({ sandboxText: "" }));
    fireEvent.click(screen.getByText("清空"));
    expect(box().value).toBe("");
    await answer(bridge, "set_sandbox_text");
    expect(bridge.last("set_sandbox_text")!.args).toEqual({ text: "" });
  });

  const buttons = [
    { phase: { kind: "polishing", rawText: "x" } as const, label: "智能排版中…", cmd: null, disabled: true },
    { phase: { kind: "listening", livePreview: "", mode: "dictate" } as const, label: "停止并触发排版", cmd: "stop_dictation", disabled: false },
    { phase: { kind: "error", message: "e" } as const, label: "点击试音（或直接按快捷键）", cmd: "start_sandbox_dictation", disabled: false },
  ];
  it.each(buttons)("button while $phase.kind", async ({ phase, label, cmd, disabled }) => {
    const { bridge } = await mountApp(snapshotWith({ phase }));
    const button = screen.getByText(label).closest("button")!;
    expect(button.disabled).toBe(disabled);
    fireEvent.click(button);
    expect(bridge.calls.slice(1).map((c) => c.cmd)).toEqual(cmd ? [cmd] : []);
  });
});

describe("history", () => {
  async function openHistory(s: AppSnapshot) {
    const mounted = await mountApp(s);
    fireEvent.click(screen.getByText("口述历史"));
    return mounted;
  }
  const term = () => screen.getByPlaceholderText("正确标准词（如 DeepSeek）") as HTMLInputElement;
  const misheard = () => screen.getByPlaceholderText("刚才被误听成的词（如 迪普西克）") as HTMLInputElement;

  const corrections = [
    { name: "term and misheard word", term: " DeepSeek ", misheard: " 迪普西克 ", args: { term: "DeepSeek", aliases: ["迪普西克"], category: "项目/技术", weight: 9 } },
    { name: "no misheard word gives no aliases", term: "Vocalith", misheard: "  ", args: { term: "Vocalith", aliases: [], category: "项目/技术", weight: 9 } },
    { name: "a blank term does nothing", term: "   ", misheard: "x", args: null },
  ];
  it.each(corrections)("correction: $name", async ({ term: t, misheard: m, args }) => {
    const { bridge } = await openHistory(snapshotWith());
    fireEvent.change(term(), { target: { value: t } });
    fireEvent.change(misheard(), { target: { value: m } });
    fireEvent.click(screen.getByText("记入词库纠偏"));
    if (!args) {
      expect(bridge.commands()).toEqual(["get_app_snapshot"]);
      return;
    }
    expect(bridge.last("upsert_lexicon_entry")!.args).toEqual(args);
    expect(term().value).toBe(t);
    await answer(bridge, "upsert_lexicon_entry");
    await answer(bridge, "get_app_snapshot", snapshotWith());
    expect([term().value, misheard().value]).toEqual(["", ""]);
  });

  it("a refused correction keeps both words and shows nothing", async () => {
    const { bridge } = await openHistory(snapshotWith());
    const long = "词".repeat(1400);
    fireEvent.change(term(), { target: { value: long } });
    fireEvent.change(misheard(), { target: { value: "迪普" } });
    fireEvent.click(screen.getByText("记入词库纠偏"));
    const refusal = "「标准词」过长（4200 字节，上限 4096 字节），未被采用";
    await act(async () => bridge.pending("upsert_lexicon_entry").reject(refusal));
    expect([term().value, misheard().value]).toEqual([long, "迪普"]);
    expectNothingSaid(refusal);
    fireEvent.change(term(), { target: { value: "DeepSeek" } });
    fireEvent.click(screen.getByText("记入词库纠偏"));
    await answer(bridge, "upsert_lexicon_entry");
    await answer(bridge, "get_app_snapshot", snapshotWith());
    expect([term().value, misheard().value]).toEqual(["", ""]);
  });

  it("Enter confirming an input-method candidate submits nothing; a plain Enter submits", async () => {
    const { bridge } = await openHistory(snapshotWith());
    fireEvent.change(term(), { target: { value: "DeepSeek" } });
    fireEvent.keyDown(term(), { key: "Enter" });
    fireEvent.keyDown(misheard(), { key: "Enter", isComposing: true });
    fireEvent.keyDown(misheard(), { key: "Enter", keyCode: 229 });
    expect(bridge.commands()).toEqual(["get_app_snapshot"]);
    fireEvent.keyDown(misheard(), { key: "Enter" });
    expect(bridge.commands()).toEqual(["get_app_snapshot", "upsert_lexicon_entry"]);
  });

  it("renders record texts as text, never as markup", async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    await openHistory(snapshotWith({
      history: [{ ...record("r1", hostile, `${hostile}raw`), targetAppName: "<b>App</b>" }],
    }));
    expect(document.querySelector("img")).toBeNull();
    expect(document.querySelector("main b")).toBeNull();
    expect(screen.getByText(hostile)).toBeTruthy();
    expect(screen.getByText("<b>App</b>")).toBeTruthy();
  });

  it("shows the raw strip only when the texts differ, and the record's figures", async () => {
    await openHistory(snapshotWith({ history: [record("a", "同一", "同一"), record("b", "成品", "原稿")] }));
    expect(screen.getAllByText("声学原稿")).toHaveLength(1);
    expect(screen.getAllByText("首包 180ms · 录音 3.3s")).toHaveLength(2);
    expect(screen.getAllByText("外部应用")).toHaveLength(2);
    expect(screen.getByText("UTTERANCE ARCHIVE · 2 RECORDS")).toBeTruthy();
  });

  it("moves the copy mark to the latest record; the first mark's timer leaves it alone", async () => {
    vi.useFakeTimers();
    const { bridge } = await openHistory(snapshotWith({ history: [record("a", "甲"), record("b", "乙")] }));
    const buttons = () => screen.getAllByRole("button", { name: /复制/ });
    fireEvent.click(buttons()[0]);
    await act(async () => vi.advanceTimersByTime(1000));
    fireEvent.click(buttons()[1]);
    expect(buttons().map((b) => b.textContent)).toEqual(["复制", "已复制"]);
    await act(async () => vi.advanceTimersByTime(500));
    expect(buttons().map((b) => b.textContent)).toEqual(["复制", "已复制"]);
    await act(async () => vi.advanceTimersByTime(900));
    expect(buttons().map((b) => b.textContent)).toEqual(["复制", "复制"]);
    expect(bridge.calls.filter((c) => c.cmd === "copy_text_to_clipboard").map((c) => c.args.text)).toEqual(["甲", "乙"]);
  });
});

describe("frame", () => {
  const update = {
    ok: true, version: "0.6.0", tag: "v0.6.0", name: "", publishedAt: "", releaseNotes: "", releaseUrl: "", windows: null, linux: null,
  };

  it("a skipped update shows no banner but the sidebar still offers it; installing shows it anyway", async () => {
    const { bridge } = await mountApp(snapshotWith({ availableUpdate: update, skippedUpdateVersion: "0.6.0" }));
    expect(screen.queryByText(/发现新版本/)).toBeNull();
    expect(screen.getByText("✨ 升级 v0.6.0")).toBeTruthy();
    await emitState(bridge, snapshotWith({
      availableUpdate: update, skippedUpdateVersion: "0.6.0", isInstallingUpdate: true,
      updateStatusText: "正在下载 42%", updateDownloadProgress: 0.424, currentVersion: "",
    }));
    expect(screen.getByText("发现新版本 Vocalith v0.6.0（当前 v0.5.7）")).toBeTruthy();
    expect(screen.getByText("正在下载 42%")).toBeTruthy();
    expect((document.querySelector(".progress-fill") as HTMLElement).style.width).toBe("42%");
    expect(screen.getByText("升级中…").closest("button")!.disabled).toBe(true);
  });

  it("zero latency hides the sidebar row and shows a dash on home; a zero balance is amber", async () => {
    await mountApp(snapshotWith({
      stats: { totalCharacters: 10000, timeSavedMinutes: 1, averageCpm: 2, averageLatencyMs: 0, activeDays: 0, dailyCounts: {} },
      cloudUser: { id: "u", email: "a@b.c", balanceCny: 0, balanceMicroCny: 0, totalUsedCny: 0, asrSecondsUsed: 0, llmRequestsUsed: 0, isBanned: false },
    }));
    expect(screen.queryByText("平均首包延迟")).toBeNull();
    expect(screen.getByText("—")).toBeTruthy();
    expect(screen.getByText("10.0K")).toBeTruthy();
    expect(screen.getByText("¥0.0000").style.color).toBe("var(--amber)");
    expect(screen.getByText("云端体验余额")).toBeTruthy();
  });

  it("lays the onboarding dialog over the screens until it is completed", async () => {
    const { bridge } = await mountApp(snapshotWith({ config: { onboardingCompleted: false } }));
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(screen.getByText("原位试音与排版沙盒")).toBeTruthy();
    fireEvent.click(screen.getByText("完成配置，开始体验"));
    await answer(bridge, "complete_onboarding");
    await answer(bridge, "get_app_snapshot", snapshotWith());
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("settings in the frame", () => {
  it("a flipped switch shows at once, sends the whole record and refreshes", async () => {
    const { bridge } = await mountApp(snapshotWith({ config: { launchAtLogin: false } }));
    fireEvent.click(screen.getByText("引擎与快捷键"));
    const sw = () => screen.getByRole("switch", { name: "开机自动启动（静默驻留桌面托盘）" });
    fireEvent.click(sw());
    expect(sw().getAttribute("aria-checked")).toBe("true");
    expect(bridge.last("update_preferences")!.args).toEqual({
      config: { ...snapshotWith().config, launchAtLogin: true },
    });
    await answer(bridge, "update_preferences");
    expect(bridge.pending("get_app_snapshot")).toBeTruthy();
  });

  it("the dialog stays while every new snapshot says onboarding is not completed", async () => {
    const { bridge } = await mountApp(snapshotWith({ config: { onboardingCompleted: false } }));
    await emitState(bridge, snapshotWith({ config: { onboardingCompleted: false }, hasVolcSpeechKey: true }));
    expect(screen.getByRole("dialog")).toBeTruthy();
  });
});

describe("the pages speak of this system", () => {
  // Texts that would tell a Linux user about Windows places: its folders, keyring, tray corner.
  const WINDOWS_PLACES = /Windows|WINDOWS|%APPDATA%|凭据管理器|右下角|隐私设置/;

  it("no screen, the sidebar or the onboarding dialog names a Windows place", async () => {
    await mountApp(snapshotWith({ micAvailable: false, config: { onboardingCompleted: false } }));
    const seen: string[] = [];
    for (const tab of ["洞察总览", "口述历史", "个人词库", "引擎与快捷键"]) {
      fireEvent.click(screen.getAllByText(tab)[0]);
      await flush();
      const text = document.body.textContent ?? "";
      const hit = WINDOWS_PLACES.exec(text);
      if (hit) seen.push(`${tab}: …${text.slice(Math.max(0, hit.index - 20), hit.index + 20)}…`);
    }
    expect(seen).toEqual([]);
    expect(screen.getAllByText("打开系统声音设置").length).toBeGreaterThan(0);
  });
});

describe("a tab switch", () => {
  it("discards what the user typed and opened on the screen left; the next opening starts from the current config", async () => {
    const lexicon = [
      { id: "a", term: "张伟", aliases: [], phoneticKey: "zhangwei", category: "人名/称呼" as const, weight: 8, hitCount: 0, createdAt: "" },
      { id: "b", term: "周会纪要", aliases: [], phoneticKey: "zhouhuijiyao", category: "纪要/备忘" as const, weight: 8, hitCount: 0, createdAt: "" },
    ];
    const { bridge } = await mountApp(snapshotWith({ lexicon }));
    const go = async (tab: string) => {
      fireEvent.click(screen.getAllByText(tab)[0]);
      await flush();
    };
    const field = (placeholder: string | RegExp) => screen.getByPlaceholderText(placeholder) as HTMLInputElement;
    const fields: [string, string | RegExp, string][] = [
      ["个人词库", /在此粘贴会议纪要片段/, "甲\n乙\n丙"],
      ["个人词库", /搜索词条/, "zhang"],
      ["个人词库", "新增标准词（人名 / 产品 / 术语）", "李雷"],
      ["引擎与快捷键", "输入常用邮箱（Gmail / QQ / 163 / Outlook）", "me@example.com"],
    ];
    for (const [tab, placeholder, text] of fields) {
      await go(tab);
      fireEvent.change(field(placeholder), { target: { value: text } });
    }
    fireEvent.click(screen.getByText("OpenAI / Groq 云端语音大模型"));
    fireEvent.change(screen.getByLabelText("接口地址"), { target: { value: "https://typed.example/v1" } });
    await go("个人词库");
    fireEvent.click(screen.getByText("人名/称呼 (1)"));
    // The program's config changes while the settings screen is not shown.
    await emitState(bridge, snapshotWith({ lexicon, config: { openAIASRBaseURL: "https://saved.example/v1" } }));
    for (const tab of ["口述历史", "洞察总览"]) await go(tab);
    for (const [tab, placeholder] of fields) {
      await go(tab);
      expect(field(placeholder).value, `${tab}: ${String(placeholder)}`).toBe("");
    }
    expect(screen.queryByLabelText("接口地址"), "the drawer opened before is closed").toBeNull();
    fireEvent.click(screen.getByText("OpenAI / Groq 云端语音大模型"));
    expect((screen.getByLabelText("接口地址") as HTMLInputElement).value).toBe("https://saved.example/v1");
    await go("个人词库");
    expect(screen.getByText("人名/称呼 (1)").className).not.toContain("current");
    expect([...document.querySelectorAll(".lex-term")].map((e) => e.textContent)).toEqual(["张伟", "周会纪要"]);
  });
});
