// The expandable card shared by the recognition engines and the polishing
// providers: a header that opens its drawer, the key and state badges, and
// the drawer's test and switch buttons with the last action's result.

import { ChevronDown, ChevronRight, Zap } from "lucide-react";
import type { ReactNode } from "react";
import { api } from "../shared/api";
import { fire } from "./catalog";
import { placeholderFit } from "./controls";
import type { Message } from "./useEmailSignIn";

interface EngineCardProps {
  title: string;
  chip: string;
  chipGreen?: boolean;
  subtitle: string;
  keyBadge: { ok: boolean; text: string };
  active: boolean;
  open: boolean;
  onToggle: () => void;
  result?: Message;
  children?: ReactNode;
}

export function EngineCard(p: EngineCardProps) {
  const look = p.active ? "active" : p.open ? "expanded" : "plain";
  return (
    <div className={`engine-card ${look}`}>
      <div className="engine-head" onClick={p.onToggle}>
        {p.open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        <div className="engine-head-text">
          <div className="engine-title-row">
            <span className={`engine-title${p.active ? " active" : ""}`}>{p.title}</span>
            <span className={`keycap-chip${p.chipGreen && p.active ? " green" : ""}`}>{p.chip}</span>
          </div>
          {(p.active || p.open) && <div className="engine-subtitle">{p.subtitle}</div>}
        </div>
        <span className={`pill-badge ${p.keyBadge.ok ? "pill-ok" : "pill-warn"}`}>{p.keyBadge.text}</span>
        {p.active ? (
          <span className="pill-badge pill-green">● 当前生效</span>
        ) : (
          <span className="pill-badge pill-muted">未启用</span>
        )}
      </div>
      {p.open && (
        <div className="engine-drawer">
          {p.children}
          {p.result && <div className={`inline-banner ${p.result.ok ? "ok" : "err"}`}>{p.result.text}</div>}
        </div>
      )}
    </div>
  );
}

interface KeyRowProps {
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  onSave: () => void;
  /** Fields between the key and the buttons (a provider's model). */
  fields?: ReactNode;
  /** The drawer's test and switch buttons, after "保存". */
  children: ReactNode;
}

/** A drawer's key row: the key field keeps room for its whole placeholder, so in a narrow window the buttons go below. */
export function KeyRow({ placeholder, value, onChange, onSave, fields, children }: KeyRowProps) {
  return (
    <div className="drawer-row key-row">
      <span className="drawer-label">API Key</span>
      <input
        className="input input-compact"
        type="password"
        placeholder={placeholder}
        style={placeholderFit(placeholder)}
        value={value}
        onChange={(e) => onChange(e.target.value)}
      />
      {fields}
      <div className="drawer-actions">
        <button type="button" className="btn btn-secondary btn-compact" onClick={onSave}>
          保存
        </button>
        {children}
      </div>
    </div>
  );
}

interface ActionButtonsProps {
  /** Name of the action running in this card group, or null. */
  running: string | null;
  probeName: string;
  actName: string;
  active: boolean;
  onProbe: () => void;
  onActivate: () => void;
}

export function TestButton({ running, probeName, onProbe }: Pick<ActionButtonsProps, "running" | "probeName" | "onProbe">) {
  return (
    <button type="button" className="btn btn-secondary btn-compact" disabled={running !== null} onClick={onProbe}>
      <Zap size={11} />
      {running === probeName ? "测速中…" : "测速"}
    </button>
  );
}

export function SwitchButton({ running, actName, active, onActivate }: Pick<ActionButtonsProps, "running" | "actName" | "active" | "onActivate">) {
  if (active) return null;
  return (
    <button type="button" className="btn btn-primary btn-compact" disabled={running !== null} onClick={onActivate}>
      {running === actName ? "校验中…" : "校验并切换"}
    </button>
  );
}

/**
 * Runs one named action of a card group: marks it running, hands its outcome to
 * `store`, refreshes after a success, and clears the mark at the end.
 */
export async function runAction(
  name: string,
  setRunning: (name: string | null) => void,
  store: (m: Message) => void,
  action: () => Promise<string>,
  refresh: () => Promise<void>,
): Promise<void> {
  setRunning(name);
  try {
    const text = await action();
    store({ ok: true, text });
  } catch (e) {
    store({ ok: false, text: `❌ ${e instanceof Error ? e.message : String(e)}` });
    return;
  } finally {
    setRunning(null);
  }
  await refresh();
}

/** One "保存" of a card. */
export interface KeySaveRequest {
  /** The key field as typed. */
  key: string;
  /**
   * For a card that saves more than its key (an endpoint, a model): asked before a blank
   * field clears the key stored for it (`keyStored`, as the last snapshot says). Kept, the
   * other settings are saved and the stored key stays. A card without it clears at once.
   */
  clearQuestion?: { text: string; keyStored: boolean };
  /** Sends the save; a blank key with `keepStoredKey` leaves the stored key alone. */
  send: (key: string, keepStoredKey: boolean) => Promise<void>;
  /** Empties the key field once the program has taken the key. */
  emptyField: () => void;
}

/**
 * One "保存" of a card. What the save did, or why the program refused it, is the program's
 * status banner; the card's result stays that of its last action. The key field is emptied
 * only once the program has taken the key, then the snapshot is refreshed; a refused key (over
 * its bound, or a keyring that would not store it) stays in its field.
 */
export function saveKey(r: KeySaveRequest, refresh: () => Promise<void>): void {
  const save = async () => {
    let keep = false;
    if (r.clearQuestion && r.key.trim() === "") {
      // Without a stored key a blank field has nothing to clear: keeping is the same, and
      // safe when the snapshot is behind.
      const q = r.clearQuestion;
      keep = q.keyStored ? !(await api.ask(q.text, "清除密钥", "保留密钥")) : true;
    }
    await r.send(r.key, keep);
    r.emptyField();
    fire(refresh());
  };
  fire(save());
}
