// The history screen: a quick lexicon correction and the dictation records
// with polished and raw text side by side.

import { Check, Copy, WandSparkles } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { api } from "../shared/api";
import type { DictationRecord } from "../shared/types";
import { fire } from "./catalog";
import { placeholderFit } from "./controls";
import type { ScreenProps } from "./screen";

export const COPY_MARK_MS = 1400;

export function HistoryScreen({ snapshot: s, refresh }: ScreenProps) {
  return (
    <div className="screen">
      <header className="editorial-header">
        <div className="editorial-title-row">
          <h1 className="editorial-title">口述历史与原声对照</h1>
          <span className="editorial-badge">UTTERANCE ARCHIVE · {s.history.length} RECORDS</span>
        </div>
        <p className="editorial-sub">
          保留每一条声学原稿与大模型结构化成品对照 ｜ 发现偶发误听可一键回流至专属词库
        </p>
      </header>
      <CorrectionCard refresh={refresh} />
      {s.history.length === 0 ? (
        <div className="card empty-card">
          <div className="empty-title">尚无口述记录</div>
          <div className="empty-sub">
            按下 <strong>{s.activeTriggerDisplayName}</strong>{" "}
            口述任意内容后，此处将自动记录原声粗稿、排版成品与首包耗时。
          </div>
        </div>
      ) : (
        <RecordList records={s.history} />
      )}
    </div>
  );
}

function CorrectionCard({ refresh }: { refresh: () => Promise<void> }) {
  const [term, setTerm] = useState("");
  const [misheard, setMisheard] = useState("");
  // A refused addition leaves both words in their fields; the program says why in its banner.
  const send = () => fire(submit());
  const submit = async () => {
    const correct = term.trim();
    if (!correct) return;
    const alias = misheard.trim();
    await api.upsertLexiconEntry(correct, alias ? [alias] : [], "项目/技术", 9);
    await refresh();
    setTerm("");
    setMisheard("");
  };

  // Enter that confirms an input method's candidate is not a submit.
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter" || e.nativeEvent.isComposing || e.keyCode === 229) return;
    send();
  };

  return (
    <div className="card correction-card">
      <WandSparkles size={15} />
      <input
        className="input"
        placeholder="正确标准词（如 DeepSeek）"
        style={placeholderFit("正确标准词（如 DeepSeek）")}
        value={term}
        onChange={(e) => setTerm(e.target.value)}
      />
      <input
        className="input"
        placeholder="刚才被误听成的词（如 迪普西克）"
        style={placeholderFit("刚才被误听成的词（如 迪普西克）")}
        value={misheard}
        onChange={(e) => setMisheard(e.target.value)}
        onKeyDown={onKeyDown}
      />
      <button type="button" className="btn btn-primary" onClick={send}>
        记入词库纠偏
      </button>
    </div>
  );
}

function RecordList({ records }: { records: DictationRecord[] }) {
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = (record: DictationRecord) => {
    void api.copyText(record.polishedText);
    setCopiedId(record.id);
    clearTimeout(timer.current);
    // Only the newest mark's timer may clear it.
    timer.current = setTimeout(() => setCopiedId((id) => (id === record.id ? null : id)), COPY_MARK_MS);
  };

  return (
    <div className="history-list">
      {records.map((r) => (
        <RecordCard key={r.id} record={r} copied={copiedId === r.id} onCopy={() => copy(r)} />
      ))}
    </div>
  );
}

function RecordCard({ record: r, copied, onCopy }: { record: DictationRecord; copied: boolean; onCopy: () => void }) {
  return (
    <article className="card record-card">
      <div className="record-top">
        <span className="pill-badge pill-lilac">{r.mode === "rewriteSelection" ? "选中改写" : "口述成稿"}</span>
        <span className="record-app">{r.targetAppName || "外部应用"}</span>
        <span className="record-meta">
          首包 {r.polishLatencyMs}ms · 录音 {(r.durationSeconds ?? 0).toFixed(1)}s
        </span>
        <button type="button" className="btn btn-secondary btn-compact" onClick={onCopy}>
          {copied ? <Check size={12} /> : <Copy size={12} />}
          {copied ? "已复制" : "复制"}
        </button>
      </div>
      <div className="record-text">{r.polishedText}</div>
      {r.rawTranscript !== r.polishedText && (
        <div className="raw-strip">
          <span className="raw-label">声学原稿</span>
          <span>{r.rawTranscript}</span>
        </div>
      )}
    </article>
  );
}
