import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SettingsScreen } from "../src/main/SettingsScreen";
import type { AppSnapshot, CloudUserProfile } from "../src/shared/types";
import { expectNothingSaid, snapshotWith } from "./fixtures";
import { installBridge } from "./mockBridge";

afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
});

function mount(s: AppSnapshot, autoReply: ((cmd: string) => unknown) | null = () => null) {
  const bridge = installBridge();
  if (autoReply) bridge.autoReply = autoReply;
  const refresh = vi.fn(async () => {});
  const changePreferences = vi.fn();
  const view = render(<SettingsScreen snapshot={s} refresh={refresh} changePreferences={changePreferences} />);
  const rerender = (next: AppSnapshot) =>
    view.rerender(<SettingsScreen snapshot={next} refresh={refresh} changePreferences={changePreferences} />);
  return { bridge, refresh, changePreferences, rerender };
}

const flush = () => act(async () => {});
const click = (text: string | RegExp) => fireEvent.click(screen.getByText(text));
const button = (text: string | RegExp) => screen.getByText(text).closest("button") as HTMLButtonElement;
const input = (p: string | RegExp) => screen.getByPlaceholderText(p) as HTMLInputElement;
const card = (title: string) => screen.getByText(title).closest(".engine-card") as HTMLElement;
const base = () => snapshotWith({ config: { onboardingCompleted: true } });

const user: CloudUserProfile = {
  id: "u", email: "me@x.cn", balanceCny: 0.81256, balanceMicroCny: 0, totalUsedCny: 0,
  asrSecondsUsed: 640, llmRequestsUsed: 37, isBanned: false,
};

