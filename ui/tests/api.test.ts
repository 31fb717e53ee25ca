import { describe, expect, it, vi } from "vitest";
import { api } from "../src/shared/api";
import { installBridge } from "./mockBridge";

interface WrapperCase {
  name: string;
  call: () => Promise<unknown>;
  cmd: string;
  args: Record<string, unknown>;
  reply?: unknown;
  result?: unknown;
}

const config = { onboardingCompleted: true } as never;

// Every wrapper: the command it invokes, its argument keys and what it resolves to.
const wrappers: WrapperCase[] = [
  { name: "getSnapshot", call: () => api.getSnapshot(), cmd: "get_app_snapshot", args: {}, reply: { phase: { kind: "idle" } }, result: { phase: { kind: "idle" } } },
  { name: "getSnapshot naming the lexicon held", call: () => api.getSnapshot(7), cmd: "get_app_snapshot", args: { lexiconRevision: 7 }, reply: { phase: { kind: "idle" } }, result: { phase: { kind: "idle" } } },
  { name: "clearStatusBanner", call: () => api.clearStatusBanner(), cmd: "clear_status_banner", args: {} },
  { name: "setSandboxText", call: () => api.setSandboxText("你好"), cmd: "set_sandbox_text", args: { text: "你好" } },
  { name: "startSandboxDictation", call: () => api.startSandboxDictation(), cmd: "start_sandbox_dictation", args: {} },
  { name: "stopDictation", call: () => api.stopDictation(), cmd: "stop_dictation", args: {} },
  { name: "copyText", call: () => api.copyText("a\nb"), cmd: "copy_text_to_clipboard", args: { text: "a\nb" } },
  { name: "updatePreferences", call: () => api.updatePreferences(config), cmd: "update_preferences", args: { config } },
  { name: "setTriggerKey", call: () => api.setTriggerKey("f2"), cmd: "set_trigger_key", args: { key: "f2" } },
  { name: "setTriggerBehavior", call: () => api.setTriggerBehavior("holdToTalk"), cmd: "set_trigger_behavior", args: { behavior: "holdToTalk" } },
  { name: "setFormattingStyle", call: () => api.setFormattingStyle("lightPolish"), cmd: "set_formatting_style", args: { style: "lightPolish" } },
  { name: "startShortcutCapture", call: () => api.startShortcutCapture(), cmd: "start_shortcut_capture", args: {} },
  { name: "cancelShortcutCapture", call: () => api.cancelShortcutCapture(), cmd: "cancel_shortcut_capture", args: {} },
  { name: "saveVolcSpeechKey", call: () => api.saveVolcSpeechKey("k1"), cmd: "save_volc_speech_key", args: { apiKey: "k1" } },
  { name: "saveOpenAIASRConfig", call: () => api.saveOpenAIASRConfig("u", "m", "k"), cmd: "save_openai_asr_config", args: { baseUrl: "u", model: "m", apiKey: "k" } },
  { name: "saveOpenAIASRConfig keeping the stored key", call: () => api.saveOpenAIASRConfig("u", "m", "", true), cmd: "save_openai_asr_config", args: { baseUrl: "u", model: "m", apiKey: "", keepStoredKey: true } },
  { name: "probeSeedASR", call: () => api.probeSeedASR("k"), cmd: "probe_seed_asr", args: { apiKey: "k" }, reply: "ok 90ms", result: "ok 90ms" },
  { name: "probeOpenAIASR", call: () => api.probeOpenAIASR("u", "m", "k"), cmd: "probe_openai_asr", args: { baseUrl: "u", model: "m", apiKey: "k" }, reply: "t", result: "t" },
  { name: "activateASRProvider", call: () => api.activateASRProvider("openAIWhisper", "k", "u", "m"), cmd: "activate_asr_provider", args: { provider: "openAIWhisper", apiKey: "k", openaiUrl: "u", openaiModel: "m" }, reply: "✅", result: "✅" },
  { name: "saveLLMProviderDraft", call: () => api.saveLLMProviderDraft("gemini", "u", "m", "k"), cmd: "save_llm_provider_draft", args: { provider: "gemini", baseUrl: "u", modelName: "m", apiKey: "k" } },
  { name: "saveLLMProviderDraft keeping the stored key", call: () => api.saveLLMProviderDraft("gemini", "u", "m", "", true), cmd: "save_llm_provider_draft", args: { provider: "gemini", baseUrl: "u", modelName: "m", apiKey: "", keepStoredKey: true } },
  { name: "ask", call: () => api.ask("清除？", "清除密钥", "保留密钥"), cmd: "plugin:dialog|message", args: { message: "清除？", title: "Vocalith", buttons: "OkCancel", okLabel: "清除密钥", cancelLabel: "保留密钥" }, reply: true, result: true },
  { name: "benchmarkLLMProvider", call: () => api.benchmarkLLMProvider("openai", "u", "m", "k"), cmd: "benchmark_llm_provider", args: { provider: "openai", baseUrl: "u", modelName: "m", apiKey: "k" }, reply: "TTFT", result: "TTFT" },
  { name: "activateLLMProvider", call: () => api.activateLLMProvider("custom", "u", "m", "k"), cmd: "activate_llm_provider", args: { provider: "custom", baseUrl: "u", modelName: "m", apiKey: "k" }, reply: "done", result: "done" },
  { name: "upsertLexiconEntry", call: () => api.upsertLexiconEntry("DeepSeek", ["迪普西克"], "项目/技术", 9), cmd: "upsert_lexicon_entry", args: { term: "DeepSeek", aliases: ["迪普西克"], category: "项目/技术", weight: 9 } },
  { name: "updateLexiconEntry", call: () => api.updateLexiconEntry("id1", "T", ["a"], "人名/称呼", 3), cmd: "update_lexicon_entry", args: { id: "id1", newTerm: "T", newAliases: ["a"], newCategory: "人名/称呼", newWeight: 3 } },
  { name: "removeLexiconEntry", call: () => api.removeLexiconEntry("id1"), cmd: "remove_lexicon_entry", args: { id: "id1" } },
  { name: "removeLexiconBatch", call: () => api.removeLexiconBatch(["a", "b"]), cmd: "remove_lexicon_batch", args: { ids: ["a", "b"] } },
  { name: "bulkImportLexiconLines", call: () => api.bulkImportLexiconLines("x\ny", "纪要/备忘"), cmd: "bulk_import_lexicon_lines", args: { rawText: "x\ny", category: "纪要/备忘" }, reply: 2, result: 2 },
  { name: "distillPastedCorpus", call: () => api.distillPastedCorpus("c"), cmd: "distill_pasted_corpus", args: { rawCorpus: "c" }, reply: 5, result: 5 },
  { name: "importFromBrowsers", call: () => api.importFromBrowsers(), cmd: "import_lexicon_from_browsers", args: {}, reply: 7, result: 7 },
  { name: "startOfflineModelDownload", call: () => api.startOfflineModelDownload(), cmd: "start_offline_model_download", args: {} },
  { name: "cancelOfflineModelDownload", call: () => api.cancelOfflineModelDownload(), cmd: "cancel_offline_model_download", args: {} },
  { name: "completeOnboarding", call: () => api.completeOnboarding(), cmd: "complete_onboarding", args: {} },
  { name: "openWindowsMicSettings", call: () => api.openWindowsMicSettings(), cmd: "open_windows_mic_settings", args: {} },
  { name: "cloudRefreshProfile drops the profile", call: () => api.cloudRefreshProfile(), cmd: "cloud_refresh_profile", args: {}, reply: { id: "u" } },
  { name: "cloudSendEmailCode", call: () => api.cloudSendEmailCode("a@b.c"), cmd: "cloud_send_email_code", args: { email: "a@b.c" }, reply: "sent", result: "sent" },
  { name: "cloudVerifyEmailCode drops the reply", call: () => api.cloudVerifyEmailCode("a@b.c", "123456"), cmd: "cloud_verify_email_code", args: { email: "a@b.c", code: "123456" }, reply: { ok: true, token: "" } },
  { name: "cloudSetUseTrial drops the confirmation", call: () => api.cloudSetUseTrial(true), cmd: "cloud_set_use_trial", args: { enabled: true }, reply: "已开启" },
  { name: "cloudLogout", call: () => api.cloudLogout(), cmd: "cloud_logout", args: {} },
  { name: "checkForUpdates drops the manifest", call: () => api.checkForUpdates(false), cmd: "check_for_updates", args: { manual: false }, reply: { ok: true } },
  { name: "installAvailableUpdate", call: () => api.installAvailableUpdate(), cmd: "install_available_update", args: {} },
  { name: "dismissUpdateBanner", call: () => api.dismissUpdateBanner(), cmd: "dismiss_update_banner", args: {} },
];

