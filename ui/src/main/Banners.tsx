// The update banner and the status banner above the selected screen.

import { Sparkles, X } from "lucide-react";
import { api } from "../shared/api";
import type { ScreenProps } from "./screen";
import { FALLBACK_VERSION } from "./Sidebar";

export function UpdateBanner({ snapshot: s, refresh }: ScreenProps) {
  const update = s.availableUpdate;
  if (!update) return null;
  if (!s.isInstallingUpdate && update.version === s.skippedUpdateVersion) return null;
  const progress = Math.round((s.updateDownloadProgress ?? 0) * 100);
  const dismiss = async () => {
    await api.dismissUpdateBanner();
    await refresh();
  };
  return (
    <div className="update-banner">
      <div className="update-row">
        <Sparkles size={15} color="var(--violet)" style={{ flexShrink: 0 }} />
        <div className="update-text">
          <div className="update-title">
            发现新版本 Vocalith {update.tag}（当前 v{s.currentVersion || FALLBACK_VERSION}）
          </div>
          <div className="update-sub">
            {s.isInstallingUpdate
              ? s.updateStatusText
              : "无需重新打开官网 · 支持应用内校验 SHA-256 一键下载并无损覆盖升级"}
          </div>
        </div>
        {!s.isInstallingUpdate && (
          <div className="update-actions">
            <button type="button" className="btn btn-secondary btn-compact" onClick={() => void dismiss()}>
              暂不提示
            </button>
            <button
              type="button"
              className="btn btn-primary btn-compact"
              onClick={() => void api.installAvailableUpdate().catch(() => {})}
            >
              ⚡ 一键下载并升级
            </button>
          </div>
        )}
      </div>
      {s.isInstallingUpdate && (
        <div className="progress-track">
          <div className="progress-fill" style={{ width: `${progress}%` }} />
        </div>
      )}
    </div>
  );
}

export function StatusBanner({ snapshot: s, refresh }: ScreenProps) {
  if (!s.statusBanner) return null;
  const close = async () => {
    await api.clearStatusBanner();
    await refresh();
  };
  return (
    <div className="status-banner" role="status">
      <Sparkles size={14} color="var(--violet)" style={{ flexShrink: 0 }} />
      <span className="status-banner-text">{s.statusBanner}</span>
      <button type="button" className="status-banner-close" aria-label="关闭提示" onClick={() => void close()}>
        <X size={13} />
      </button>
    </div>
  );
}