describe("settings commands", () => {
  interface Case {
    name: string;
    snapshot?: AppSnapshot;
    act: () => void;
    cmd: string;
    args: Record<string, unknown>;
  }
  const cases: Case[] = [
    { name: "a preset tile", act: () => click("左侧 Ctrl"), cmd: "set_trigger_key", args: { key: "leftCtrl" } },
    { name: "the current tile again", act: () => click("右侧 Alt"), cmd: "set_trigger_key", args: { key: "rightAlt" } },
    { name: "trigger behaviour", act: () => click("按住说话 · 松开上屏"), cmd: "set_trigger_behavior", args: { behavior: "holdToTalk" } },
    { name: "shortcut capture", act: () => click("点击录制自定义键"), cmd: "start_shortcut_capture", args: {} },
    { name: "formatting style", act: () => click("轻度纠错（保留原句式）"), cmd: "set_formatting_style", args: { style: "lightPolish" } },
    {
      name: "an empty Doubao key field removes the stored key without a question",
      snapshot: snapshotWith({ hasOwnVolcSpeechKey: true, hasVolcSpeechKey: true }),
      act: () => {
        click("豆包流式语音大模型 2.0");
        fireEvent.click(within(card("豆包流式语音大模型 2.0")).getByText("保存"));
      },
      cmd: "save_volc_speech_key",
      args: { apiKey: "" },
    },
    {
      name: "Doubao probe with the field",
      act: () => {
        click("豆包流式语音大模型 2.0");
        fireEvent.change(input(/火山豆包语音 API Key/), { target: { value: "vk" } });
        fireEvent.click(within(card("豆包流式语音大模型 2.0")).getByText("测速"));
      },
      cmd: "probe_seed_asr",
      args: { apiKey: "vk" },
    },
    {
      name: "a preset fills the OpenAI-compatible fields for saving",
      act: () => {
        click("OpenAI / Groq 云端语音大模型");
        click("Groq 极速 Whisper");
        fireEvent.change(input(/粘贴 Groq API Key/), { target: { value: "gk" } });
        fireEvent.click(within(card("OpenAI / Groq 云端语音大模型")).getByText("保存"));
      },
      cmd: "save_openai_asr_config",
      args: { baseUrl: "https://api.groq.com/openai/v1", model: "whisper-large-v3-turbo", apiKey: "gk" },
    },
    {
      name: "OpenAI-compatible probe",
      act: () => {
        click("OpenAI / Groq 云端语音大模型");
        fireEvent.change(screen.getByLabelText("模型"), { target: { value: "m2" } });
        fireEvent.click(within(card("OpenAI / Groq 云端语音大模型")).getByText("测速"));
      },
      cmd: "probe_openai_asr",
      args: { baseUrl: "https://api.openai.com/v1", model: "m2", apiKey: "" },
    },
    {
      name: "activating the local engine sends the OpenAI-compatible key field",
      act: () => {
        click("OpenAI / Groq 云端语音大模型");
        fireEvent.change(input(/粘贴 OpenAI API Key/), { target: { value: "ok" } });
        click("纯本机 SenseVoice FP32 离线满血模型");
        fireEvent.click(within(card("纯本机 SenseVoice FP32 离线满血模型")).getByText("校验并切换"));
      },
      cmd: "activate_asr_provider",
      args: { provider: "localSenseVoice", apiKey: "ok", openaiUrl: "https://api.openai.com/v1", openaiModel: "gpt-4o-mini-transcribe" },
    },
    {
      name: "an emptied model is saved with the default model",
      act: () => {
        click("OpenAI GPT");
        fireEvent.change(screen.getByLabelText("OpenAI 模型"), { target: { value: "" } });
        fireEvent.change(input("粘贴 OpenAI API Key"), { target: { value: "sk" } });
        fireEvent.click(within(card("OpenAI GPT")).getByText("保存"));
      },
      cmd: "save_llm_provider_draft",
      args: { provider: "openai", baseUrl: "https://api.openai.com/v1", modelName: "gpt-4.1-mini", apiKey: "sk" },
    },
    {
      name: "…but benchmarked with an empty model name",
      act: () => {
        click("OpenAI GPT");
        fireEvent.change(screen.getByLabelText("OpenAI 模型"), { target: { value: "" } });
        fireEvent.click(within(card("OpenAI GPT")).getByText("测速"));
      },
      cmd: "benchmark_llm_provider",
      args: { provider: "openai", baseUrl: "https://api.openai.com/v1", modelName: "", apiKey: "" },
    },
    {
      name: "the custom provider uses its base URL field",
      act: () => {
        click("自定义 OpenAI 兼容接口");
        fireEvent.change(screen.getByLabelText("自定义接口地址"), { target: { value: "http://localhost:11434/v1" } });
        fireEvent.click(within(card("自定义 OpenAI 兼容接口")).getByText("校验并切换"));
      },
      cmd: "activate_llm_provider",
      args: { provider: "custom", baseUrl: "http://localhost:11434/v1", modelName: "deepseek-ai/DeepSeek-V3", apiKey: "" },
    },
    {
      name: "a missing microphone offers the system settings",
      snapshot: snapshotWith({ micAvailable: false }),
      act: () => click("打开系统设置"),
      cmd: "open_windows_mic_settings",
      args: {},
    },
  ];
  it.each(cases)("$name", async ({ snapshot, act: run, cmd, args }) => {
    const { bridge } = mount(snapshot ?? base());
    run();
    await flush();
    expect(bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args)).toEqual([args]);
  });
});

// The system switches in their screen order, with the texts users read.
const SWITCHES: { key: keyof AppSnapshot["config"]; title: string; description: string }[] = [
  { key: "launchAtLogin", title: "开机自动启动（静默驻留桌面托盘）", description: "登录 Linux 后自动后台待命，随时按快捷键开口成文" },
  { key: "minimizeToTray", title: "关闭主窗口时最小化到桌面托盘", description: "点右上角 × 不会退出语音服务，右键托盘图标可随时退出" },
  { key: "enableAutoMuteDuringDictation", title: "听写期间自动静音系统外放，松手瞬间恢复", description: "听歌/看视频时开口说话不串音，严格尊重您原有的静音状态" },
  { key: "enableFastBypassForShortPhrases", title: "≤28 字干净短句 0ms 免检直通", description: "云端已精准标点且无口癖/改口的短句跳过大模型，零等待瞬贴上屏" },
  { key: "stripTrailingPeriodInChatApps", title: "微信 / 飞书 / QQ / 终端自动去掉句末句号", description: "让即时聊天单句回复更自然顺眼" },
  { key: "enablePanguSpacing", title: "中英文与数字盘古留白（Pangu Spacing）", description: "自动在中英文与数字之间插入优雅半角空格" },
  { key: "enableWhisperAGC", title: "25dB 气声耳语自动增益（Whisper Boost AGC）", description: "办公室或深夜极低音量轻声说话也能清晰拾音" },
  { key: "enableAutoLearn", title: "手动改字与选中语音改写无感自学习", description: "您修正过的专有名词将自动沉淀到个人专属词库，越用越懂您" },
];