describe("api inside the shell", () => {
  it.each(wrappers)("$name", async ({ call, cmd, args, reply, result }) => {
    const bridge = installBridge();
    bridge.autoReply = () => reply ?? null;
    await expect(call()).resolves.toEqual(result);
    expect(bridge.calls.map((c) => [c.cmd, c.args])).toEqual([[cmd, args]]);
    // Key order is part of the contract with the program.
    expect(Object.keys(bridge.calls[0].args)).toEqual(Object.keys(args));
  });

  it("passes a command's error text on unchanged", async () => {
    const bridge = installBridge();
    const pending = api.probeSeedASR("bad");
    bridge.calls[0].reject("连接失败：timeout");
    await expect(pending).rejects.toBe("连接失败：timeout");
  });

  const dialogCases = [
    { name: "a chosen folder is imported", picked: "/home/u/笔记", imported: 4, result: 4, cmds: ["plugin:dialog|open", "import_lexicon_from_folder"] },
    { name: "cancel (null) imports nothing", picked: null, result: 0, cmds: ["plugin:dialog|open"] },
    { name: "an empty path imports nothing", picked: "", result: 0, cmds: ["plugin:dialog|open"] },
    { name: "a non-text answer imports nothing", picked: ["/a", "/b"], result: 0, cmds: ["plugin:dialog|open"] },
  ];
  it.each(dialogCases)("pickAndImportFolder: $name", async ({ picked, imported, result, cmds }) => {
    const bridge = installBridge();
    bridge.autoReply = (cmd) => (cmd === "plugin:dialog|open" ? picked : imported);
    await expect(api.pickAndImportFolder()).resolves.toBe(result);
    expect(bridge.commands()).toEqual(cmds);
    expect(bridge.calls[0].args).toEqual({ directory: true, multiple: false, title: "选择包含会议纪要或 Markdown 笔记的文件夹" });
    if (cmds.length === 2) expect(bridge.calls[1].args).toEqual({ folderPath: picked });
  });

  it("subscriptions deliver payloads until unsubscribed", async () => {
    const bridge = installBridge();
    const seen: unknown[] = [];
    const stop = await api.listenPillTelemetry((t) => seen.push(t.recognizedCount));
    bridge.emit("pill-telemetry", { recognizedCount: 3 });
    bridge.emit("state-changed", { recognizedCount: 99 });
    stop();
    bridge.emit("pill-telemetry", { recognizedCount: 4 });
    expect(seen).toEqual([3]);
  });
});

