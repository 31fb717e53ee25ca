// One entry of the lexicon list, its in-place editor, and the category
// selector both the editor and the add row use.

import { Pencil, Trash2 } from "lucide-react";
import type { MouseEvent } from "react";
import type { LexiconCategory, LexiconEntry } from "../shared/types";
import { LEXICON_CATEGORIES, onEnter } from "./catalog";

export interface EditorFields {
  term: string;
  aliases: string;
  category: LexiconCategory;
  pinned: boolean;
}

interface SelectProps {
  value: LexiconCategory;
  onChange: (c: LexiconCategory) => void;
  label: string;
  className?: string;
}

export function CategorySelect({ value, onChange, label, className }: SelectProps) {
  return (
    <select
      className={`select${className ? ` ${className}` : ""}`}
      aria-label={label}
      value={value}
      onChange={(e) => onChange(e.target.value as LexiconCategory)}
    >
      {LEXICON_CATEGORIES.map((c) => (
        <option key={c} value={c}>
          {c}
        </option>
      ))}
    </select>
  );
}

interface RowProps {
  entry: LexiconEntry;
  batch: boolean;
  selected: boolean;
  onToggle: () => void;
  onEdit: () => void;
  onDelete: () => void;
}

// The row's own click means "select" in batch mode and "edit" otherwise; its
// controls act alone.
const only = (action: () => void) => (e: MouseEvent) => {
  e.stopPropagation();
  action();
};

export function LexiconRow({ entry: e, batch, selected, onToggle, onEdit, onDelete }: RowProps) {
  const extra = e.aliases.length - 4;
  return (
    <div className="lex-row" onClick={batch ? onToggle : onEdit}>
      {batch && (
        <input
          type="checkbox"
          aria-label={`选择 ${e.term}`}
          checked={selected}
          onClick={(ev) => ev.stopPropagation()}
          onChange={onToggle}
        />
      )}
      <span className="lex-term">{e.term}</span>
      {e.weight >= 9 && <span className="pill-badge pill-warn lex-pinned">★ 常驻</span>}
      <span className="lex-key">{e.phoneticKey}</span>
      <span className="lex-aliases">
        {e.aliases.slice(0, 4).map((a, i) => (
          <span key={i} className="lex-alias">
            {a}
          </span>
        ))}
        {extra > 0 && <span className="lex-more">+{extra}</span>}
      </span>
      <span className="lex-category">{e.category}</span>
      <button type="button" className="btn btn-secondary btn-compact" title="编辑" aria-label="编辑" onClick={only(onEdit)}>
        <Pencil size={11} />
      </button>
      <button type="button" className="btn btn-danger btn-compact" title="删除" aria-label="删除" onClick={only(onDelete)}>
        <Trash2 size={11} />
      </button>
    </div>
  );
}

interface EditorProps {
  fields: EditorFields;
  onChange: (f: EditorFields) => void;
  onSave: () => void;
  onCancel: () => void;
  onDelete: () => void;
}

export function LexiconEditor({ fields: f, onChange, onSave, onCancel, onDelete }: EditorProps) {
  const set = (change: Partial<EditorFields>) => onChange({ ...f, ...change });
  return (
    <div className="lex-editor">
      <div className="lex-editor-top">
        <span className="lex-editor-title">● 编辑词条映射</span>
        <label className="lex-pin">
          <input type="checkbox" checked={f.pinned} onChange={(e) => set({ pinned: e.target.checked })} />
          ★ 核心常驻置顶（100% 随句预热）
        </label>
      </div>
      <div className="lex-editor-fields">
        <label className="lex-field">
          <span>正确标准词</span>
          <input className="input" value={f.term} onChange={(e) => set({ term: e.target.value })} onKeyDown={onEnter(onSave)} />
        </label>
        <label className="lex-field">
          <span>常见误听词（逗号或斜杠分隔，改标准词会自动记住旧错词）</span>
          <input className="input" value={f.aliases} onChange={(e) => set({ aliases: e.target.value })} onKeyDown={onEnter(onSave)} />
        </label>
        <div className="lex-field">
          <span>所属分类</span>
          <CategorySelect value={f.category} onChange={(category) => set({ category })} label="所属分类" />
        </div>
      </div>
      <div className="lex-editor-foot">
        <button type="button" className="btn btn-danger btn-compact" onClick={onDelete}>
          <Trash2 size={11} />
          删除此词
        </button>
        <span className="spacer" />
        <button type="button" className="btn btn-secondary btn-compact" onClick={onCancel}>
          取消
        </button>
        <button type="button" className="btn btn-primary btn-compact" onClick={onSave}>
          保存修改
        </button>
      </div>
    </div>
  );
}
