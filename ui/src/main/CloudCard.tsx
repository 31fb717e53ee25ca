// The cloud account card at the top of the settings screen: a sign-in form
// that can be dismissed for good, a welcome right after signing in, and the
// signed-in account with its balance, usage and the official channel switch.

import { CircleCheck } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { api } from "../shared/api";
import { fire } from "./catalog";
import { SwitchRow } from "./controls";
import type { ScreenProps } from "./screen";
import { useEmailSignIn, type Message } from "./useEmailSignIn";

export const PROMO_KEY = "vl_dismissed_cloud_promo";
export const WELCOME_MS = 2400;

function readDismissed(): boolean {
  try {
    return localStorage.getItem(PROMO_KEY) === "1";
  } catch {
    return false;
  }
}

export function CloudCard({ snapshot: s, refresh }: ScreenProps) {
  const [dismissed, setDismissed] = useState(readDismissed);
  const [panelOpen, setPanelOpen] = useState(false);
  const [justSignedIn, setJustSignedIn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const signIn = useEmailSignIn("请输入邮箱地址（推荐使用 Gmail）", async () => {
    setJustSignedIn(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      setJustSignedIn(false);
      setPanelOpen(false);
    }, WELCOME_MS);
    await refresh();
  });

  const user = s.cloudUser;
  if (justSignedIn && user) {
    return (
      <div className="card cloud-welcome">
        <CircleCheck size={24} />
        <div>
          <div className="cloud-welcome-title">🎉 体验额度已到账 · 官方通道已自动开启</div>
          <div className="cloud-welcome-sub">
            {user.email} · 当前余额 ¥{(user.balanceCny ?? 0).toFixed(2)}，现在即可按快捷键开说！
          </div>
        </div>
      </div>
    );
  }

  if (user) {
    const active = s.isOfficialCloudTrialActive;
    const setUseTrial = async (enabled: boolean) => {
      try {
        await api.cloudSetUseTrial(enabled);
        await refresh();
      } catch (e) {
        signIn.setMessage({ ok: false, text: String(e instanceof Error ? e.message : e) });
      }
    };
    return (
      <div className="card cloud-account">
        <div className="cloud-account-head">
          <span className="status-dot" style={{ background: active ? "var(--emerald)" : "var(--ink-muted)" }} />
          <span className={`cloud-channel${active ? " active" : ""}`}>
            {active ? "官方体验通道生效中" : "已登录云端账号（当前使用个人 Key）"}
          </span>
          <span>·</span>
          <span className="cloud-email">{user.email}</span>
          <span className="pill-badge pill-lilac mono">余额 ¥{(user.balanceCny ?? 0).toFixed(4)}</span>
          <span className="spacer" />
          <button type="button" className="btn btn-secondary btn-compact" onClick={() => setPanelOpen(!panelOpen)}>
            {panelOpen ? "收起 ▴" : "管理 ▾"}
          </button>
        </div>
        {panelOpen && (
          <div className="cloud-panel">
            <SwitchRow
              title="使用官方免费体验通道（豆包 2.0 语音 + DeepSeek 4 Flash 润色）"
              description={`已用语音 ${user.asrSecondsUsed}s · 润色 ${user.llmRequestsUsed} 次 · 随时可关闭切回下方个人 Key（日均仅约 5 分钱）`}
              on={s.config.useOfficialCloudTrial}
              onFlip={(next) => void setUseTrial(next)}
            />
            <div className="cloud-panel-actions">
              <button
                type="button"
                className="btn btn-secondary btn-compact"
                onClick={() => fire(api.cloudRefreshProfile().then(refresh))}
              >
                刷新余额
              </button>
              <button
                type="button"
                className="btn btn-secondary btn-compact"
                onClick={() => {
                  setPanelOpen(false);
                  fire(api.cloudLogout().then(refresh));
                }}
              >
                退出登录
              </button>
            </div>
          </div>
        )}
      </div>
    );
  }

  if (dismissed) return null;

  const dismiss = () => {
    setDismissed(true);
    try {
      localStorage.setItem(PROMO_KEY, "1");
    } catch {
      // Storage that refuses the write only means the card returns next time.
    }
  };
  const { email, code, codeSent, running } = signIn;

  return (
    <div className="card cloud-signin">
      <div className="cloud-signin-head">
        <span className="pill-badge pill-lilac mono">✨ FREE TRIAL · 新手免填 KEY 通道</span>
        <button type="button" className="text-btn cloud-hide" onClick={dismiss}>
          已有个人 Key，隐藏 ×
        </button>
      </div>
      <div className="cloud-title">免费领取 ¥1.00 官方体验额度</div>
      <div className="cloud-perks">
        <span className="cloud-perk">🎙️ 约 60 分钟豆包 2.0 语音</span>
        <span className="cloud-perk">✨ 300 次 DeepSeek 润色</span>
        <span className="cloud-perk">💡 后续自备 Key 仅 5 分钱/天</span>
      </div>
      {!codeSent ? (
        <div className="cloud-form-row">
          <input
            className="cloud-input"
            placeholder="输入常用邮箱（Gmail / QQ / 163 / Outlook）"
            value={email}
            onChange={(e) => signIn.setEmail(e.target.value)}
          />
          <button type="button" className="btn btn-primary cloud-btn" disabled={running} onClick={() => fire(signIn.sendCode())}>
            {running ? "发送中…" : "发送验证码 →"}
          </button>
        </div>
      ) : (
        <>
          <div className="cloud-sent-row">
            <span>
              6 位验证码已发送至 <strong>{email}</strong>
            </span>
            <button
              type="button"
              className="text-btn"
              onClick={() => {
                signIn.setCodeSent(false);
                signIn.setCode("");
              }}
            >
              换个邮箱
            </button>
            <button type="button" className="text-btn upgrade" disabled={running} onClick={() => fire(signIn.sendCode())}>
              重新发送
            </button>
          </div>
          <div className="cloud-form-row">
            <input
              className="cloud-input cloud-code"
              placeholder="输入 6 位数字验证码"
              value={code}
              onChange={(e) => signIn.setCode(e.target.value)}
            />
            <button type="button" className="btn btn-primary cloud-btn" disabled={running} onClick={() => fire(signIn.verify())}>
              {running ? "验证中…" : "验证并领取 ¥1.00 ✨"}
            </button>
          </div>
        </>
      )}
      <CloudMessage message={signIn.message} />
    </div>
  );
}

export function CloudMessage({ message }: { message: Message | null }) {
  if (!message) return null;
  return <div className={`cloud-message${message.ok ? " ok" : ""}`}>{message.text}</div>;
}