describe("api in preview mode", () => {
  const previews = [
    { name: "probeSeedASR", call: () => api.probeSeedASR("anything"), result: "⚡ 预览模式模拟测速：118ms" },
    { name: "probeOpenAIASR", call: () => api.probeOpenAIASR("u", "m", "k"), result: "⚡ 预览模式模拟测速：240ms" },
    { name: "activateASRProvider", call: () => api.activateASRProvider("volcSeedASR", "", "", ""), result: "⚡ 已切换生效（预览模式）" },
    { name: "benchmarkLLMProvider", call: () => api.benchmarkLLMProvider("deepseek", "", "", ""), result: "⚡ 预览模式模拟测速：TTFT 215ms" },
    { name: "activateLLMProvider", call: () => api.activateLLMProvider("deepseek", "", "", ""), result: "⚡ 已校验生效（预览模式）" },
    { name: "cloudSendEmailCode", call: () => api.cloudSendEmailCode("a@b.c"), result: "演示模式：验证码已发送" },
    { name: "bulkImportLexiconLines", call: () => api.bulkImportLexiconLines("x", "项目/技术"), result: 0 },
    { name: "distillPastedCorpus", call: () => api.distillPastedCorpus("x"), result: 0 },
    { name: "pickAndImportFolder", call: () => api.pickAndImportFolder(), result: 0 },
    { name: "importFromBrowsers", call: () => api.importFromBrowsers(), result: 0 },
    { name: "cloudVerifyEmailCode", call: () => api.cloudVerifyEmailCode("a", "b"), result: undefined },
    { name: "stopDictation", call: () => api.stopDictation(), result: undefined },
  ];
  it.each(previews)("$name", async ({ call, result }) => {
    await expect(call()).resolves.toEqual(result);
  });

  it("getSnapshot returns a separate copy of the preview snapshot each time", async () => {
    const a = await api.getSnapshot();
    const b = await api.getSnapshot();
    expect(a).not.toBe(b);
    a.history[0].polishedText = "changed";
    a.config.onboardingCompleted = false;
    expect(b.history[0].polishedText).not.toBe("changed");
    expect(b.config.onboardingCompleted).toBe(true);
    expect(Object.keys(b)).toHaveLength(35);
    expect(b.stats.totalCharacters).toBe(12480);
    expect(b.phase).toEqual({ kind: "idle" });
  });

  it("copyText writes through the browser clipboard and ignores its refusal", async () => {
    const writeText = vi.fn().mockRejectedValue(new Error("denied"));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await expect(api.copyText("文本")).resolves.toBeUndefined();
    expect(writeText).toHaveBeenCalledWith("文本");
  });

  it("subscriptions are no-ops", async () => {
    const stop = await api.listenStateChanged(() => {
      throw new Error("nothing is delivered in preview");
    });
    expect(stop()).toBeUndefined();
  });

  it("the mode is decided per call", async () => {
    await expect(api.probeSeedASR("k")).resolves.toBe("⚡ 预览模式模拟测速：118ms");
    const bridge = installBridge();
    bridge.autoReply = () => "real";
    await expect(api.probeSeedASR("k")).resolves.toBe("real");
  });
});
