// What the pages render when opened in a plain browser while designing: a fixed,
// plausible snapshot. Nothing here is ever sent to the program.

import type { AppSnapshot, LLMConfig } from "./types";

/** The program's default preferences record, in its field order. */
export function defaultPreferences(): LLMConfig {
  return {
    selectedProvider: "deepseek",
    baseURL: "https://api.deepseek.com/v1",
    modelName: "deepseek-flash",
    customBaseURL: "https://api.siliconflow.cn/v1",
    providerModels: { deepseek: "deepseek-flash" },
    formattingStyle: "structured",
    asrProvider: "volcSeedASR",
    openAIASRBaseURL: "https://api.openai.com/v1",
    openAIASRModel: "gpt-4o-mini-transcribe",
    enableVolcSeedASR: true,
    enableLiveInlineTyping: false,
    enableFastBypassForShortPhrases: true,
    stripTrailingPeriodInChatApps: true,
    enablePanguSpacing: true,
    enableWhisperAGC: true,
    enableAutoLearn: true,
    enableAutoMuteDuringDictation: true,
    speechLocale: "auto",
    speechLocaleExplicitlySet: false,
    triggerKey: "rightAlt",
    customHotkey: { vkCode: 32, modifiers: 5, label: "Ctrl + Shift + Space" },
    triggerBehavior: "tapToggle",
    minimizeToTray: true,
    launchAtLogin: false,
    onboardingCompleted: false,
    useOfficialCloudTrial: false,
  };
}

/** Local calendar date as YYYY-MM-DD (the form of the statistics' day keys). */
export function localDateKey(d: Date): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${String(d.getFullYear()).padStart(4, "0")}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** A fresh copy of the preview snapshot; `now` fixes the day that carries the sample count. */
export function previewSnapshot(now: Date = new Date()): AppSnapshot {
  return {
    phase: { kind: "idle" },
    config: { ...defaultPreferences(), onboardingCompleted: true },
    history: [
      {
        id: "preview-1",
        timestamp: "2026-03-01T08:15:30Z",
        rawTranscript: "嗯我们今天做三件事第一把版本打包发给同事测试第二检查多行粘贴效果第三补充词库",
        polishedText:
          "我们今天做三件事：\n1. 把版本打包发给同事测试；\n2. 检查多行粘贴效果；\n3. 补充个人专属词库。",
        durationSeconds: 9.4,
        polishLatencyMs: 212,
        targetAppName: "飞书",
        mode: "dictate",
        matchedTerms: [],
      },
    ],
    lexicon: [
      {
        id: "preview-lex-1",
        term: "DeepSeek",
        aliases: ["迪普西克"],
        phoneticKey: "dipuxike",
        category: "项目/技术",
        weight: 9,
        hitCount: 3,
        createdAt: "2026-02-20T09:00:00Z",
      },
      {
        id: "preview-lex-2",
        term: "Vocalith",
        aliases: ["沃卡里斯"],
        phoneticKey: "wokalisi",
        category: "项目/技术",
        weight: 8,
        hitCount: 1,
        createdAt: "2026-02-21T10:30:00Z",
      },
    ],
    savedProviderKeys: {
      deepseek: true, volcengine: false, dashscope: false, openai: false,
      gemini: false, anthropic: false, custom: false,
    },
    hasVolcSpeechKey: true,
    hasOwnVolcSpeechKey: false,
    hasOpenaiAsrOverrideKey: false,
    hasEffectiveOpenaiAsrKey: false,
    isOpenaiAsrReusingLlmKey: false,
    micAvailable: true,
    senseVoiceLoaded: true,
    senseVoiceFullFp32: true,
    sherpaRuntimeAvailable: true,
    statusBanner: "",
    sandboxText: "",
    isRecordingShortcut: false,
    isDownloadingOfflineModel: false,
    offlineDownloadProgress: 0,
    offlineDownloadStatusText: "",
    activeTriggerDisplayName: "右侧 Alt（推荐）",
    activeTriggerCompactLabel: "右 Alt",
    stats: {
      totalCharacters: 12480,
      timeSavedMinutes: 214,
      averageCpm: 196,
      averageLatencyMs: 218,
      activeDays: 19,
      dailyCounts: { [localDateKey(now)]: 680 },
    },
    cloudUser: null,
    isOfficialCloudTrialActive: false,
    currentVersion: "0.5.7",
    availableUpdate: null,
    isCheckingUpdate: false,
    isInstallingUpdate: false,
    updateDownloadProgress: 0,
    updateStatusText: "",
    skippedUpdateVersion: "",
    sherpaRuntimeRefusal: "",
    lexiconRevision: 1,
    senseVoiceModelRefusal: "",
  };
}
