// The main panel's left column: brand and engine tag, navigation, and the
// status card with trigger key, latency, cloud balance and version.

import { BookOpen, Clock, Layers, SlidersHorizontal, type LucideIcon } from "lucide-react";
import { Fragment } from "react";
import { api } from "../shared/api";
import { LogoMark } from "../shared/LogoMark";
import type { AppSnapshot } from "../shared/types";
import { engineTag, polishingLabel, recognitionReady } from "./labels";

export type Tab = "home" | "history" | "dictionary" | "settings";

const NAV: { tab: Tab; icon: LucideIcon; label: string }[] = [
  { tab: "home", icon: Layers, label: "洞察总览" },
  { tab: "history", icon: Clock, label: "口述历史" },
  { tab: "dictionary", icon: BookOpen, label: "个人词库" },
  { tab: "settings", icon: SlidersHorizontal, label: "引擎与快捷键" },
];

export const FALLBACK_VERSION = "0.5.7";

interface Props {
  snapshot: AppSnapshot;
  tab: Tab;
  onSelect: (tab: Tab) => void;
}

// A tag too long for the sidebar breaks only after its " · " separators, so
// no part ("2.0", "FULL") ends up alone on a line.
function TagParts({ text }: { text: string }) {
  const parts = text.split(" · ");
  return (
    <>
      {parts.map((part, i) =>
        i < parts.length - 1 ? (
          <Fragment key={i}>
            <span className="engine-tag-part">{`${part} ·`}</span>{" "}
          </Fragment>
        ) : (
          <span key={i} className="engine-tag-part">
            {part}
          </span>
        ),
      )}
    </>
  );
}

export function Sidebar({ snapshot: s, tab, onSelect }: Props) {
  const ready = recognitionReady(s);
  return (
    <aside className="sidebar">
      <div className="brand-row">
        <div className="brand-disc">
          <LogoMark size={21} />
        </div>
        <div>
          <div className="brand-name">Vocalith</div>
          <div className={`engine-tag ${ready ? "ready" : "waiting"}`} data-testid="engine-tag">
            <TagParts text={engineTag(s)} />
          </div>
        </div>
      </div>
      <nav className="nav" aria-label="主导航">
        {NAV.map(({ tab: t, icon: Icon, label }) => (
          <button
            key={t}
            type="button"
            className={`nav-btn${t === tab ? " selected" : ""}`}
            aria-current={t === tab ? "page" : undefined}
            onClick={() => onSelect(t)}
          >
            <Icon size={15} />
            <span className="nav-label">{label}</span>
            {t === "dictionary" && <span className="nav-count">{s.lexicon.length}</span>}
          </button>
        ))}
      </nav>
      <StatusCard snapshot={s} onSelect={onSelect} />
    </aside>
  );
}

function StatusCard({ snapshot: s, onSelect }: { snapshot: AppSnapshot; onSelect: (tab: Tab) => void }) {
  const balance = s.cloudUser?.balanceCny ?? 0;
  return (
    <div className="status-card">
      <div className="status-row status-head">
        <span
          className="status-dot"
          style={{ background: s.micAvailable ? "var(--emerald)" : "var(--amber)" }}
        />
        <span className="status-head-label">{polishingLabel(s)}</span>
      </div>
      <div className="status-row">
        <span>全局触发键</span>
        <span className="keycap-chip">{s.activeTriggerCompactLabel}</span>
      </div>
      {s.stats.averageLatencyMs > 0 && (
        <div className="status-row">
          <span>平均首包延迟</span>
          <span className="mono-strong" style={{ color: "var(--violet)" }}>
            {s.stats.averageLatencyMs} ms
          </span>
        </div>
      )}
      {s.cloudUser ? (
        <div className="status-row status-rule">
          <span>{s.isOfficialCloudTrialActive ? "☁️ 官方体验余额" : "云端体验余额"}</span>
          <span
            className="mono-strong"
            style={{ color: balance > 0 ? "var(--emerald)" : "var(--amber)" }}
          >
            ¥{balance.toFixed(4)}
          </span>
        </div>
      ) : (
        <button
          type="button"
          className="btn btn-secondary btn-compact full-width"
          onClick={() => onSelect("settings")}
        >
          🎁 登录领 ¥1.00 免费体验
        </button>
      )}
      <div className="status-row">
        <span>桌面托盘</span>
        <span className="tray-ok">常驻待命</span>
      </div>
      <div className="status-row status-rule">
        <span>v{s.currentVersion || FALLBACK_VERSION}</span>
        <UpdateButton snapshot={s} />
      </div>
      {!s.micAvailable && (
        <button
          type="button"
          className="btn btn-primary btn-compact full-width"
          onClick={() => void api.openWindowsMicSettings()}
        >
          打开系统声音设置
        </button>
      )}
    </div>
  );
}

// Update errors reach the user through the status banner, so the button swallows them.
function UpdateButton({ snapshot: s }: { snapshot: AppSnapshot }) {
  if (s.availableUpdate) {
    return (
      <button
        type="button"
        className="text-btn upgrade"
        disabled={s.isInstallingUpdate}
        onClick={() => void api.installAvailableUpdate().catch(() => {})}
      >
        {s.isInstallingUpdate ? "升级中…" : `✨ 升级 ${s.availableUpdate.tag}`}
      </button>
    );
  }
  return (
    <button
      type="button"
      className="text-btn"
      disabled={s.isCheckingUpdate}
      onClick={() => void api.checkForUpdates(true).catch(() => {})}
    >
      {s.isCheckingUpdate ? "检查中…" : "检查更新"}
    </button>
  );
}
