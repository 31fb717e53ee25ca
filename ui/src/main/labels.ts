// Derived texts of the main panel: the engine tag and its colour, the
// polishing label, and the short form of large counts.

import type { AppSnapshot } from "../shared/types";

/** True when the base URL belongs to Groq (its domain occurs in the lower-cased URL). */
export function isGroqUrl(url: string): boolean {
  return url.toLowerCase().includes("groq.com");
}

/** Recognition can run right now with the chosen engine (colours the engine tag). */
export function recognitionReady(s: AppSnapshot): boolean {
  if (s.isOfficialCloudTrialActive) return true;
  switch (s.config.asrProvider) {
    case "volcSeedASR":
      return s.hasVolcSpeechKey || s.senseVoiceLoaded;
    case "openAIWhisper":
      return s.hasEffectiveOpenaiAsrKey || s.senseVoiceLoaded;
    case "localSenseVoice":
      return s.senseVoiceLoaded;
  }
  return false;
}

export function engineTag(s: AppSnapshot): string {
  const withLocal = (name: string) => name + (s.senseVoiceFullFp32 ? " + FP32" : " · CLOUD");
  if (s.isOfficialCloudTrialActive) return "CLOUD TRIAL · SEED-ASR 2.0";
  if (s.config.asrProvider === "volcSeedASR" && s.hasVolcSpeechKey) return withLocal("SEED-ASR 2.0");
  if (s.config.asrProvider === "openAIWhisper" && s.hasEffectiveOpenaiAsrKey) {
    return withLocal(isGroqUrl(s.config.openAIASRBaseURL) ? "GROQ WHISPER" : "OPENAI ASR");
  }
  if (s.senseVoiceLoaded) return s.senseVoiceFullFp32 ? "SENSEVOICE FP32 · FULL" : "SENSEVOICE INT8 · LOCAL";
  return "WAITING FOR KEY…";
}

export function polishingLabel(s: AppSnapshot): string {
  const c = s.config;
  if (c.formattingStyle === "verbatimLocal") return "纯原声不排版";
  switch (c.selectedProvider) {
    case "deepseek": return "DeepSeek 4 Flash";
    case "volcengine": return "火山 Doubao-Seed";
    case "dashscope": return "百炼 Qwen-Flash";
    case "openai": return `OpenAI ${c.modelName}`;
    case "gemini": return `Gemini ${c.modelName}`;
    case "anthropic": return `Claude ${c.modelName}`;
    case "custom": return c.modelName;
  }
  return c.modelName;
}

/** 10000 and above as thousands with one decimal and "K" (12480 → "12.5K"); smaller counts whole. */
export function shortenCount(n: number): string {
  return n >= 10000 ? `${(n / 1000).toFixed(1)}K` : String(n);
}
