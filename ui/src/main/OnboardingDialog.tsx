// The first-run dialog: microphone check, cloud trial sign-in or personal
// keys, trigger presets and the offline model. It stays over the panel until
// the program reports onboarding completed; its only way out is the finish
// button, which first saves any key typed.

import { Download } from "lucide-react";
import { useState } from "react";
import { api } from "../shared/api";
import { LogoMark } from "../shared/LogoMark";
import type { AppSnapshot, AsrProvider, LLMProvider } from "../shared/types";
import { fire, PROVIDERS, providerInfo } from "./catalog";
import { CloudMessage } from "./CloudCard";
import { DownloadProgress, MicBadge, PresetGrid } from "./controls";
import { useEmailSignIn } from "./useEmailSignIn";

const ASR_CHOICES: { value: AsrProvider; label: string }[] = [
  { value: "volcSeedASR", label: "豆包语音" },
  { value: "openAIWhisper", label: "OpenAI语音" },
  { value: "localSenseVoice", label: "仅本机离线" },
];

/** Saves the recognition choice with `key` against the preferences of `s`. */
export async function saveAsrChoice(s: AppSnapshot, choice: AsrProvider, key: string): Promise<void> {
  const c = s.config;
  if (choice === "volcSeedASR") {
    await api.saveVolcSpeechKey(key);
    await api.updatePreferences({ ...c, asrProvider: "volcSeedASR", enableVolcSeedASR: true });
  } else if (choice === "openAIWhisper") {
    await api.saveOpenAIASRConfig(c.openAIASRBaseURL, c.openAIASRModel, key);
    await api.updatePreferences({ ...c, asrProvider: "openAIWhisper", enableVolcSeedASR: false });
  } else {
    await api.updatePreferences({ ...c, asrProvider: "localSenseVoice", enableVolcSeedASR: false });
  }
}

/** Saves the provider choice with `key`, making it the selected provider at its defaults. */
export async function saveProviderChoice(s: AppSnapshot, choice: LLMProvider, key: string): Promise<void> {
  const p = providerInfo(choice);
  await api.saveLLMProviderDraft(choice, p.baseUrl, p.model, key);
  await api.updatePreferences({ ...s.config, selectedProvider: choice, baseURL: p.baseUrl, modelName: p.model });
}

interface Props {
  snapshot: AppSnapshot;
  /** Resolves with the program's snapshot after the refresh. */
  refresh: () => Promise<AppSnapshot>;
}

