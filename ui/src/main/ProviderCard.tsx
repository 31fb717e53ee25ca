// Card 03 of the settings screen: the formatting style and one expandable
// card per language-model provider, each with its key and model, a
// benchmark and the switch that makes it the only active provider.

import { useState } from "react";
import { api } from "../shared/api";
import type { AppSnapshot, FormattingStyle, LLMProvider } from "../shared/types";
import { fire, isLocalUrl, PROVIDERS, type ProviderInfo } from "./catalog";
import { SegmentBar, TitledCard } from "./controls";
import { EngineCard, KeyRow, runAction, saveKey, SwitchButton, TestButton } from "./EngineCard";
import type { Message } from "./useEmailSignIn";

const STYLES: { value: FormattingStyle; label: string }[] = [
  { value: "structured", label: "结构化精炼（分段 · 1.2.3.列点）" },
  { value: "lightPolish", label: "轻度纠错（保留原句式）" },
  { value: "verbatimLocal", label: "纯原声直出（不走大模型）" },
];

type PerProvider<T> = Partial<Record<LLMProvider, T>>;

export function ProviderCard({ snapshot: s, refresh }: { snapshot: AppSnapshot; refresh: () => Promise<void> }) {
  const c = s.config;
  const [open, setOpen] = useState<LLMProvider | null>(null);
  const [keys, setKeys] = useState<PerProvider<string>>({});
  const [models, setModels] = useState<PerProvider<string>>(() =>
    Object.fromEntries(PROVIDERS.map((p) => [p.value, c.providerModels[p.value] || p.model])));
  const [customUrl, setCustomUrl] = useState(c.customBaseURL);
  const [running, setRunning] = useState<string | null>(null);
  const [results, setResults] = useState<PerProvider<Message>>({});

  const baseUrlOf = (p: ProviderInfo) => (p.value === "custom" ? customUrl : p.baseUrl);
  const run = (name: string, p: LLMProvider, action: () => Promise<string>) => {
    fire(runAction(name, setRunning, (m) => setResults((r) => ({ ...r, [p]: m })), action, refresh));
  };

  const keyBadge = (p: LLMProvider) =>
    p === "custom" && isLocalUrl(customUrl) ? { ok: true, text: "本地免密" }
      : s.savedProviderKeys[p] ? { ok: true, text: "密钥已存" }
      : { ok: false, text: "待填密钥" };
  const keyPlaceholder = (p: ProviderInfo) =>
    s.savedProviderKeys[p.value] ? "已加密保存（如需更新请粘贴新密钥）"
      : p.value === "custom" ? "粘贴 API Key（本地 Ollama 可留空）"
      : `粘贴 ${p.shortName} API Key`;

  return (
    <TitledCard
      num="03"
      title="智能排版大模型与密钥"
      right={<span className="band-note">支持 DeepSeek / 豆包 / 通义 / OpenAI / Gemini / Claude / 本地 Ollama</span>}
    >
      <SegmentBar
        segments={STYLES}
        value={c.formattingStyle}
        onPick={(v) => fire(api.setFormattingStyle(v).then(refresh))}
      />
      {PROVIDERS.map((p) => {
        const v = p.value;
        const key = keys[v] ?? "";
        const model = models[v] ?? "";
        const active = c.selectedProvider === v;
        return (
          <EngineCard
            key={v}
            title={p.title}
            chip={model || p.model}
            subtitle={p.subtitle}
            keyBadge={keyBadge(v)}
            active={active}
            open={open === v}
            onToggle={() => setOpen(open === v ? null : v)}
            result={results[v]}
          >
            {v === "custom" && (
              <div className="drawer-row">
                <span className="drawer-label">接口地址</span>
                <input
                  className="input input-compact"
                  aria-label="自定义接口地址"
                  placeholder={`${p.baseUrl} 或 http://localhost:11434/v1`}
                  value={customUrl}
                  onChange={(e) => setCustomUrl(e.target.value)}
                />
              </div>
            )}
            <KeyRow
              placeholder={keyPlaceholder(p)}
              value={key}
              onChange={(text) => setKeys((k) => ({ ...k, [v]: text }))}
              onSave={() =>
                saveKey({
                  key,
                  clearQuestion: {
                    text: `API Key 输入框是空的：要清除已保存的「${p.shortName}」API Key 吗？\n\n`
                      + "选「保留密钥」只保存模型与接口地址，已保存的密钥不变。",
                    keyStored: s.savedProviderKeys[v],
                  },
                  send: (k, keep) => api.saveLLMProviderDraft(v, baseUrlOf(p), model || p.model, k, keep),
                  emptyField: () => setKeys((k) => ({ ...k, [v]: k[v] === key ? "" : k[v] })),
                }, refresh)
              }
              fields={
                <input
                  className="input input-compact model-170"
                  aria-label={`${p.shortName} 模型`}
                  placeholder="模型 ID"
                  value={model}
                  onChange={(e) => setModels((m) => ({ ...m, [v]: e.target.value }))}
                />
              }
            >
              <TestButton
                running={running}
                probeName={`bench-${v}`}
                onProbe={() => run(`bench-${v}`, v, () => api.benchmarkLLMProvider(v, baseUrlOf(p), model, key))}
              />
              <SwitchButton
                running={running}
                actName={`act-${v}`}
                active={active}
                onActivate={() => run(`act-${v}`, v, () => api.activateLLMProvider(v, baseUrlOf(p), model, key))}
              />
            </KeyRow>
          </EngineCard>
        );
      })}
    </TitledCard>
  );
}
