// The dictionary screen: fills the personal lexicon from pasted text, a
// folder of notes or the browsers, adds terms, filters and searches the list,
// and edits or deletes entries in place. Every change is followed by a refresh.

import { FolderPlus, Globe, Search, Trash2, X } from "lucide-react";
import { useState } from "react";
import { api } from "../shared/api";
import type { LexiconCategory, LexiconEntry } from "../shared/types";
import { entryMatches, FILTER_CATEGORIES, fire, fireShowingRefusal, onEnter, splitAliases } from "./catalog";
import { CategorySelect, LexiconEditor, LexiconRow, type EditorFields } from "./LexiconRow";
import type { ScreenProps } from "./screen";
import { errorText } from "./useEmailSignIn";

export function DictionaryScreen({ snapshot: s, refresh }: ScreenProps) {
  const entries = s.lexicon;
  const [newCategory, setNewCategory] = useState<LexiconCategory>("人名/称呼");
  const [filter, setFilter] = useState<LexiconCategory | null>(null);
  const [search, setSearch] = useState("");
  const [editing, setEditing] = useState<{ id: string; fields: EditorFields } | null>(null);
  // Why the program refused the open editor's texts (a term or misheard words over their bounds).
  const [editRefusal, setEditRefusal] = useState<string | null>(null);
  const [batch, setBatch] = useState(false);
  const [selected, setSelected] = useState<string[]>([]);

  const toggleSelected = (id: string) =>
    setSelected((ids) => (ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id]));
  const openEditor = (e: LexiconEntry) => {
    setEditRefusal(null);
    setEditing({
      id: e.id,
      fields: { term: e.term, aliases: e.aliases.join("，"), category: e.category, pinned: e.weight >= 9 },
    });
  };
  const remove = async (id: string) => {
    await api.removeLexiconEntry(id);
    await refresh();
  };
  const removeSelected = async () => {
    await api.removeLexiconBatch(selected);
    await refresh();
    setSelected([]);
  };
  const save = async (id: string, f: EditorFields) => {
    await api.updateLexiconEntry(id, f.term, splitAliases(f.aliases), f.category, f.pinned ? 10 : 7);
    await refresh();
    setEditing(null);
  };

  const count = (c: LexiconCategory) => entries.filter((e) => e.category === c).length;
  const shown = entries.filter((e) => entryMatches(e, filter, search));

  return (
    <div className="screen">
      <header className="editorial-header">
        <div className="editorial-title-row">
          <h1 className="editorial-title">个人专属词库</h1>
          <span className="editorial-badge">FUZZY PHONETIC INDEX · {entries.length} TERMS</span>
        </div>
        <p className="editorial-sub">
          模糊声韵骨架 0.5ms 极速近音召回 ｜ 点击任意词条即可原地修改标准词、编辑误听映射或一键删除
        </p>
      </header>
      <ImportCard category={newCategory} statusBanner={s.statusBanner} refresh={refresh} />
      <AddRow category={newCategory} setCategory={setNewCategory} refresh={refresh} />
      <div className="lex-filter-row">
        <div className="lex-chips">
          <button
            type="button"
            className={`lex-chip${filter === null ? " current" : ""}`}
            onClick={() => setFilter(null)}
          >
            全部 ({entries.length})
          </button>
          {FILTER_CATEGORIES.filter((c) => count(c) > 0 || filter === c).map((c) => (
            <button
              key={c}
              type="button"
              className={`lex-chip${filter === c ? " current" : ""}`}
              onClick={() => setFilter(filter === c ? null : c)}
            >
              {c} ({count(c)})
            </button>
          ))}
        </div>
        {batch && selected.length > 0 && (
          <button type="button" className="btn btn-danger btn-compact" onClick={() => fire(removeSelected())}>
            <Trash2 size={12} />
            删除已选 ({selected.length})
          </button>
        )}
        <button
          type="button"
          className="btn btn-secondary btn-compact"
          onClick={() => {
            setBatch(!batch);
            setSelected([]);
          }}
        >
          {batch ? "完成批量清理" : "批量选择删除"}
        </button>
      </div>
      <div className="lex-search">
        <Search size={13} />
        <input
          placeholder="搜索词条、误听词或拼音（如 deepseek / zhangwei / mcp）…"
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        {search !== "" && (
          <button type="button" aria-label="清空搜索" onClick={() => setSearch("")}>
            <X size={13} />
          </button>
        )}
      </div>
      <div className="lex-list">
        {shown.map((e) =>
          editing?.id === e.id ? (
            <LexiconEditor
              key={e.id}
              fields={editing.fields}
              onChange={(fields) => setEditing({ id: e.id, fields })}
              refusal={editRefusal}
              onSave={() => fireShowingRefusal(save(e.id, editing.fields), setEditRefusal)}
              onCancel={() => setEditing(null)}
              onDelete={() => {
                setEditing(null);
                fire(remove(e.id));
              }}
            />
          ) : (
            <LexiconRow
              key={e.id}
              entry={e}
              batch={batch}
              selected={selected.includes(e.id)}
              onToggle={() => toggleSelected(e.id)}
              onEdit={() => openEditor(e)}
              onDelete={() => fire(remove(e.id))}
            />
          ),
        )}
      </div>
    </div>
  );
}

