import { describe, expect, it } from "vitest";
import { engineTag, polishingLabel, recognitionReady, shortenCount } from "../src/main/labels";
import { snapshotWith } from "./fixtures";

describe("engine tag and readiness", () => {
  const groq = "https://API.Groq.com/openai/v1";
  const cases = [
    { name: "nothing installed", s: snapshotWith(), tag: "WAITING FOR KEY…", ready: false },
    { name: "cloud trial wins over everything", s: snapshotWith({ isOfficialCloudTrialActive: true, hasVolcSpeechKey: true, senseVoiceLoaded: true }), tag: "CLOUD TRIAL · SEED-ASR 2.0", ready: true },
    { name: "seed with key", s: snapshotWith({ hasVolcSpeechKey: true }), tag: "SEED-ASR 2.0 · CLOUD", ready: true },
    { name: "seed with key and full model", s: snapshotWith({ hasVolcSpeechKey: true, senseVoiceFullFp32: true }), tag: "SEED-ASR 2.0 + FP32", ready: true },
    { name: "seed without key falls to local int8", s: snapshotWith({ senseVoiceLoaded: true }), tag: "SENSEVOICE INT8 · LOCAL", ready: true },
    { name: "openai with key", s: snapshotWith({ config: { asrProvider: "openAIWhisper" }, hasEffectiveOpenaiAsrKey: true }), tag: "OPENAI ASR · CLOUD", ready: true },
    { name: "groq (any case) with key and full model", s: snapshotWith({ config: { asrProvider: "openAIWhisper", openAIASRBaseURL: groq }, hasEffectiveOpenaiAsrKey: true, senseVoiceLoaded: true, senseVoiceFullFp32: true }), tag: "GROQ WHISPER + FP32", ready: true },
    { name: "openai without key, seed key present", s: snapshotWith({ config: { asrProvider: "openAIWhisper" }, hasVolcSpeechKey: true }), tag: "WAITING FOR KEY…", ready: false },
    { name: "local engine with full model", s: snapshotWith({ config: { asrProvider: "localSenseVoice" }, senseVoiceLoaded: true, senseVoiceFullFp32: true }), tag: "SENSEVOICE FP32 · FULL", ready: true },
    { name: "local engine, key for seed only", s: snapshotWith({ config: { asrProvider: "localSenseVoice" }, hasVolcSpeechKey: true }), tag: "WAITING FOR KEY…", ready: false },
  ];
  it.each(cases)("$name", ({ s, tag, ready }) => {
    expect(engineTag(s)).toBe(tag);
    expect(recognitionReady(s)).toBe(ready);
  });
});

describe("polishing label", () => {
  const cases = [
    { name: "verbatim ignores the provider", config: { formattingStyle: "verbatimLocal" as const, selectedProvider: "openai" as const }, label: "纯原声不排版" },
    { name: "deepseek", config: { selectedProvider: "deepseek" as const, modelName: "x" }, label: "DeepSeek 4 Flash" },
    { name: "openai names its model", config: { selectedProvider: "openai" as const, modelName: "gpt-4.1-mini" }, label: "OpenAI gpt-4.1-mini" },
    { name: "anthropic", config: { selectedProvider: "anthropic" as const, modelName: "m" }, label: "Claude m" },
    { name: "custom is the bare model", config: { selectedProvider: "custom" as const, modelName: "qwen" }, label: "qwen" },
  ];
  it.each(cases)("$name", ({ config, label }) => {
    expect(polishingLabel(snapshotWith({ config }))).toBe(label);
  });
});

describe("number shortening", () => {
  const cases = [
    { n: 0, text: "0" },
    { n: 9999, text: "9999" },
    { n: 10000, text: "10.0K" },
    { n: 12480, text: "12.5K" },
    { n: 123456, text: "123.5K" },
  ];
  it.each(cases)("$n → $text", ({ n, text }) => {
    expect(shortenCount(n)).toBe(text);
  });
});