describe("preference changes", () => {
  const c = base().config;
  const cases = [
    { name: "speech locale with its explicit flag", act: () => click("锁定英文"), config: { ...c, speechLocale: "en-US", speechLocaleExplicitlySet: true } },
    { name: "live inline typing", act: () => click("开启前端输入框逐字跳出"), config: { ...c, enableLiveInlineTyping: true } },
    ...SWITCHES.map((w) => ({
      name: `switch ${w.key}`,
      act: () => fireEvent.click(screen.getByRole("switch", { name: w.title })),
      config: { ...c, [w.key]: !c[w.key] },
    })),
  ];
  it.each(cases)("$name", ({ act: run, config }) => {
    const { changePreferences, bridge } = mount(base());
    run();
    expect(changePreferences.mock.calls).toEqual([[config]]);
    expect(bridge.calls).toEqual([]);
  });

  it("switches announce their state, in order, with their descriptions", () => {
    mount(snapshotWith({ config: { launchAtLogin: true, minimizeToTray: false } }));
    expect(screen.getByRole("switch", { name: SWITCHES[0].title }).getAttribute("aria-checked")).toBe("true");
    expect(screen.getByRole("switch", { name: SWITCHES[1].title }).getAttribute("aria-checked")).toBe("false");
    const titles = screen.getAllByRole("switch").map((b) => b.getAttribute("aria-label"));
    expect(titles.filter((t) => SWITCHES.some((w) => w.title === t))).toEqual(SWITCHES.map((w) => w.title));
    for (const w of SWITCHES) expect(screen.getByText(w.description)).toBeTruthy();
  });
});

describe("card 01", () => {
  it("capture prompt while recording, the custom label once captured, the microphone badge", () => {
    const { rerender, bridge } = mount(snapshotWith({ isRecordingShortcut: true }));
    expect(screen.getByText("● 请按下左/右修饰键或组合键（Esc 取消）")).toBeTruthy();
    expect(screen.queryByText("点击录制自定义键")).toBeNull();
    bridge.autoReply = () => null;
    click("取消");
    expect(bridge.commands()).toEqual(["cancel_shortcut_capture"]);
    rerender(snapshotWith({ config: { triggerKey: "custom", customHotkey: { vkCode: 1, modifiers: 2, label: "Ctrl + F9" } } }));
    expect(screen.getByText("重录快捷键 (Ctrl + F9)")).toBeTruthy();
    expect(screen.getByText("麦克风已就绪")).toBeTruthy();
    expect(screen.queryByText("打开系统设置")).toBeNull();
    rerender(snapshotWith({ micAvailable: false }));
    expect(screen.getByText("未检测到麦克风")).toBeTruthy();
  });
});

