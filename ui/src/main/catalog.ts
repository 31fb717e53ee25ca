// Fixed tables of the settings, onboarding and dictionary screens (trigger
// presets, polishing providers, recognition presets, lexicon categories) and
// the small text tests they share.

import type { KeyboardEvent } from "react";
import type { LexiconCategory, LexiconEntry, LLMProvider, TriggerKey } from "../shared/types";

export interface TriggerPreset {
  value: Exclude<TriggerKey, "custom">;
  label: string;
  hint?: string;
}

export const TRIGGER_PRESETS: TriggerPreset[] = [
  { value: "rightAlt", label: "右侧 Alt", hint: "推荐" },
  { value: "rightCtrl", label: "右侧 Ctrl" },
  { value: "leftAlt", label: "左侧 Alt" },
  { value: "leftCtrl", label: "左侧 Ctrl" },
  { value: "rightShift", label: "右侧 Shift" },
  { value: "altSpace", label: "Alt + Space" },
  { value: "ctrlSpace", label: "Ctrl + Space" },
  { value: "leftShift", label: "左侧 Shift" },
  { value: "capsLock", label: "Caps Lock" },
  { value: "f2", label: "F2 功能键" },
];

export interface ProviderInfo {
  value: LLMProvider;
  title: string;
  shortName: string;
  subtitle: string;
  baseUrl: string;
  model: string;
}

// The same endpoints and models the program itself defaults to.
export const PROVIDERS: ProviderInfo[] = [
  {
    value: "deepseek", title: "DeepSeek 4 Flash", shortName: "DeepSeek",
    subtitle: "极速主力推荐 · KV 缓存命中约 210ms 首包",
    baseUrl: "https://api.deepseek.com/v1", model: "deepseek-flash",
  },
  {
    value: "volcengine", title: "火山方舟 Doubao-Seed", shortName: "火山方舟",
    subtitle: "字节豆包大模型 · 支持 Seed-2.1-lite 或 ep- 接入点",
    baseUrl: "https://ark.cn-beijing.volces.com/api/v3", model: "doubao-seed-2-1-lite-260915",
  },
  {
    value: "dashscope", title: "阿里百炼 Qwen-Flash", shortName: "阿里百炼",
    subtitle: "阿里云百炼兼容模式 · 通义极速轻量模型",
    baseUrl: "https://dashscope.aliyuncs.com/compatible-mode/v1", model: "qwen-flash",
  },
  {
    value: "openai", title: "OpenAI GPT", shortName: "OpenAI",
    subtitle: "OpenAI 官方直连 · 兼容 gpt-4.1-mini / gpt-5-mini / gpt-4o-mini",
    baseUrl: "https://api.openai.com/v1", model: "gpt-4.1-mini",
  },
  {
    value: "gemini", title: "Google Gemini", shortName: "Gemini",
    subtitle: "Google AI Studio 官方兼容通道 · 支持 gemini-3.8-flash / 2.5-flash",
    baseUrl: "https://generativelanguage.googleapis.com/v1beta/openai", model: "gemini-3.8-flash",
  },
  {
    value: "anthropic", title: "Anthropic Claude", shortName: "Claude",
    subtitle: "Anthropic 原生 Messages 流式协议 · 支持 claude-haiku-5-5 / 4-5",
    baseUrl: "https://api.anthropic.com/v1", model: "claude-haiku-5-5",
  },
  {
    value: "custom", title: "自定义 OpenAI 兼容接口", shortName: "自定义接口",
    subtitle: "支持 SiliconFlow / OpenRouter / MiniMax / 本地 Ollama & LM Studio 免密",
    baseUrl: "https://api.siliconflow.cn/v1", model: "deepseek-ai/DeepSeek-V3",
  },
];

/** The provider's row; the first row ("deepseek") for a value that matches none. */
export function providerInfo(value: string): ProviderInfo {
  return PROVIDERS.find((p) => p.value === value) ?? PROVIDERS[0];
}

export const OPENAI_ASR_URL = "https://api.openai.com/v1";
export const GROQ_ASR_URL = "https://api.groq.com/openai/v1";
export const GROQ_KEY_PREFIX = "gsk_";

export const ASR_PRESETS = [
  { label: "OpenAI Mini", baseUrl: OPENAI_ASR_URL, model: "gpt-4o-mini-transcribe" },
  { label: "OpenAI Full", baseUrl: OPENAI_ASR_URL, model: "gpt-4o-transcribe" },
  { label: "Groq 极速 Whisper", baseUrl: GROQ_ASR_URL, model: "whisper-large-v3-turbo" },
];

/** True for a URL on this machine (no key needed). */
export function isLocalUrl(url: string): boolean {
  const lower = url.toLowerCase();
  return lower.includes("localhost") || lower.includes("127.0.0.1");
}

export const LEXICON_CATEGORIES: LexiconCategory[] = [
  "人名/称呼", "项目/技术", "标的/商业", "纪要/备忘", "浏览高频", "纠错自学习",
];
export const FILTER_CATEGORIES: LexiconCategory[] = ["人名/称呼", "项目/技术", "纪要/备忘", "纠错自学习"];

/** Misheard words typed as one text: cut at any of , ， / 、 ; ； then trimmed; empty pieces dropped. */
export function splitAliases(text: string): string[] {
  return text.split(/[,，/、;；]/).map((s) => s.trim()).filter((s) => s !== "");
}

/** The search text as entries are compared with it: trimmed and lower-cased. */
export const searchKey = (search: string) => search.trim().toLowerCase();

/**
 * The entry's test for a category filter and a search key (searchKey): the texts are
 * lower-cased once, so filtering a large lexicon stays quick while the user types.
 */
export function entryMatcher(e: LexiconEntry): (filter: LexiconCategory | null, key: string) => boolean {
  // One text, the pieces apart by a line break, which a search (one line) never holds.
  const texts = [e.term, e.phoneticKey, ...e.aliases].join("\n").toLowerCase();
  return (filter, key) => (filter === null || e.category === filter) && (key === "" || texts.includes(key));
}

/** The entry passes the category filter (null = all) and the search text. */
export function entryMatches(e: LexiconEntry, filter: LexiconCategory | null, search: string): boolean {
  return entryMatcher(e)(filter, searchKey(search));
}

/** How many entries each category holds. */
export function categoryCounts(entries: readonly LexiconEntry[]): Map<LexiconCategory, number> {
  const counts = new Map<LexiconCategory, number>(LEXICON_CATEGORIES.map((c) => [c, 0]));
  for (const e of entries) counts.set(e.category, (counts.get(e.category) ?? 0) + 1);
  return counts;
}

/** Enter that is not confirming an input method's candidate. */
export function isSubmitEnter(e: KeyboardEvent): boolean {
  return e.key === "Enter" && !e.nativeEvent.isComposing && e.keyCode !== 229;
}

/** Runs `action` on a submitting Enter. */
export function onEnter(action: () => void) {
  return (e: KeyboardEvent) => {
    if (isSubmitEnter(e)) action();
  };
}

/** Starts a command whose failure this page leaves to the program's status banner. */
export function fire(p: Promise<unknown>): void {
  p.catch(() => {});
}