export function OnboardingDialog({ snapshot: s, refresh }: Props) {
  const [asrChoice, setAsrChoice] = useState<AsrProvider>(s.config.asrProvider);
  const [asrKey, setAsrKey] = useState("");
  const [providerChoice, setProviderChoice] = useState<LLMProvider>(s.config.selectedProvider);
  const [providerKey, setProviderKey] = useState("");
  const signIn = useEmailSignIn("请输入邮箱地址（推荐 Gmail）", async () => {
    signIn.setMessage({ ok: true, text: "🎁 已领取 ¥1.00 免费体验额度，现在即可开说！" });
    await refresh();
  });

  // Each save starts from the snapshot it is given and answers the refreshed
  // one, so a second save never writes back preferences the first one changed.
  // A failing save stops there: the key stays in its field, and the rest is not done.
  const saveAsr = async (from: AppSnapshot) => {
    await saveAsrChoice(from, asrChoice, asrKey);
    setAsrKey("");
    return refresh();
  };
  const saveProvider = async (from: AppSnapshot) => {
    await saveProviderChoice(from, providerChoice, providerKey);
    setProviderKey("");
    return refresh();
  };
  const finish = async () => {
    let current = s;
    if (asrKey.trim() !== "") current = await saveAsr(current);
    if (providerKey.trim() !== "") await saveProvider(current);
    await api.completeOnboarding();
    await refresh();
  };

  const user = s.cloudUser;
  const { email, code, codeSent, running } = signIn;

  return (
    <div className="modal-backdrop">
      <div className="modal-card" role="dialog" aria-modal="true" aria-label="欢迎使用 Vocalith for Linux">
        {/* The steps scroll; the finish row below them stays in view. */}
        <div className="modal-body">
          <div className="onb-head">
            <span className="brand-disc">
              <LogoMark size={22} />
            </span>
            <div className="onb-head-text">
              <div className="onb-title">欢迎使用 Vocalith for Linux</div>
              <div className="onb-sub">花 60 秒完成以下 3 步配置，即可在任意 Linux 软件中开口成文</div>
            </div>
            <span className="pill-badge pill-lilac mono">v0.5.7</span>
          </div>
          <div className="onb-line" />

          <div className="card onb-step">
            <div className="onb-step-head">
              <span className="onb-step-title">第 1 步 · 确认麦克风已连接（Linux 免辅助功能授权）</span>
              <MicBadge available={s.micAvailable} ready="麦克风就绪" missing="请检查麦克风" />
            </div>
            <p className="onb-text">
              Linux 版开箱即用，支持在微信、飞书、Word、WPS、Chrome、VS Code 等任意输入框直接全局上屏。
            </p>
            {!s.micAvailable && (
              <div>
                <button type="button" className="btn btn-primary btn-compact" onClick={() => fire(api.openWindowsMicSettings())}>
                  打开系统声音设置
                </button>
              </div>
            )}
          </div>

          <div className="card onb-step gap9">
            <div className="onb-step-head">
              <span className="onb-step-title">第 2 步 · 领 ¥1.00 免费体验 或 填入个人 API Key</span>
              {s.isOfficialCloudTrialActive && <span className="pill-badge pill-ok">官方体验已激活</span>}
            </div>
            <div className="onb-trial">
              {user ? (
                <div className="onb-signed-in">
                  🎁 已登录 {user.email} · 剩余体验额度 ¥{(user.balanceCny ?? 0).toFixed(2)}（免填 Key 可直接开说）
                </div>
              ) : (
                <>
                  <div className="onb-trial-line">
                    🎁 还没申请 API Key？输入邮箱免费领 ¥1.00 体验额度（约 60 分钟豆包 2.0 语音 + 300 次 DeepSeek 润色），零配置马上体验：
                  </div>
                  <div className="onb-row">
                    <input
                      className="input input-compact"
                      placeholder="输入邮箱（Gmail / QQ / 163 / Outlook）"
                      value={email}
                      onChange={(e) => signIn.setEmail(e.target.value)}
                    />
                    <button type="button" className="btn btn-secondary btn-compact" disabled={running} onClick={() => fire(signIn.sendCode())}>
                      {codeSent ? "重发" : "发验证码"}
                    </button>
                  </div>
                  {codeSent && (
                    <div className="onb-row">
                      <input
                        className="input input-compact w150"
                        placeholder="输入 6 位验证码"
                        value={code}
                        onChange={(e) => signIn.setCode(e.target.value)}
                      />
                      <button type="button" className="btn btn-primary btn-compact" disabled={running} onClick={() => fire(signIn.verify())}>
                        验证并领 ¥1.00
                      </button>
                    </div>
                  )}
                </>
              )}
              <CloudMessage message={signIn.message} />
            </div>
            <p className="onb-tip">
              💡 长期使用强烈推荐填入自己的 API Key：豆包语音约 ¥0.008/分钟 + DeepSeek 约 ¥0.0004/次，
              <strong>重度用一整天只要约 5 分钱（每月不到 ¥2）</strong>，0 会员月费、0 抽成，比同类订阅软件省 95%+！
            </p>
            <div className="onb-row">
              <select
                className="select w112"
                aria-label="语音识别"
                value={asrChoice}
                onChange={(e) => setAsrChoice(e.target.value as AsrProvider)}
              >
                {ASR_CHOICES.map((o) => (
                  <option key={o.value} value={o.value}>
                    {o.label}
                  </option>
                ))}
              </select>
              {asrChoice === "localSenseVoice" ? (
                <span className="onb-text">已选纯本机 SenseVoice 离线识别，可在下方第 3 步一键下载 886MB 满血模型</span>
              ) : (
                <>
                  <input
                    className="input input-compact"
                    type="password"
                    placeholder={asrChoice === "volcSeedASR" ? "粘贴火山豆包语音 API Key" : "粘贴 OpenAI / Groq Key（与下方 OpenAI Key 可共用）"}
                    value={asrKey}
                    onChange={(e) => setAsrKey(e.target.value)}
                  />
                  <button type="button" className="btn btn-primary btn-compact" aria-label="保存语音识别" onClick={() => fire(saveAsr(s))}>
                    保存
                  </button>
                </>
              )}
            </div>
            <div className="onb-row">
              <select
                className="select w112"
                aria-label="排版大模型"
                value={providerChoice}
                onChange={(e) => setProviderChoice(e.target.value as LLMProvider)}
              >
                {PROVIDERS.filter((p) => p.value !== "custom").map((p) => (
                  <option key={p.value} value={p.value}>
                    {p.shortName}
                  </option>
                ))}
              </select>
              <input
                className="input input-compact"
                type="password"
                placeholder="粘贴排版大模型 API Key（推荐 DeepSeek）"
                value={providerKey}
                onChange={(e) => setProviderKey(e.target.value)}
              />
              <button type="button" className="btn btn-primary btn-compact" aria-label="保存排版大模型" onClick={() => fire(saveProvider(s))}>
                保存
              </button>
            </div>
          </div>

          <div className="card onb-step gap9">
            <div className="onb-step-head">
              <span className="onb-step-title">第 3 步 · 选择顺手 Linux 快捷键与离线热备包（可选）</span>
              {s.senseVoiceFullFp32 && <span className="pill-badge pill-ok">离线满血包已装好</span>}
            </div>
            <PresetGrid current={s.config.triggerKey} onPick={(key) => fire(api.setTriggerKey(key).then(refresh))} />
            {s.isDownloadingOfflineModel ? (
              <DownloadProgress progress={s.offlineDownloadProgress} text={s.offlineDownloadStatusText} />
            ) : (
              !s.senseVoiceFullFp32 && (
                <div className="onb-row">
                  <button type="button" className="btn btn-secondary btn-compact" onClick={() => fire(api.startOfflineModelDownload())}>
                    <Download size={12} />
                    后台下载 886MB 离线满血模型
                  </button>
                  <span className="onb-note">日常有网用豆包无需下载；经常出差/无网建议后台下载</span>
                </div>
              )
            )}
          </div>
        </div>

        <div className="onb-foot">
          <span className="onb-note">
            用法：聚焦任意输入框 ➔ 按一下 {s.activeTriggerCompactLabel} 说话 ➔ 再按一下瞬间成稿
          </span>
          <button type="button" className="btn btn-primary" onClick={() => fire(finish())}>
            完成配置，开始体验
          </button>
        </div>
      </div>
    </div>
  );
}