describe("engine cards", () => {
  it("one action at a time within a card group; the other group is free; results show with ❌ on failure", async () => {
    const { bridge, refresh } = mount(base(), null);
    click("豆包流式语音大模型 2.0");
    fireEvent.click(within(card("豆包流式语音大模型 2.0")).getByText("测速"));
    expect(button("测速中…").disabled).toBe(true);
    click("OpenAI / Groq 云端语音大模型");
    const oai = card("OpenAI / Groq 云端语音大模型");
    expect((within(oai).getByText("测速").closest("button") as HTMLButtonElement).disabled).toBe(true);
    expect((within(oai).getByText("校验并切换").closest("button") as HTMLButtonElement).disabled).toBe(true);
    click("火山方舟 Doubao-Seed");
    const ark = card("火山方舟 Doubao-Seed");
    expect((within(ark).getByText("测速").closest("button") as HTMLButtonElement).disabled).toBe(false);
    click("豆包流式语音大模型 2.0");
    await act(async () => bridge.pending("probe_seed_asr").reject("鉴权失败"));
    expect(refresh).not.toHaveBeenCalled();
    expect(screen.getByText("❌ 鉴权失败").className).toBe("inline-banner err");
    fireEvent.click(within(card("豆包流式语音大模型 2.0")).getByText("测速"));
    await act(async () => bridge.pending("probe_seed_asr").resolve("⚡ 118ms"));
    expect(screen.getByText("⚡ 118ms").className).toBe("inline-banner ok");
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it("opening a card closes the other of its group only; the active card has no switch button", () => {
    mount(base());
    click("豆包流式语音大模型 2.0");
    expect(within(card("豆包流式语音大模型 2.0")).queryByText("校验并切换")).toBeNull();
    click("OpenAI / Groq 云端语音大模型");
    click("DeepSeek 4 Flash");
    expect(screen.queryByText(/自动复用 OpenAI Key/)).toBeTruthy();
    click("纯本机 SenseVoice FP32 离线满血模型");
    expect(screen.queryByText(/自动复用 OpenAI Key/)).toBeNull();
    expect(within(card("DeepSeek 4 Flash")).getByText("测速")).toBeTruthy();
  });

  const badges = [
    { name: "Groq URL changes the key placeholder at once", url: "https://API.GROQ.com/openai/v1", s: {}, placeholder: "粘贴 Groq API Key（gsk_...）", badge: "待填密钥", ok: false },
    { name: "a local URL is keyless before saving", url: "http://127.0.0.1:8000/v1", s: {}, placeholder: "粘贴 OpenAI API Key（或留空复用下方 OpenAI Key）", badge: "本地免密", ok: true },
    { name: "reusing the OpenAI key", url: "https://api.openai.com/v1", s: { isOpenaiAsrReusingLlmKey: true, hasEffectiveOpenaiAsrKey: true }, placeholder: "已自动复用下方 OpenAI 密钥（留空即可）", badge: "复用 OpenAI 密钥", ok: true },
    { name: "a stored key", url: "https://api.openai.com/v1", s: { hasEffectiveOpenaiAsrKey: true }, placeholder: "粘贴 OpenAI API Key（或留空复用下方 OpenAI Key）", badge: "密钥已存", ok: true },
  ];
  it.each(badges)("OpenAI-compatible: $name", ({ url, s, placeholder, badge, ok }) => {
    mount(snapshotWith(s));
    click("OpenAI / Groq 云端语音大模型");
    fireEvent.change(screen.getByLabelText("接口地址"), { target: { value: url } });
    expect(input(placeholder)).toBeTruthy();
    const b = within(card("OpenAI / Groq 云端语音大模型")).getByText(badge);
    expect(b.className).toContain(ok ? "pill-ok" : "pill-warn");
  });

  it("provider key badges and placeholders; the custom localhost URL is keyless without a key", () => {
    mount(snapshotWith({ savedProviderKeys: { deepseek: true, volcengine: false, dashscope: false, openai: false, gemini: false, anthropic: false, custom: false } }));
    expect(within(card("DeepSeek 4 Flash")).getByText("密钥已存")).toBeTruthy();
    expect(within(card("Google Gemini")).getByText("待填密钥")).toBeTruthy();
    click("DeepSeek 4 Flash");
    expect(input("已加密保存（如需更新请粘贴新密钥）")).toBeTruthy();
    click("Google Gemini");
    expect(input("粘贴 Gemini API Key")).toBeTruthy();
    click("自定义 OpenAI 兼容接口");
    expect(input("粘贴 API Key（本地 Ollama 可留空）")).toBeTruthy();
    expect(input("https://api.siliconflow.cn/v1 或 http://localhost:11434/v1")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("自定义接口地址"), { target: { value: "http://LocalHost:11434/v1" } });
    expect(within(card("自定义 OpenAI 兼容接口")).getByText("本地免密")).toBeTruthy();
  });

  it("typed fields survive new snapshots while the screen stays", () => {
    const { rerender } = mount(base());
    click("OpenAI / Groq 云端语音大模型");
    fireEvent.change(screen.getByLabelText("模型"), { target: { value: "typed" } });
    fireEvent.change(input(/粘贴 OpenAI API Key/), { target: { value: "key" } });
    rerender(snapshotWith({ config: { openAIASRModel: "from-program", openAIASRBaseURL: "https://x/v1" } }));
    expect((screen.getByLabelText("模型") as HTMLInputElement).value).toBe("typed");
    expect((screen.getByLabelText("接口地址") as HTMLInputElement).value).toBe("https://api.openai.com/v1");
    expect(input(/粘贴 OpenAI API Key/).value).toBe("key");
  });

  it("local drawer: download, progress with cancel, runtime warning", () => {
    const { rerender, bridge } = mount(snapshotWith({ senseVoiceFullFp32: false, sherpaRuntimeAvailable: false }));
    click("纯本机 SenseVoice FP32 离线满血模型");
    expect(screen.getByText("⚠️ 开发态未放置 libsherpa-onnx-c-api.so（正式安装包已自带）")).toBeTruthy();
    // A runtime refused because other accounts may change it is not called missing.
    const refusal = "已拒绝加载「/opt/vl/runtime」中的 libsherpa-onnx-c-api.so：/opt/vl/runtime 可被其他用户写入";
    rerender(snapshotWith({ senseVoiceFullFp32: false, sherpaRuntimeAvailable: false, sherpaRuntimeRefusal: refusal }));
    expect(screen.getByText(`⚠️ ${refusal}`)).toBeTruthy();
    expect(screen.queryByText(/开发态未放置/)).toBeNull();
    // So is a model whose files other accounts may change: a new download would be refused again.
    const local = "纯本机 SenseVoice FP32 离线满血模型";
    expect(within(card(local)).getByText("未下载")).toBeTruthy();
    const modelRefusal = "已拒绝加载「/home/u/.local/share/Vocalith/Models/sv」中的 SenseVoice 模型：/home/u/.local/share/Vocalith/Models 可被其他用户写入";
    rerender(snapshotWith({ senseVoiceFullFp32: false, sherpaRuntimeAvailable: true, senseVoiceModelRefusal: modelRefusal }));
    expect(within(card(local)).getByText("已拒绝加载")).toBeTruthy();
    expect(within(card(local)).queryByText("未下载")).toBeNull();
    expect(screen.getByText(`⚠️ ${modelRefusal}`)).toBeTruthy();
    click("一键后台下载 886MB 离线满血模型");
    rerender(snapshotWith({ isDownloadingOfflineModel: true, offlineDownloadProgress: 0.426, offlineDownloadStatusText: "下载中 43%" }));
    expect((document.querySelector(".progress-fill") as HTMLElement).style.width).toBe("43%");
    click("取消");
    expect(bridge.commands()).toEqual(["start_offline_model_download", "cancel_offline_model_download"]);
  });
});

describe("key saves", () => {
  const REFUSAL = "「API Key」过长（5000 字节，上限 4096 字节），未被采用";
  const LONG = "k".repeat(5000);
  const cards = [
    { name: "Doubao", title: "豆包流式语音大模型 2.0", field: /火山豆包语音 API Key/, cmd: "save_volc_speech_key" },
    { name: "OpenAI-compatible recognition", title: "OpenAI / Groq 云端语音大模型", field: /粘贴 OpenAI API Key/, cmd: "save_openai_asr_config" },
    { name: "a polishing provider", title: "OpenAI GPT", field: "粘贴 OpenAI API Key", cmd: "save_llm_provider_draft" },
  ];
  it.each(cards)("$name: a refused key stays in its field and the card says nothing; the key taken empties it", async ({ title, field, cmd }) => {
    const { bridge, refresh } = mount(base(), null);
    click(title);
    fireEvent.change(input(field), { target: { value: LONG } });
    fireEvent.click(within(card(title)).getByText("保存"));
    await act(async () => bridge.pending(cmd).reject(REFUSAL));
    expect(input(field).value).toBe(LONG);
    expectNothingSaid(REFUSAL);
    expect(card(title).querySelector(".inline-banner")).toBeNull();
    expect(refresh).not.toHaveBeenCalled();

    fireEvent.change(input(field), { target: { value: "sk-real" } });
    fireEvent.click(within(card(title)).getByText("保存"));
    await act(async () => bridge.pending(cmd).resolve(null));
    expect(input(field).value).toBe("");
    expect(card(title).querySelector(".inline-banner")).toBeNull();
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  const stored = () => snapshotWith({
    hasOwnVolcSpeechKey: true, hasVolcSpeechKey: true, hasOpenaiAsrOverrideKey: true, hasEffectiveOpenaiAsrKey: true,
    savedProviderKeys: { deepseek: false, volcengine: false, dashscope: false, openai: true, gemini: false, anthropic: false, custom: false },
  });
  const asked = [
    { ...cards[1], question: /清除已保存的 OpenAI \/ Groq 语音密钥/, probe: "probe_openai_asr",
      keep: { baseUrl: "https://api.openai.com/v1", model: "gpt-4o-mini-transcribe", apiKey: "", keepStoredKey: true } },
    { ...cards[2], question: /清除已保存的「OpenAI」API Key/, probe: "benchmark_llm_provider",
      keep: { provider: "openai", baseUrl: "https://api.openai.com/v1", modelName: "gpt-4.1-mini", apiKey: "", keepStoredKey: true } },
  ];
  it.each(asked)("$name: a blank field with a key stored asks before clearing it; the card keeps its probe's result", async ({ title, cmd, question, keep, probe }) => {
    const { bridge } = mount(stored(), null);
    click(title);
    fireEvent.click(within(card(title)).getByText("测速"));
    await act(async () => bridge.pending(probe).resolve("⚡ 实测通过"));
    const results = () => [...card(title).querySelectorAll(".inline-banner")].map((e) => e.textContent);

    // Kept: the other settings are saved without the key.
    fireEvent.click(within(card(title)).getByText("保存"));
    await flush();
    const question1 = bridge.pending("plugin:dialog|message");
    expect(question1.args).toMatchObject({ message: expect.stringMatching(question), buttons: "OkCancel", okLabel: "清除密钥", cancelLabel: "保留密钥" });
    await act(async () => question1.resolve(false));
    expect(bridge.pending(cmd).args).toEqual(keep);
    await act(async () => bridge.pending(cmd).resolve(null));
    expect(results()).toEqual(["⚡ 实测通过"]);

    // Cleared: the blank key goes as it is.
    fireEvent.click(within(card(title)).getByText("保存"));
    await flush();
    await act(async () => bridge.pending("plugin:dialog|message").resolve(true));
    expect(bridge.pending(cmd).args).toMatchObject({ apiKey: "" });
    expect(bridge.pending(cmd).args).not.toHaveProperty("keepStoredKey");
    await act(async () => bridge.pending(cmd).resolve(null));
    expect(results()).toEqual(["⚡ 实测通过"]);
  });

  it("a blank field with no key stored asks nothing: a card with more to save keeps whatever is stored", async () => {
    const { bridge } = mount(base());
    click("OpenAI GPT");
    fireEvent.click(within(card("OpenAI GPT")).getByText("保存"));
    await flush();
    expect(bridge.commands()).toEqual(["save_llm_provider_draft"]);
    expect(bridge.last("save_llm_provider_draft")?.args).toMatchObject({ apiKey: "", keepStoredKey: true });
  });

  it("a refusal gives way to the card's next action; a key typed while a save runs is not emptied", async () => {
    const { bridge } = mount(base(), null);
    click("豆包流式语音大模型 2.0");
    const field = () => input(/火山豆包语音 API Key/);
    fireEvent.change(field(), { target: { value: LONG } });
    fireEvent.click(within(card("豆包流式语音大模型 2.0")).getByText("保存"));
    await act(async () => bridge.pending("save_volc_speech_key").reject(REFUSAL));
    fireEvent.click(within(card("豆包流式语音大模型 2.0")).getByText("测速"));
    expect(screen.queryByText(`❌ ${REFUSAL}`)).toBeNull();
    await act(async () => bridge.pending("probe_seed_asr").resolve("⚡ 118ms"));
    expect(screen.getByText("⚡ 118ms")).toBeTruthy();

    fireEvent.change(field(), { target: { value: "vk-1" } });
    fireEvent.click(within(card("豆包流式语音大模型 2.0")).getByText("保存"));
    fireEvent.change(field(), { target: { value: "vk-2" } });
    await act(async () => bridge.pending("save_volc_speech_key").resolve(null));
    expect(field().value).toBe("vk-2");
  });
});

describe("cloud account card", () => {
  const email = () => input("输入常用邮箱（Gmail / QQ / 163 / Outlook）");

  it("an empty e-mail sends nothing; a failure shows the error; a sent code switches to the code step", async () => {
    const { bridge } = mount(base(), null);
    fireEvent.change(email(), { target: { value: "   " } });
    click("发送验证码 →");
    expect(screen.getByText("请输入邮箱地址（推荐使用 Gmail）")).toBeTruthy();
    expect(bridge.calls).toEqual([]);
    fireEvent.change(email(), { target: { value: " a@b.cn " } });
    click("发送验证码 →");
    expect(button("发送中…").disabled).toBe(true);
    expect(screen.queryByText("请输入邮箱地址（推荐使用 Gmail）")).toBeNull();
    await act(async () => bridge.pending("cloud_send_email_code").reject("邮箱格式不正确"));
    expect(screen.getByText("邮箱格式不正确").className).toBe("cloud-message");
    click("发送验证码 →");
    await act(async () => bridge.pending("cloud_send_email_code").resolve("验证码已发送"));
    expect(bridge.calls.map((c) => c.args)).toEqual([{ email: "a@b.cn" }, { email: "a@b.cn" }]);
    expect(screen.getByText("验证码已发送").className).toBe("cloud-message ok");
    expect(screen.getByText("a@b.cn").tagName).toBe("STRONG");
    click("换个邮箱");
    expect(email().value).toBe(" a@b.cn ");
  });

  it("verifying shows the welcome for 2.4 s, then the account with its panel closed", async () => {
    vi.useFakeTimers();
    const { bridge, refresh, rerender } = mount(base(), null);
    fireEvent.change(email(), { target: { value: "me@x.cn" } });
    click("发送验证码 →");
    await act(async () => bridge.pending("cloud_send_email_code").resolve("ok"));
    fireEvent.change(input("输入 6 位数字验证码"), { target: { value: " 123456 " } });
    click("验证并领取 ¥1.00 ✨");
    expect(button("验证中…").disabled).toBe(true);
    await act(async () => bridge.pending("cloud_verify_email_code").resolve(null));
    expect(bridge.last("cloud_verify_email_code")!.args).toEqual({ email: "me@x.cn", code: "123456" });
    expect(refresh).toHaveBeenCalledTimes(1);
    rerender(snapshotWith({ cloudUser: user, isOfficialCloudTrialActive: true }));
    expect(screen.getByText("me@x.cn · 当前余额 ¥0.81，现在即可按快捷键开说！")).toBeTruthy();
    act(() => vi.advanceTimersByTime(2399));
    expect(screen.getByText("🎉 体验额度已到账 · 官方通道已自动开启")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByText("官方体验通道生效中")).toBeTruthy();
    expect(screen.getByText("余额 ¥0.8126")).toBeTruthy();
    expect(screen.getByText("管理 ▾")).toBeTruthy();
  });

  it("signed-in panel: channel switch, refresh and sign-out", async () => {
    const { bridge, refresh } = mount(snapshotWith({ cloudUser: user, config: { useOfficialCloudTrial: true } }));
    expect(screen.getByText("已登录云端账号（当前使用个人 Key）")).toBeTruthy();
    click("管理 ▾");
    expect(screen.getByText(/已用语音 640s · 润色 37 次/)).toBeTruthy();
    fireEvent.click(screen.getByRole("switch", { name: /使用官方免费体验通道/ }));
    click("刷新余额");
    click("退出登录");
    await flush();
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["cloud_set_use_trial", { enabled: false }], ["cloud_refresh_profile", {}], ["cloud_logout", {}],
    ]);
    expect(refresh).toHaveBeenCalledTimes(3);
    expect(screen.getByText("管理 ▾")).toBeTruthy();
  });

  it("dismissing the promotion hides it and is remembered", () => {
    mount(base());
    click("已有个人 Key，隐藏 ×");
    expect(screen.queryByText("免费领取 ¥1.00 官方体验额度")).toBeNull();
    expect(localStorage.getItem("vl_dismissed_cloud_promo")).toBe("1");
    expect(document.querySelector(".card-titled .section-num-badge")!.textContent).toBe("01");
  });

  const stored = [
    { name: "1 hides", value: "1", shown: false },
    { name: "anything else shows", value: "true", shown: true },
  ];
  it.each(stored)("stored promotion flag: $name", ({ value, shown }) => {
    localStorage.setItem("vl_dismissed_cloud_promo", value);
    mount(base());
    expect(screen.queryByText("免费领取 ¥1.00 官方体验额度") !== null).toBe(shown);
  });
});