// A run's result banner; only that one is cleared when the next run starts, so unrelated
// banners (a keyring warning, a model download) stay up.
const DISTILL_BANNER_PREFIX = "✨ 智能蒸馏完成";

interface ImportCardProps {
  category: LexiconCategory;
  statusBanner: string;
  refresh: () => Promise<void>;
}

function ImportCard({ category, statusBanner, refresh }: ImportCardProps) {
  const [pasted, setPasted] = useState("");
  const [distilling, setDistilling] = useState(false);
  // The last run's failure: a distillation's, or the program's refusal of the pasted text.
  const [failure, setFailure] = useState<string | null>(null);
  const blank = pasted.trim() === "";

  const importLines = async () => {
    await api.bulkImportLexiconLines(pasted, category);
    await refresh();
    setPasted("");
  };
  // The banner may still read the previous run's outcome while this one runs, and the program
  // reports only successes there: that old text goes first, a failure is shown here.
  const distill = async () => {
    setDistilling(true);
    setFailure(null);
    try {
      if (statusBanner.startsWith(DISTILL_BANNER_PREFIX)) await api.clearStatusBanner();
      try {
        await api.distillPastedCorpus(pasted);
      } catch (e) {
        setFailure(`❌ 智能蒸馏失败：${errorText(e)}`);
        return;
      }
      await refresh();
      setPasted("");
    } finally {
      setDistilling(false);
    }
  };
  const afterImport = async (run: () => Promise<number>) => {
    await run();
    await refresh();
  };

  return (
    <div className="card lex-import-card">
      <div className="lex-import-head">
        <span className="lex-import-title">会议纪要与名单智能提纯器</span>
        <button type="button" className="btn btn-secondary btn-compact" onClick={() => fire(afterImport(api.pickAndImportFolder))}>
          <FolderPlus size={12} />
          扫描本地纪要目录
        </button>
        <button type="button" className="btn btn-secondary btn-compact" onClick={() => fire(afterImport(api.importFromBrowsers))}>
          <Globe size={12} />
          提取 Edge / Chrome 高频词
        </button>
      </div>
      <textarea
        className="textarea"
        rows={3}
        placeholder="在此粘贴会议纪要片段、PRD 文档或人名列表，可按行直接入库或交由大模型自动提纯专有名词与同音误听词…"
        value={pasted}
        onChange={(e) => setPasted(e.target.value)}
      />
      <div className="lex-import-foot">
        <span className="lex-note">所有词条仅加密/本地存储于 ~/.config/Vocalith，绝不上传或污染代码仓库</span>
        <button type="button" className="btn btn-secondary btn-compact" disabled={blank} onClick={() => fireShowingRefusal(importLines(), setFailure)}>
          按行直接导入
        </button>
        <button
          type="button"
          className="btn btn-primary btn-compact"
          disabled={blank || distilling}
          onClick={() => fire(distill())}
        >
          {distilling ? "智能提纯中…" : "AI 自动提纯专有词"}
        </button>
      </div>
      {failure && (
        <div className="inline-banner err" role="alert">
          {failure}
        </div>
      )}
    </div>
  );
}

interface AddRowProps {
  category: LexiconCategory;
  setCategory: (c: LexiconCategory) => void;
  refresh: () => Promise<void>;
}

function AddRow({ category, setCategory, refresh }: AddRowProps) {
  const [term, setTerm] = useState("");
  const [aliases, setAliases] = useState("");
  const [refusal, setRefusal] = useState<string | null>(null);

  const add = async () => {
    const trimmed = term.trim();
    if (!trimmed) return;
    await api.upsertLexiconEntry(trimmed, splitAliases(aliases), category, 8);
    await refresh();
    setTerm("");
    setAliases("");
  };
  const submit = () => fireShowingRefusal(add(), setRefusal);

  return (
    <div className="card lex-add-row">
      <input
        className="input"
        placeholder="新增标准词（人名 / 产品 / 术语）"
        value={term}
        onChange={(e) => setTerm(e.target.value)}
        onKeyDown={onEnter(submit)}
      />
      <input
        className="input"
        placeholder="常见误听词，逗号分隔（可选）"
        value={aliases}
        onChange={(e) => setAliases(e.target.value)}
        onKeyDown={onEnter(submit)}
      />
      <CategorySelect className="lex-add-select" value={category} onChange={setCategory} label="新词分类" />
      <button type="button" className="btn btn-primary" onClick={submit}>
        添加词条
      </button>
      {refusal && (
        <div className="inline-banner err lex-add-refusal" role="alert">
          {refusal}
        </div>
      )}
    </div>
  );
}
