// Small building blocks of the settings screen and the onboarding dialog:
// titled cards, segment bars, switch rows, the trigger-key grid, the
// microphone badge and the download progress.

import { CircleCheck, TriangleAlert } from "lucide-react";
import type { CSSProperties, ReactNode } from "react";
import type { TriggerKey } from "../shared/types";
import { TRIGGER_PRESETS } from "./catalog";

interface TitledCardProps {
  num: string;
  title: string;
  right?: ReactNode;
  children: ReactNode;
}

export function TitledCard({ num, title, right, children }: TitledCardProps) {
  return (
    <section className="card card-titled">
      <div className="card-header-band">
        <span className="section-num-badge">{num}</span>
        <span className="band-title">{title}</span>
        {right}
      </div>
      <div className="card-body-pad">{children}</div>
    </section>
  );
}

/**
 * Sizing for an input that must show its whole placeholder: it asks its row for
 * the placeholder's width (a full-width character takes 1em, any other about
 * 0.62em, plus padding and border) and never gets less; a row that cannot give
 * it wraps its other items below.
 */
export function placeholderFit(placeholder: string): CSSProperties {
  let ems = 0;
  for (const ch of placeholder) ems += ch.codePointAt(0)! >= 0x2e80 ? 1 : 0.62;
  const room = `calc(${ems.toFixed(2)}em + 26px)`;
  return { flex: `1 1 ${room}`, minWidth: room };
}

export interface Segment<T extends string> {
  value: T;
  label: string;
}

interface SegmentBarProps<T extends string> {
  segments: Segment<T>[];
  value: T;
  onPick: (value: T) => void;
}

export function SegmentBar<T extends string>({ segments, value, onPick }: SegmentBarProps<T>) {
  return (
    <div className="segment-bar">
      {segments.map((g) => (
        <button
          key={g.value}
          type="button"
          className={`segment-btn${g.value === value ? " selected" : ""}`}
          aria-pressed={g.value === value}
          onClick={() => onPick(g.value)}
        >
          {g.label}
        </button>
      ))}
    </div>
  );
}

interface SwitchRowProps {
  title: string;
  description: string;
  on: boolean;
  onFlip: (next: boolean) => void;
}

export function SwitchRow({ title, description, on, onFlip }: SwitchRowProps) {
  return (
    <div className="switch-row">
      <div className="switch-text">
        <div className="switch-title">{title}</div>
        <div className="switch-desc">{description}</div>
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={on}
        aria-label={title}
        className={`toggle${on ? " on" : ""}`}
        onClick={() => onFlip(!on)}
      />
    </div>
  );
}

export function PresetGrid({ current, onPick }: { current: TriggerKey; onPick: (key: TriggerKey) => void }) {
  return (
    <div className="preset-grid">
      {TRIGGER_PRESETS.map((p) => (
        <button
          key={p.value}
          type="button"
          className={`preset-tile${p.value === current ? " selected" : ""}`}
          aria-pressed={p.value === current}
          onClick={() => onPick(p.value)}
        >
          {p.label}
          {p.hint && <span className="preset-hint">{p.hint}</span>}
        </button>
      ))}
    </div>
  );
}

export function MicBadge({ available, ready, missing }: { available: boolean; ready: string; missing: string }) {
  return available ? (
    <span className="pill-badge pill-ok">
      <CircleCheck size={11} />
      {ready}
    </span>
  ) : (
    <span className="pill-badge pill-warn">
      <TriangleAlert size={11} />
      {missing}
    </span>
  );
}

export function DownloadProgress({ progress, text }: { progress: number | null; text: string }) {
  const percent = Math.round((progress ?? 0) * 100);
  return (
    <div className="download-progress">
      <div className="progress-track">
        <div className="progress-fill" style={{ width: `${percent}%` }} />
      </div>
      <span className="download-text">{text}</span>
    </div>
  );
}
