// The settings screen: the cloud account card, the trigger key and input
// method (card 01), the recognition engines (02), the polishing providers
// (03) and the system switches (04). Its cards' local state lives as long as
// the tab is shown.

import { Keyboard } from "lucide-react";
import { api } from "../shared/api";
import type { LLMConfig } from "../shared/types";
import { AsrCard } from "./AsrCard";
import { fire } from "./catalog";
import { CloudCard } from "./CloudCard";
import { MicBadge, PresetGrid, SegmentBar, SwitchRow, TitledCard } from "./controls";
import { ProviderCard } from "./ProviderCard";
import type { ScreenProps } from "./screen";

type SwitchKey =
  | "launchAtLogin" | "minimizeToTray" | "enableAutoMuteDuringDictation" | "enableFastBypassForShortPhrases"
  | "stripTrailingPeriodInChatApps" | "enablePanguSpacing" | "enableWhisperAGC" | "enableAutoLearn";

export const SYSTEM_SWITCHES: { key: SwitchKey; title: string; description: string }[] = [
  { key: "launchAtLogin", title: "开机自动启动（静默驻留桌面托盘）", description: "登录 Linux 后自动后台待命，随时按快捷键开口成文" },
  { key: "minimizeToTray", title: "关闭主窗口时最小化到桌面托盘", description: "点右上角 × 不会退出语音服务，右键托盘图标可随时退出" },
  { key: "enableAutoMuteDuringDictation", title: "听写期间自动静音系统外放，松手瞬间恢复", description: "听歌/看视频时开口说话不串音，严格尊重您原有的静音状态" },
  { key: "enableFastBypassForShortPhrases", title: "≤28 字干净短句 0ms 免检直通", description: "云端已精准标点且无口癖/改口的短句跳过大模型，零等待瞬贴上屏" },
  { key: "stripTrailingPeriodInChatApps", title: "微信 / 飞书 / QQ / 终端自动去掉句末句号", description: "让即时聊天单句回复更自然顺眼" },
  { key: "enablePanguSpacing", title: "中英文与数字盘古留白（Pangu Spacing）", description: "自动在中英文与数字之间插入优雅半角空格" },
  { key: "enableWhisperAGC", title: "25dB 气声耳语自动增益（Whisper Boost AGC）", description: "办公室或深夜极低音量轻声说话也能清晰拾音" },
  { key: "enableAutoLearn", title: "手动改字与选中语音改写无感自学习", description: "您修正过的专有名词将自动沉淀到个人专属词库，越用越懂您" },
];

export interface SettingsProps extends ScreenProps {
  /** Puts the record into the current snapshot, sends it and refreshes. */
  changePreferences: (config: LLMConfig) => void;
}

export function SettingsScreen(props: SettingsProps) {
  const { snapshot: s, refresh, changePreferences } = props;
  const c = s.config;
  const afterRefresh = (p: Promise<void>) => fire(p.then(refresh));

  return (
    <div className="screen">
      <header className="editorial-header">
        <div className="editorial-title-row">
          <h1 className="editorial-title">引擎与快捷键设置</h1>
          <span className="editorial-badge">LINUX PREFERENCES</span>
        </div>
        <p className="editorial-sub">
          Linux 左右修饰键与自定义组合键一键绑定 ｜ 引擎点开配置并校验通过后才切换唯一生效
        </p>
      </header>
      <CloudCard snapshot={s} refresh={refresh} />
      <TitledCard
        num="01"
        title="全局快捷键与输入方式"
        right={
          <>
            <MicBadge available={s.micAvailable} ready="麦克风已就绪" missing="未检测到麦克风" />
            {!s.micAvailable && (
              <button type="button" className="btn btn-secondary btn-compact" onClick={() => fire(api.openWindowsMicSettings())}>
                打开系统设置
              </button>
            )}
          </>
        }
      >
        <div className="setting-row">
          <span className="row-label">全局快捷键</span>
          <span className="pill-badge pill-lilac">● 当前生效：{s.activeTriggerDisplayName}</span>
          <span className="spacer" />
          {s.isRecordingShortcut ? (
            <>
              <span className="pill-badge capture-prompt">● 请按下左/右修饰键或组合键（Esc 取消）</span>
              <button type="button" className="btn btn-secondary btn-compact" onClick={() => fire(api.cancelShortcutCapture())}>
                取消
              </button>
            </>
          ) : (
            <button type="button" className="btn btn-secondary btn-compact" onClick={() => fire(api.startShortcutCapture())}>
              <Keyboard size={12} />
              {c.triggerKey === "custom" ? `重录快捷键 (${c.customHotkey.label})` : "点击录制自定义键"}
            </button>
          )}
        </div>
        <PresetGrid current={c.triggerKey} onPick={(key) => afterRefresh(api.setTriggerKey(key))} />
        <p className="setting-note">
          💡 已内置 Linux 菜单栏防误触屏蔽（点按右 Alt 绝不激活顶部菜单栏）与左侧键 140ms 组合键防误触保护（Ctrl+C / Alt+Tab 零干扰）；录音中按 Esc 可一键取消。
        </p>
        <div className="setting-rule" />
        <div className="setting-row">
          <span className="row-label w78">触发方式</span>
          <SegmentBar
            segments={[
              { value: "tapToggle", label: "点按启停（免按住 · 推荐）" },
              { value: "holdToTalk", label: "按住说话 · 松开上屏" },
            ]}
            value={c.triggerBehavior}
            onPick={(v) => afterRefresh(api.setTriggerBehavior(v))}
          />
        </div>
        <div className="setting-row">
          <span className="row-label w78 plain">上屏模式</span>
          <SegmentBar
            segments={[
              { value: "off", label: "胶囊跳符 · 松手瞬贴（默认）" },
              { value: "on", label: "开启前端输入框逐字跳出" },
            ]}
            value={c.enableLiveInlineTyping ? "on" : "off"}
            onPick={(v) => changePreferences({ ...c, enableLiveInlineTyping: v === "on" })}
          />
        </div>
      </TitledCard>
      <AsrCard snapshot={s} refresh={refresh} changePreferences={changePreferences} />
      <ProviderCard snapshot={s} refresh={refresh} />
      <TitledCard num="04" title="Linux 系统体验与智能护航">
        <div className="switch-list">
          {SYSTEM_SWITCHES.map((w) => (
            <SwitchRow
              key={w.key}
              title={w.title}
              description={w.description}
              on={c[w.key]}
              onFlip={(next) => changePreferences({ ...c, [w.key]: next })}
            />
          ))}
        </div>
      </TitledCard>
    </div>
  );
}
