// Every command and event the pages use, one wrapper each. Inside the shell a
// wrapper invokes its command and passes the plain error text on unchanged;
// in a plain browser it answers from preview data and invokes nothing.

import { findBridge, type Unlisten } from "./bridge";
import { previewSnapshot } from "./preview";
import type {
  AppSnapshot, AsrProvider, FormattingStyle, LexiconCategory, LLMConfig, LLMProvider,
  PillTelemetry, SnapshotReply, TriggerBehavior, TriggerKey,
} from "./types";

export const FOLDER_DIALOG_TITLE = "选择包含会议纪要或 Markdown 笔记的文件夹";

type Args = Record<string, unknown>;

// Preview mode is decided per call, so one call never mixes the two modes.
function call<T>(cmd: string, args: Args, preview: () => T | Promise<T>): Promise<T> {
  const bridge = findBridge();
  if (!bridge) return Promise.resolve().then(preview);
  return bridge.invoke(cmd, args) as Promise<T>;
}

// Commands whose result the page has no use for resolve to nothing, even when the program answers a text.
async function run(cmd: string, args: Args = {}): Promise<void> {
  await call(cmd, args, () => undefined);
}

// A blank key field is sent with the flag only when the stored key is to stay.
const keepFlag = (keep: boolean): Args => (keep ? { keepStoredKey: true } : {});

function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const bridge = findBridge();
  if (!bridge) return Promise.resolve(() => {});
  return bridge.listen(event, (payload) => handler(payload as T));
}

