// Card 02 of the settings screen: the speech locale and the three
// recognition engines, each with its key, a probe and the switch that makes
// it the only active engine once its check passes.

import { Download } from "lucide-react";
import { useState } from "react";
import { api } from "../shared/api";
import type { AppSnapshot, AsrProvider, LLMConfig } from "../shared/types";
import { ASR_PRESETS, fire, GROQ_KEY_PREFIX, isLocalUrl } from "./catalog";
import { DownloadProgress, SegmentBar, TitledCard } from "./controls";
import { EngineCard, KeyRow, runAction, saveKey, SwitchButton, TestButton } from "./EngineCard";
import { isGroqUrl } from "./labels";
import type { Message } from "./useEmailSignIn";

interface Props {
  snapshot: AppSnapshot;
  refresh: () => Promise<void>;
  changePreferences: (config: LLMConfig) => void;
}

const LOCALES = [
  { value: "auto", label: "自动识别（中/英/多语）" },
  { value: "zh-CN", label: "锁定中文" },
  { value: "en-US", label: "锁定英文" },
];

export function AsrCard({ snapshot: s, refresh, changePreferences }: Props) {
  const c = s.config;
  const [open, setOpen] = useState<AsrProvider | null>(null);
  const [volcKey, setVolcKey] = useState("");
  const [baseUrl, setBaseUrl] = useState(c.openAIASRBaseURL);
  const [model, setModel] = useState(c.openAIASRModel);
  const [oaiKey, setOaiKey] = useState("");
  const [running, setRunning] = useState<string | null>(null);
  const [results, setResults] = useState<Partial<Record<AsrProvider, Message>>>({});

  const run = (name: string, engine: AsrProvider, action: () => Promise<string>) => {
    fire(runAction(name, setRunning, (m) => setResults((r) => ({ ...r, [engine]: m })), action, refresh));
  };
  const activate = (e: AsrProvider) =>
    run(`act-${e}`, e, () => api.activateASRProvider(e, e === "volcSeedASR" ? volcKey : oaiKey, baseUrl, model));

  const local = isLocalUrl(baseUrl);
  const card = (e: AsrProvider) => ({
    active: c.asrProvider === e,
    open: open === e,
    onToggle: () => setOpen(open === e ? null : e),
    result: results[e],
  });
  const buttons = (e: AsrProvider, probeName: string, probe: () => Promise<string>) => (
    <>
      <TestButton running={running} probeName={probeName} onProbe={() => run(probeName, e, probe)} />
      <SwitchButton running={running} actName={`act-${e}`} active={c.asrProvider === e} onActivate={() => activate(e)} />
    </>
  );

  const oaiBadge = {
    ok: s.hasEffectiveOpenaiAsrKey || local,
    text: s.isOpenaiAsrReusingLlmKey ? "复用 OpenAI 密钥"
      : local ? "本地免密"
      : s.hasEffectiveOpenaiAsrKey ? "密钥已存" : "待填密钥",
  };
  const oaiPlaceholder = isGroqUrl(baseUrl) ? `粘贴 Groq API Key（${GROQ_KEY_PREFIX}...）`
    : s.isOpenaiAsrReusingLlmKey ? "已自动复用下方 OpenAI 密钥（留空即可）"
    : "粘贴 OpenAI API Key（或留空复用下方 OpenAI Key）";

  return (
    <TitledCard num="02" title="语音识别引擎与密钥" right={<span className="band-note">密钥加密存入桌面密钥环 · 唯一生效引擎</span>}>
      <SegmentBar
        segments={LOCALES}
        value={c.speechLocale || "auto"}
        onPick={(v) => changePreferences({ ...c, speechLocale: v, speechLocaleExplicitlySet: true })}
      />
      <EngineCard
        {...card("volcSeedASR")}
        title="豆包流式语音大模型 2.0"
        chip="Seed-ASR 2.0"
        chipGreen
        subtitle="字节双向流国内直连 · 挂载 Top-65 专属热词 · 断网自动无损切回本机 FP32 热备"
        keyBadge={{ ok: s.hasVolcSpeechKey, text: s.hasVolcSpeechKey ? "密钥已存" : "待填密钥" }}
      >
        <KeyRow
          placeholder={s.hasOwnVolcSpeechKey ? "已保存自有 API Key（如需更换请粘贴新密钥）" : "粘贴您自己的火山豆包语音 API Key（推荐）"}
          value={volcKey}
          onChange={setVolcKey}
          onSave={() => {
            // The card saves nothing but the key: an empty field removes the stored one.
            const key = volcKey;
            saveKey({
              key,
              send: (k) => api.saveVolcSpeechKey(k),
              emptyField: () => setVolcKey((v) => (v === key ? "" : v)),
            }, refresh);
          }}
        >
          {buttons("volcSeedASR", "probe-volc", () => api.probeSeedASR(volcKey))}
        </KeyRow>
      </EngineCard>
      <EngineCard
        {...card("openAIWhisper")}
        title="OpenAI / Groq 云端语音大模型"
        chip={c.openAIASRModel}
        subtitle="支持 OpenAI gpt-4o-mini-transcribe 与 Groq whisper-large-v3-turbo · 自动复用 OpenAI Key"
        keyBadge={oaiBadge}
      >
        <div className="drawer-row">
          <span className="drawer-label">快捷预设</span>
          {ASR_PRESETS.map((p) => (
            <button
              key={p.label}
              type="button"
              className={`btn btn-secondary btn-compact${p.baseUrl === baseUrl && p.model === model ? " preset-on" : ""}`}
              onClick={() => {
                setBaseUrl(p.baseUrl);
                setModel(p.model);
              }}
            >
              {p.label}
            </button>
          ))}
        </div>
        <div className="drawer-row">
          <span className="drawer-label">接口地址</span>
          <input className="input input-compact" aria-label="接口地址" value={baseUrl} onChange={(e) => setBaseUrl(e.target.value)} />
          <span className="drawer-label">模型</span>
          <input className="input input-compact model-185" aria-label="模型" value={model} onChange={(e) => setModel(e.target.value)} />
        </div>
        <KeyRow
          placeholder={oaiPlaceholder}
          value={oaiKey}
          onChange={setOaiKey}
          onSave={() => {
            const key = oaiKey;
            saveKey({
              key,
              clearQuestion: {
                text: "API Key 输入框是空的：要清除已保存的 OpenAI / Groq 语音密钥吗？\n\n"
                  + "选「保留密钥」只保存接口地址与模型，已保存的密钥不变。",
                keyStored: s.hasOpenaiAsrOverrideKey,
              },
              send: (k, keep) => api.saveOpenAIASRConfig(baseUrl, model, k, keep),
              emptyField: () => setOaiKey((v) => (v === key ? "" : v)),
            }, refresh);
          }}
        >
          {buttons("openAIWhisper", "probe-oai", () => api.probeOpenAIASR(baseUrl, model, oaiKey))}
        </KeyRow>
      </EngineCard>
      <EngineCard
        {...card("localSenseVoice")}
        title="纯本机 SenseVoice FP32 离线满血模型"
        chip="886MB · 100% 离线"
        subtitle="基于 sherpa-onnx 原生推理 · 零联网隐私保护 · 同时作为云端断网时的 0 丢字热备底座"
        keyBadge={{
          ok: s.senseVoiceLoaded,
          text: s.senseVoiceFullFp32 ? "满血包已装好"
            : s.senseVoiceLoaded ? "已就绪"
            : s.senseVoiceModelRefusal ? "已拒绝加载" : "未下载",
        }}
      >
        {s.isDownloadingOfflineModel ? (
          <div className="drawer-row">
            <DownloadProgress progress={s.offlineDownloadProgress} text={s.offlineDownloadStatusText} />
            <button type="button" className="btn btn-secondary btn-compact" onClick={() => fire(api.cancelOfflineModelDownload())}>
              取消
            </button>
          </div>
        ) : (
          <div className="drawer-row">
            {!s.senseVoiceFullFp32 && (
              <button type="button" className="btn btn-secondary btn-compact" onClick={() => fire(api.startOfflineModelDownload())}>
                <Download size={12} />
                一键后台下载 886MB 离线满血模型
              </button>
            )}
            <SwitchButton
              running={running}
              actName="act-localSenseVoice"
              active={c.asrProvider === "localSenseVoice"}
              onActivate={() => activate("localSenseVoice")}
            />
            {s.senseVoiceModelRefusal && <span className="runtime-warning">{`⚠️ ${s.senseVoiceModelRefusal}`}</span>}
            {!s.sherpaRuntimeAvailable && (
              <span className="runtime-warning">
                {s.sherpaRuntimeRefusal
                  ? `⚠️ ${s.sherpaRuntimeRefusal}`
                  : "⚠️ 开发态未放置 libsherpa-onnx-c-api.so（正式安装包已自带）"}
              </span>
            )}
          </div>
        )}
      </EngineCard>
    </TitledCard>
  );
}
