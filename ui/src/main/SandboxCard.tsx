// The dictation sandbox on the home screen. Each edit is sent to the program,
// which echoes it back in later snapshots; while the user types, those echoes
// lag behind the box, so the box keeps its own text while it has focus and
// takes the program's text only when nothing of its own is still on the way
// (that is how a sandbox dictation's result arrives). Text being composed by
// an input method is sent once, when the composition ends. A text the program
// refuses (longer than it keeps; its banner says so) stays in the box, whatever
// the program's text then is, until the user changes or clears it.

import { Mic, Square } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { api } from "../shared/api";
import type { AppSnapshot } from "../shared/types";

export const SANDBOX_PLACEHOLDER =
  "试着按下快捷键说：「我们今天做三件事，第一把 Windows 版本打包发给同事测试，第二检查微信和飞书里多行粘贴效果，第三补充个人专属词库……」";

interface Props {
  snapshot: AppSnapshot;
  setSandboxText: (text: string) => Promise<void>;
}

export function SandboxCard({ snapshot: s, setSandboxText }: Props) {
  const remote = s.sandboxText;
  const [draft, setDraft] = useState(remote);
  const focused = useRef(false);
  const composing = useRef(false);
  const inFlight = useRef(0);
  const sent = useRef(0);
  const [refused, setRefused] = useState(false);

  useEffect(() => {
    if (refused) return;
    if (focused.current && (composing.current || inFlight.current > 0)) return;
    setDraft(remote);
  }, [remote]);

  const send = (text: string) => {
    inFlight.current++;
    const mine = ++sent.current;
    // Only the latest text decides: an earlier one answered late says nothing of the box.
    const settle = (ok: boolean) => {
      if (mine === sent.current) setRefused(!ok);
    };
    setSandboxText(text)
      .finally(() => {
        inFlight.current--;
      })
      .then(() => settle(true), () => settle(false));
  };
  const clear = () => {
    setDraft("");
    send("");
  };

  const phase = s.phase.kind;
  const listening = phase === "listening";

  return (
    <div className="card sandbox-card">
      <div className="sandbox-head">
        <span className="sandbox-dot" style={{ background: listening ? "var(--crimson)" : "var(--violet)" }} />
        <span className="card-title">原位试音与排版沙盒</span>
        {(remote !== "" || refused) && (
          <button type="button" className="btn btn-secondary btn-compact" onClick={clear}>
            清空
          </button>
        )}
        <DictationButton phase={phase} />
      </div>
      <p className="sandbox-hint">
        日常在任意 Linux 软件（微信 / 飞书 / 钉钉 / Word / WPS / Chrome / Edge / VS Code / Cursor）聚焦输入框后，直接按{" "}
        <strong>{s.activeTriggerDisplayName}</strong>{" "}
        说话即可瞬间上屏；也可直接在下方沙盒体验 `1. 2. 3.` 智能列点与自然分段。
      </p>
      <textarea
        className={`textarea sandbox-text${listening ? " listening" : ""}`}
        rows={5}
        placeholder={SANDBOX_PLACEHOLDER}
        value={draft}
        onFocus={() => {
          focused.current = true;
        }}
        onBlur={() => {
          focused.current = false;
          if (inFlight.current === 0 && !refused) setDraft(remote);
        }}
        onCompositionStart={() => {
          composing.current = true;
        }}
        onCompositionEnd={(e) => {
          composing.current = false;
          send(e.currentTarget.value);
        }}
        onChange={(e) => {
          setDraft(e.target.value);
          if (!composing.current) send(e.target.value);
        }}
      />
    </div>
  );
}

function DictationButton({ phase }: { phase: AppSnapshot["phase"]["kind"] }) {
  if (phase === "polishing") {
    return (
      <button type="button" className="btn btn-primary btn-compact" disabled>
        <Mic size={12} />
        智能排版中…
      </button>
    );
  }
  if (phase === "listening") {
    return (
      <button type="button" className="btn btn-primary btn-compact" onClick={() => void api.stopDictation()}>
        <Square size={11} />
        停止并触发排版
      </button>
    );
  }
  return (
    <button type="button" className="btn btn-primary btn-compact" onClick={() => void api.startSandboxDictation()}>
      <Mic size={12} />
      点击试音（或直接按快捷键）
    </button>
  );
}