export const api = {
  /** With the lexicon revision the page holds, the reply leaves that lexicon out. */
  getSnapshot: (lexiconRevision?: number) =>
    call<SnapshotReply>("get_app_snapshot", lexiconRevision === undefined ? {} : { lexiconRevision },
      () => previewSnapshot()),
  clearStatusBanner: () => run("clear_status_banner"),
  setSandboxText: (text: string) => run("set_sandbox_text", { text }),
  startSandboxDictation: () => run("start_sandbox_dictation"),
  stopDictation: () => run("stop_dictation"),
  copyText: async (text: string): Promise<void> => {
    await call<unknown>("copy_text_to_clipboard", { text }, async () => {
      try {
        await navigator.clipboard?.writeText(text);
      } catch {
        // A browser that refuses the clipboard is no failure while designing.
      }
    });
  },
  updatePreferences: (config: LLMConfig) => run("update_preferences", { config }),
  setTriggerKey: (key: TriggerKey) => run("set_trigger_key", { key }),
  setTriggerBehavior: (behavior: TriggerBehavior) => run("set_trigger_behavior", { behavior }),
  setFormattingStyle: (style: FormattingStyle) => run("set_formatting_style", { style }),
  startShortcutCapture: () => run("start_shortcut_capture"),
  cancelShortcutCapture: () => run("cancel_shortcut_capture"),
  /** An empty `apiKey` clears the stored key. */
  saveVolcSpeechKey: (apiKey: string) => run("save_volc_speech_key", { apiKey }),
  /** An empty `apiKey` clears the stored key, unless `keepStoredKey`. */
  saveOpenAIASRConfig: (baseUrl: string, model: string, apiKey: string, keepStoredKey = false) =>
    run("save_openai_asr_config", { baseUrl, model, apiKey, ...keepFlag(keepStoredKey) }),
  probeSeedASR: (apiKey: string) =>
    call<string>("probe_seed_asr", { apiKey }, () => "⚡ 预览模式模拟测速：118ms"),
  probeOpenAIASR: (baseUrl: string, model: string, apiKey: string) =>
    call<string>("probe_openai_asr", { baseUrl, model, apiKey }, () => "⚡ 预览模式模拟测速：240ms"),
  activateASRProvider: (provider: AsrProvider, apiKey: string, openaiUrl: string, openaiModel: string) =>
    call<string>("activate_asr_provider", { provider, apiKey, openaiUrl, openaiModel },
      () => "⚡ 已切换生效（预览模式）"),
  /** As saveOpenAIASRConfig, for a polishing provider. */
  saveLLMProviderDraft: (provider: LLMProvider, baseUrl: string, modelName: string, apiKey: string,
    keepStoredKey = false) =>
    run("save_llm_provider_draft", { provider, baseUrl, modelName, apiKey, ...keepFlag(keepStoredKey) }),
  benchmarkLLMProvider: (provider: LLMProvider, baseUrl: string, modelName: string, apiKey: string) =>
    call<string>("benchmark_llm_provider", { provider, baseUrl, modelName, apiKey },
      () => "⚡ 预览模式模拟测速：TTFT 215ms"),
  activateLLMProvider: (provider: LLMProvider, baseUrl: string, modelName: string, apiKey: string) =>
    call<string>("activate_llm_provider", { provider, baseUrl, modelName, apiKey },
      () => "⚡ 已校验生效（预览模式）"),
  upsertLexiconEntry: (term: string, aliases: string[], category: LexiconCategory, weight: number) =>
    run("upsert_lexicon_entry", { term, aliases, category, weight }),
  updateLexiconEntry: (id: string, newTerm: string, newAliases: string[], newCategory: LexiconCategory,
    newWeight: number) =>
    run("update_lexicon_entry", { id, newTerm, newAliases, newCategory, newWeight }),
  removeLexiconEntry: (id: string) => run("remove_lexicon_entry", { id }),
  removeLexiconBatch: (ids: string[]) => run("remove_lexicon_batch", { ids }),
  bulkImportLexiconLines: (rawText: string, category: LexiconCategory) =>
    call<number>("bulk_import_lexicon_lines", { rawText, category }, () => 0),
  distillPastedCorpus: (rawCorpus: string) =>
    call<number>("distill_pasted_corpus", { rawCorpus }, () => 0),
  pickAndImportFolder: async (): Promise<number> => {
    const bridge = findBridge();
    if (!bridge) return 0;
    const picked = await bridge.invoke("plugin:dialog|open", {
      directory: true, multiple: false, title: FOLDER_DIALOG_TITLE,
    });
    // Cancelling the dialog is not a failure: nothing is imported.
    if (typeof picked !== "string" || picked === "") return 0;
    return (await bridge.invoke("import_lexicon_from_folder", { folderPath: picked })) as number;
  },
  /**
   * The shell's own question box with two buttons named after what they do; Enter and
   * Escape answer `cancelLabel`. True when `okLabel` was chosen.
   */
  ask: async (message: string, okLabel: string, cancelLabel: string): Promise<boolean> => {
    const bridge = findBridge();
    if (!bridge) return window.confirm(message);
    const answer = await bridge.invoke("plugin:dialog|message",
      { message, title: "Vocalith", buttons: "OkCancel", okLabel, cancelLabel });
    return answer === true;
  },
  importFromBrowsers: () => call<number>("import_lexicon_from_browsers", {}, () => 0),
  startOfflineModelDownload: () => run("start_offline_model_download"),
  cancelOfflineModelDownload: () => run("cancel_offline_model_download"),
  completeOnboarding: () => run("complete_onboarding"),
  openWindowsMicSettings: () => run("open_windows_mic_settings"),
  cloudRefreshProfile: () => run("cloud_refresh_profile"),
  cloudSendEmailCode: (email: string) =>
    call<string>("cloud_send_email_code", { email }, () => "演示模式：验证码已发送"),
  cloudVerifyEmailCode: (email: string, code: string) => run("cloud_verify_email_code", { email, code }),
  cloudSetUseTrial: (enabled: boolean) => run("cloud_set_use_trial", { enabled }),
  cloudLogout: () => run("cloud_logout"),
  checkForUpdates: (manual: boolean) => run("check_for_updates", { manual }),
  installAvailableUpdate: () => run("install_available_update"),
  dismissUpdateBanner: () => run("dismiss_update_banner"),
  listenStateChanged: (handler: (snapshot: AppSnapshot) => void) =>
    listen<AppSnapshot>("state-changed", handler),
  listenPillTelemetry: (handler: (telemetry: PillTelemetry) => void) =>
    listen<PillTelemetry>("pill-telemetry", handler),
};

export type Api = typeof api;
