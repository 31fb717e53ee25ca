// The records that cross the page/program boundary, shaped as the program
// serialises them: the snapshot behind "state-changed" and get_app_snapshot,
// and the payload of "pill-telemetry".

export type AsrProvider = "volcSeedASR" | "openAIWhisper" | "localSenseVoice";
export type LLMProvider =
  | "deepseek" | "volcengine" | "dashscope" | "openai" | "gemini" | "anthropic" | "custom";
export type FormattingStyle = "structured" | "lightPolish" | "verbatimLocal";
export type TriggerKey =
  | "rightAlt" | "rightCtrl" | "leftAlt" | "leftCtrl" | "rightShift" | "altSpace"
  | "ctrlSpace" | "leftShift" | "capsLock" | "f2" | "custom";
export type TriggerBehavior = "tapToggle" | "holdToTalk";
export type DictationMode = "dictate" | "rewriteSelection";
export type LexiconCategory =
  | "人名/称呼" | "项目/技术" | "标的/商业" | "纪要/备忘" | "浏览高频" | "纠错自学习";

export interface CustomHotkeySpec {
  vkCode: number;
  modifiers: number;
  label: string;
}

export interface LLMConfig {
  selectedProvider: LLMProvider;
  baseURL: string;
  modelName: string;
  customBaseURL: string;
  providerModels: Record<string, string>;
  formattingStyle: FormattingStyle;
  asrProvider: AsrProvider;
  openAIASRBaseURL: string;
  openAIASRModel: string;
  enableVolcSeedASR: boolean;
  enableLiveInlineTyping: boolean;
  enableFastBypassForShortPhrases: boolean;
  stripTrailingPeriodInChatApps: boolean;
  enablePanguSpacing: boolean;
  enableWhisperAGC: boolean;
  enableAutoLearn: boolean;
  enableAutoMuteDuringDictation: boolean;
  speechLocale: string;
  speechLocaleExplicitlySet: boolean;
  triggerKey: TriggerKey;
  customHotkey: CustomHotkeySpec;
  triggerBehavior: TriggerBehavior;
  minimizeToTray: boolean;
  launchAtLogin: boolean;
  onboardingCompleted: boolean;
  useOfficialCloudTrial: boolean;
}

export type DictationPhase =
  | { kind: "idle" }
  | { kind: "listening"; livePreview: string; mode: DictationMode }
  | { kind: "polishing"; rawText: string }
  | { kind: "completed"; finalText: string; latencyMs: number }
  | { kind: "savedToClipboard"; textPreview: string }
  | { kind: "error"; message: string };

export interface DictationRecord {
  id: string;
  timestamp: string;
  rawTranscript: string;
  polishedText: string;
  durationSeconds: number | null;
  polishLatencyMs: number;
  targetAppName: string;
  mode: DictationMode;
  matchedTerms: string[];
}

export interface LexiconEntry {
  id: string;
  term: string;
  aliases: string[];
  phoneticKey: string;
  category: LexiconCategory;
  weight: number;
  hitCount: number;
  createdAt: string;
}

export interface UsageStats {
  totalCharacters: number;
  timeSavedMinutes: number;
  averageCpm: number;
  averageLatencyMs: number;
  activeDays: number;
  dailyCounts: Record<string, number>;
}

export interface CloudUserProfile {
  id: string;
  email: string;
  balanceCny: number | null;
  balanceMicroCny: number;
  totalUsedCny: number | null;
  asrSecondsUsed: number;
  llmRequestsUsed: number;
  isBanned: boolean;
}

export interface WindowsReleaseAsset {
  setupUrl: string;
  fallbackSetupUrl: string;
  portableUrl: string;
  fileName: string;
  sizeBytes: number;
  sha256: string;
}

export interface AppVersionManifest {
  ok: boolean;
  version: string;
  tag: string;
  name: string;
  publishedAt: string;
  releaseNotes: string;
  releaseUrl: string;
  windows: WindowsReleaseAsset | null;
  /** This system's installer, in the same record shape. */
  linux: WindowsReleaseAsset | null;
}

export interface AppSnapshot {
  phase: DictationPhase;
  config: LLMConfig;
  history: DictationRecord[];
  lexicon: LexiconEntry[];
  savedProviderKeys: Record<LLMProvider, boolean>;
  hasVolcSpeechKey: boolean;
  hasOwnVolcSpeechKey: boolean;
  hasOpenaiAsrOverrideKey: boolean;
  hasEffectiveOpenaiAsrKey: boolean;
  isOpenaiAsrReusingLlmKey: boolean;
  micAvailable: boolean;
  senseVoiceLoaded: boolean;
  senseVoiceFullFp32: boolean;
  sherpaRuntimeAvailable: boolean;
  statusBanner: string;
  sandboxText: string;
  isRecordingShortcut: boolean;
  isDownloadingOfflineModel: boolean;
  offlineDownloadProgress: number | null;
  offlineDownloadStatusText: string;
  activeTriggerDisplayName: string;
  activeTriggerCompactLabel: string;
  stats: UsageStats;
  cloudUser: CloudUserProfile | null;
  isOfficialCloudTrialActive: boolean;
  currentVersion: string;
  availableUpdate: AppVersionManifest | null;
  isCheckingUpdate: boolean;
  isInstallingUpdate: boolean;
  updateDownloadProgress: number | null;
  updateStatusText: string;
  skippedUpdateVersion: string;
  /** Why an installed runtime is not loaded (another account could change it); empty otherwise. */
  sherpaRuntimeRefusal: string;
  /** Changes whenever the lexicon does; a page that holds this revision may be sent a snapshot without it. */
  lexiconRevision: number;
  /** Why an installed local model is not taken (another account could change it), naming its folder; empty otherwise. */
  senseVoiceModelRefusal: string;
}

/** A get_app_snapshot reply: the lexicon is left out when the page said it holds that revision. */
export type SnapshotReply = Omit<AppSnapshot, "lexicon"> & { lexicon?: LexiconEntry[] };

export interface PillTelemetry {
  phase: DictationPhase;
  audioLevel: number;
  recognizedCount: number;
  enableLiveInlineTyping: boolean;
}
