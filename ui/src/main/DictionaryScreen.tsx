// The dictionary screen: fills the personal lexicon from pasted text, a
// folder of notes or the browsers, adds terms, filters and searches the list,
// and edits or deletes entries in place. Every change is followed by a refresh; a change the
// program refuses leaves the screen as it was, and the program says why in its status banner.
// Only the rows in view are drawn, and the list follows the search as soon as typing leaves
// time for it, so a lexicon of a hundred thousand entries never holds up a keystroke.

import { FolderPlus, Globe, Search, Trash2, X } from "lucide-react";
import { memo, useDeferredValue, useMemo, useRef, useState } from "react";
import { api } from "../shared/api";
import type { LexiconCategory, LexiconEntry } from "../shared/types";
import {
  categoryCounts,
  entryMatcher,
  FILTER_CATEGORIES,
  fire,
  onEnter,
  searchKey,
  splitAliases,
} from "./catalog";
import { CategorySelect, LexiconEditor, LexiconRow, type EditorFields } from "./LexiconRow";
import type { ScreenProps } from "./screen";
import { WindowedList } from "./WindowedList";

// The list's row height before a row is measured, and its CSS gap.
const ROW_ESTIMATE = 44;
const ROW_GAP = 8;
const entryId = (e: LexiconEntry) => e.id;
const matcherOf = new WeakMap<LexiconEntry, ReturnType<typeof entryMatcher>>();
function cachedMatcher(e: LexiconEntry) {
  let m = matcherOf.get(e);
  if (!m) matcherOf.set(e, (m = entryMatcher(e)));
  return m;
}

export function DictionaryScreen({ snapshot: s, refresh }: ScreenProps) {
  const entries = s.lexicon;
  const [newCategory, setNewCategory] = useState<LexiconCategory>("人名/称呼");
  const [filter, setFilter] = useState<LexiconCategory | null>(null);
  const [search, setSearch] = useState("");
  const [editing, setEditing] = useState<{ id: string; fields: EditorFields } | null>(null);
  const [batch, setBatch] = useState(false);
  const [selected, setSelected] = useState<string[]>([]);

  // Made once per entry and kept while the entry is the same object (the program sends a page
  // only the entries that changed), so filtering and counting a large lexicon stays quick.
  const matchers = useMemo(() => entries.map(cachedMatcher), [entries]);
  const counts = useMemo(() => categoryCounts(entries), [entries]);
  const key = searchKey(useDeferredValue(search));
  // The row being edited stays in the list: a click lands on the row the list showed, which a
  // search still catching up may hide a moment later, taking the open editor with it.
  const editingId = editing?.id;
  const shown = useMemo(
    () => entries.filter((e, i) => e.id === editingId || matchers[i](filter, key)),
    [entries, matchers, filter, key, editingId],
  );
  const selectedSet = useMemo(() => new Set(selected), [selected]);

  const toggleSelected = (id: string) =>
    setSelected((ids) => (ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id]));
  const openEditor = (e: LexiconEntry) => {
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

  const renderEntry = (e: LexiconEntry) =>
    editing?.id === e.id ? (
      <LexiconEditor
        fields={editing.fields}
        onChange={(fields) => setEditing({ id: e.id, fields })}
        onSave={() => fire(save(e.id, editing.fields))}
        onCancel={() => setEditing(null)}
        onDelete={() => {
          setEditing(null);
          fire(remove(e.id));
        }}
      />
    ) : (
      <LexiconRow
        entry={e}
        batch={batch}
        selected={selectedSet.has(e.id)}
        onToggle={() => toggleSelected(e.id)}
        onEdit={() => openEditor(e)}
        onDelete={() => fire(remove(e.id))}
      />
    );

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
      <ImportCard category={newCategory} refresh={refresh} />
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
          {FILTER_CATEGORIES.filter((c) => counts.get(c)! > 0 || filter === c).map((c) => (
            <button
              key={c}
              type="button"
              className={`lex-chip${filter === c ? " current" : ""}`}
              onClick={() => setFilter(filter === c ? null : c)}
            >
              {c} ({counts.get(c)})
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
      <WindowedList
        className="lex-list"
        items={shown}
        keyOf={entryId}
        render={renderEntry}
        estimate={ROW_ESTIMATE}
        gap={ROW_GAP}
      />
    </div>
  );
}

interface ImportCardProps {
  category: LexiconCategory;
  refresh: () => Promise<void>;
}

// The box holds what the user pasted, which may be a hundred thousand lines: the page never
// writes it back into the box while the user edits it (each such write lays the whole text
// out again), and reads it only to tell whether it is blank and to send it. Imports may
// overlap (the program merges them one after the other); each takes out of the box only the
// text it sent, so what was pasted while it ran stays.
const ImportCard = memo(function ImportCard({ category, refresh }: ImportCardProps) {
  const box = useRef<HTMLTextAreaElement>(null);
  const [blank, setBlank] = useState(true);
  const [distilling, setDistilling] = useState(false);
  const pastedText = () => box.current?.value ?? "";
  // The buttons follow the text the box holds: read from the box on every edit and after
  // every run, whatever the page believed before.
  const lookAtBox = () => setBlank(!/\S/.test(pastedText()));
  const takeOut = (sent: string) => {
    const now = box.current;
    if (now && now.value.startsWith(sent)) now.value = now.value.slice(sent.length);
    lookAtBox();
  };

  const runImport = async (run: () => Promise<unknown>, after = () => {}) => {
    await run();
    await refresh();
    after();
  };
  const importLines = () => {
    const text = pastedText();
    return runImport(() => api.bulkImportLexiconLines(text, category), () => takeOut(text));
  };
  const distill = async () => {
    const text = pastedText();
    setDistilling(true);
    try {
      await api.distillPastedCorpus(text);
      await refresh();
      takeOut(text);
    } finally {
      setDistilling(false);
    }
  };

  return (
    <div className="card lex-import-card">
      <div className="lex-import-head">
        <span className="lex-import-title">会议纪要与名单智能提纯器</span>
        <button type="button" className="btn btn-secondary btn-compact" onClick={() => fire(runImport(api.pickAndImportFolder))}>
          <FolderPlus size={12} />
          扫描本地纪要目录
        </button>
        <button type="button" className="btn btn-secondary btn-compact" onClick={() => fire(runImport(api.importFromBrowsers))}>
          <Globe size={12} />
          提取 Edge / Chrome 高频词
        </button>
      </div>
      <textarea
        ref={box}
        className="textarea"
        rows={3}
        placeholder="在此粘贴会议纪要片段、PRD 文档或人名列表，可按行直接入库或交由大模型自动提纯专有名词与同音误听词…"
        defaultValue=""
        onChange={lookAtBox}
      />
      <div className="lex-import-foot">
        <span className="lex-note">所有词条仅加密/本地存储于 ~/.config/Vocalith，绝不上传或污染代码仓库</span>
        <button type="button" className="btn btn-secondary btn-compact" disabled={blank} onClick={() => fire(importLines())}>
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
    </div>
  );
});

interface AddRowProps {
  category: LexiconCategory;
  setCategory: (c: LexiconCategory) => void;
  refresh: () => Promise<void>;
}

const AddRow = memo(function AddRow({ category, setCategory, refresh }: AddRowProps) {
  const [term, setTerm] = useState("");
  const [aliases, setAliases] = useState("");

  const add = async () => {
    const trimmed = term.trim();
    if (!trimmed) return;
    await api.upsertLexiconEntry(trimmed, splitAliases(aliases), category, 8);
    await refresh();
    setTerm("");
    setAliases("");
  };
  const submit = () => fire(add());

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
    </div>
  );
});
