import { describe, expect, it } from "vitest";
import { entryMatches, isLocalUrl, providerInfo, splitAliases } from "../src/main/catalog";
import type { LexiconCategory, LexiconEntry } from "../src/shared/types";

describe("splitAliases", () => {
  const cases = [
    { name: "every separator, trimmed", text: "章威，张薇/ 张维; 掌威", words: ["章威", "张薇", "张维", "掌威"] },
    { name: "ASCII comma, 、 and full-width semicolon", text: "a,b、c；d", words: ["a", "b", "c", "d"] },
    { name: "doubled separators give no empty words", text: ",,a，，/b;;", words: ["a", "b"] },
    { name: "blank text gives none", text: "   ", words: [] },
    { name: "spaces inside a word stay", text: " M C P ", words: ["M C P"] },
  ];
  it.each(cases)("$name", ({ text, words }) => expect(splitAliases(text)).toEqual(words));
});

describe("entryMatches", () => {
  const entry = (category: LexiconCategory): LexiconEntry => ({
    id: "1", term: "DeepSeek", aliases: ["迪普西克"], phoneticKey: "dipuxike", category,
    weight: 8, hitCount: 0, createdAt: "",
  });
  const cases = [
    { name: "no filter, no search", filter: null, search: "", pass: true },
    { name: "spaces only match everything", filter: null, search: "   ", pass: true },
    { name: "capitals find the phonetic key", filter: null, search: "DIPU", pass: true },
    { name: "term, any case", filter: null, search: " deepseek ", pass: true },
    { name: "misheard word", filter: null, search: "普西", pass: true },
    { name: "nothing matches", filter: null, search: "zhangwei", pass: false },
    { name: "other category filtered out", filter: "人名/称呼" as const, search: "", pass: false },
    { name: "same category with a match", filter: "项目/技术" as const, search: "seek", pass: true },
  ];
  it.each(cases)("$name", ({ filter, search, pass }) =>
    expect(entryMatches(entry("项目/技术"), filter, search)).toBe(pass));
});

describe("URL tests and provider rows", () => {
  it("local URLs, any case", () => {
    expect(["http://LOCALHOST:11434/v1", "http://127.0.0.1:1234"].map(isLocalUrl)).toEqual([true, true]);
    expect(isLocalUrl("https://api.siliconflow.cn/v1")).toBe(false);
  });
  it("an unknown provider falls back to the first row", () => {
    expect(providerInfo("nope").value).toBe("deepseek");
    expect(providerInfo("custom").baseUrl).toBe("https://api.siliconflow.cn/v1");
  });
});
