import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { DictionaryScreen } from "../src/main/DictionaryScreen";
import type { AppSnapshot, LexiconCategory, LexiconEntry } from "../src/shared/types";
import { expectNothingSaid, snapshotWith } from "./fixtures";
import { installBridge } from "./mockBridge";

function entry(id: string, term: string, category: LexiconCategory, weight = 8, aliases: string[] = [], phoneticKey = ""): LexiconEntry {
  return { id, term, aliases, phoneticKey, category, weight, hitCount: 0, createdAt: "" };
}

const LEXICON = [
  entry("a", "DeepSeek", "项目/技术", 9, ["迪普西克"], "dipuxike"),
  entry("b", "张伟", "人名/称呼", 8, ["章威", "张薇", "张维", "章伟", "张为", "掌威"], "zhangwei"),
  entry("c", "周会纪要", "纪要/备忘", 7, [], "zhouhuijiyao"),
  entry("d", "宁德时代", "标的/商业", 8, [], "ningdeshidai"),
  entry("e", "热词", "浏览高频", 8, [], "reci"),
];

function mount(lexicon = LEXICON, autoReply: ((cmd: string) => unknown) | null = () => null, statusBanner = "") {
  const bridge = installBridge();
  if (autoReply) bridge.autoReply = autoReply;
  const refresh = vi.fn(async () => {});
  const s = snapshotWith({ lexicon, statusBanner });
  const view = render(<DictionaryScreen snapshot={s} refresh={refresh} />);
  const rerender = (next: AppSnapshot) => view.rerender(<DictionaryScreen snapshot={next} refresh={refresh} />);
  return { bridge, refresh, rerender };
}

const flush = () => act(async () => {});
const byPlaceholder = (p: string | RegExp) => screen.getByPlaceholderText(p) as HTMLInputElement;
const type = (p: string | RegExp, value: string) => fireEvent.change(byPlaceholder(p), { target: { value } });
const click = (text: string | RegExp) => fireEvent.click(screen.getByText(text));
const TERM = "新增标准词（人名 / 产品 / 术语）";
const ALIASES = "常见误听词，逗号分隔（可选）";
const PASTE = /在此粘贴会议纪要片段/;
const rowOf = (term: string) => screen.getByText(term).closest(".lex-row") as HTMLElement;
const shownTerms = () => [...document.querySelectorAll(".lex-term")].map((e) => e.textContent);

describe("dictionary commands", () => {
  interface Case {
    name: string;
    act: () => void;
    cmd: string;
    args: Record<string, unknown>;
  }
  const cases: Case[] = [
    {
      name: "add: trimmed term, split words, chosen category, weight 8",
      act: () => {
        type(TERM, "  张伟 ");
        type(ALIASES, "章威，张薇/ 张维; 掌威,,");
        fireEvent.change(screen.getByLabelText("新词分类"), { target: { value: "项目/技术" } });
        click("添加词条");
      },
      cmd: "upsert_lexicon_entry",
      args: { term: "张伟", aliases: ["章威", "张薇", "张维", "掌威"], category: "项目/技术", weight: 8 },
    },
    {
      name: "Enter in the words input adds",
      act: () => {
        type(TERM, "MCP");
        fireEvent.keyDown(byPlaceholder(ALIASES), { key: "Enter" });
      },
      cmd: "upsert_lexicon_entry",
      args: { term: "MCP", aliases: [], category: "人名/称呼", weight: 8 },
    },
    {
      name: "line import files under the add row's category, text unchanged",
      act: () => {
        fireEvent.change(screen.getByLabelText("新词分类"), { target: { value: "纪要/备忘" } });
        type(PASTE, " 甲\n乙 ");
        click("按行直接导入");
      },
      cmd: "bulk_import_lexicon_lines",
      args: { rawText: " 甲\n乙 ", category: "纪要/备忘" },
    },
    {
      name: "distillation sends the text unchanged",
      act: () => {
        type(PASTE, " 会议 ");
        click("AI 自动提纯专有词");
      },
      cmd: "distill_pasted_corpus",
      args: { rawCorpus: " 会议 " },
    },
    { name: "browser import", act: () => click("提取 Edge / Chrome 高频词"), cmd: "import_lexicon_from_browsers", args: {} },
    { name: "folder import", act: () => click("扫描本地纪要目录"), cmd: "import_lexicon_from_folder", args: { folderPath: "/notes" } },
    {
      name: "row delete button",
      act: () => fireEvent.click(rowOf("周会纪要").querySelector('[aria-label="删除"]')!),
      cmd: "remove_lexicon_entry",
      args: { id: "c" },
    },
    {
      name: "saving weight 8 unpinned stores 7, words split",
      act: () => {
        fireEvent.click(rowOf("张伟"));
        fireEvent.change(screen.getByDisplayValue("章威，张薇，张维，章伟，张为，掌威"), { target: { value: "甲，乙/丙" } });
        click("保存修改");
      },
      cmd: "update_lexicon_entry",
      args: { id: "b", newTerm: "张伟", newAliases: ["甲", "乙", "丙"], newCategory: "人名/称呼", newWeight: 7 },
    },
    {
      name: "ticking pinned stores 10; Enter in the term saves the field unchanged",
      act: () => {
        fireEvent.click(rowOf("周会纪要"));
        fireEvent.click(screen.getByLabelText(/核心常驻置顶/));
        const term = screen.getByDisplayValue("周会纪要");
        fireEvent.change(term, { target: { value: " 周会 " } });
        fireEvent.keyDown(term, { key: "Enter" });
      },
      cmd: "update_lexicon_entry",
      args: { id: "c", newTerm: " 周会 ", newAliases: [], newCategory: "纪要/备忘", newWeight: 10 },
    },
    {
      name: "editor's delete",
      act: () => {
        fireEvent.click(rowOf("DeepSeek"));
        click("删除此词");
      },
      cmd: "remove_lexicon_entry",
      args: { id: "a" },
    },
    {
      name: "batch delete in the order of selection",
      act: () => {
        click("批量选择删除");
        fireEvent.click(rowOf("张伟"));
        fireEvent.click(screen.getByLabelText("选择 DeepSeek"));
        click("删除已选 (2)");
      },
      cmd: "remove_lexicon_batch",
      args: { ids: ["b", "a"] },
    },
  ];
  it.each(cases)("$name", async ({ act: run, cmd, args }) => {
    const { bridge, refresh } = mount(LEXICON, (c) => (c === "plugin:dialog|open" ? "/notes" : 0));
    run();
    await flush();
    expect(bridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args)).toEqual([args]);
    expect(refresh).toHaveBeenCalled();
  });

  it("blank text or term sends nothing; Enter during composition adds nothing", async () => {
    const { bridge } = mount();
    type(PASTE, "  \n ");
    expect(screen.getByText("按行直接导入").closest("button")!.disabled).toBe(true);
    expect(screen.getByText("AI 自动提纯专有词").closest("button")!.disabled).toBe(true);
    type(TERM, "   ");
    click("添加词条");
    type(TERM, "词");
    fireEvent.keyDown(byPlaceholder(TERM), { key: "Enter", isComposing: true });
    fireEvent.keyDown(byPlaceholder(ALIASES), { key: "Enter", keyCode: 229 });
    await flush();
    expect(bridge.calls).toEqual([]);
  });
});

describe("dictionary behaviour", () => {
  it("clears the inputs after adding but keeps the category", async () => {
    mount();
    fireEvent.change(screen.getByLabelText("新词分类"), { target: { value: "浏览高频" } });
    type(TERM, "词");
    type(ALIASES, "次");
    click("添加词条");
    await flush();
    expect([byPlaceholder(TERM).value, byPlaceholder(ALIASES).value]).toEqual(["", ""]);
    expect((screen.getByLabelText("新词分类") as HTMLSelectElement).value).toBe("浏览高频");
  });

  it("a failed distillation keeps the text, clears the running label and shows nothing", async () => {
    const { bridge, refresh } = mount(LEXICON, null);
    type(PASTE, "纪要");
    click("AI 自动提纯专有词");
    expect(screen.getByText("智能提纯中…").closest("button")!.disabled).toBe(true);
    const failure = "接口返回 HTTP 500（请核对当前服务商 API Key 与模型 ID deepseek-flash 是否匹配）";
    await act(async () => bridge.pending("distill_pasted_corpus").reject(failure));
    expectNothingSaid(failure);
    expect(screen.getByText("AI 自动提纯专有词")).toBeTruthy();
    expect(byPlaceholder(PASTE).value).toBe("纪要");
    expect(refresh).not.toHaveBeenCalled();

    // The next run ends like any success.
    click("AI 自动提纯专有词");
    await act(async () => bridge.pending("distill_pasted_corpus").resolve(3));
    expect(refresh).toHaveBeenCalledTimes(1);
    expect(byPlaceholder(PASTE).value).toBe("");
  });

  describe("a new distillation leaves the banner as it is", () => {
    const banners = [
      { name: "the last run's result", banner: "✨ 智能蒸馏完成：新增 3 个专属词条（总词库 12 词）" },
      { name: "a keyring warning", banner: "⚠️ 系统密钥环无法读取，已保存的密钥暂不可用" },
    ];
    it.each(banners)("$name", async ({ banner }) => {
      const { bridge } = mount(LEXICON, () => null, banner);
      type(PASTE, "纪要");
      click("AI 自动提纯专有词");
      await flush();
      expect(bridge.commands()).toEqual(["distill_pasted_corpus"]);
    });
  });

  // The program says why in its status banner; the screen keeps what the user did.
  const refusals = [
    {
      name: "a new term",
      fill: () => type(TERM, "长".repeat(1400)),
      send: () => click("添加词条"),
      cmd: "upsert_lexicon_entry",
      kept: () => byPlaceholder(TERM).value,
      text: "长".repeat(1400),
      refusal: "「标准词」过长（4200 字节，上限 4096 字节），未被采用",
    },
    {
      name: "a term for a full lexicon",
      fill: () => type(TERM, "Kubernetes"),
      send: () => click("添加词条"),
      cmd: "upsert_lexicon_entry",
      kept: () => byPlaceholder(TERM).value,
      text: "Kubernetes",
      refusal: "词库已满（最多 200000 个词条），请先删除不用的词条",
    },
    {
      name: "pasted lines",
      fill: () => type(PASTE, "行\n".repeat(10)),
      send: () => click("按行直接导入"),
      cmd: "bulk_import_lexicon_lines",
      kept: () => byPlaceholder(PASTE).value,
      text: "行\n".repeat(10),
      refusal: "「导入文本」过长（8388609 字节，上限 8388608 字节），未被采用",
    },
    {
      name: "an edited entry",
      fill: () => {
        fireEvent.click(rowOf("张伟"));
        fireEvent.change(screen.getByDisplayValue("张伟"), { target: { value: "长".repeat(1400) } });
      },
      send: () => click("保存修改"),
      cmd: "update_lexicon_entry",
      // The editor is still open, holding the edit.
      kept: () => (screen.getByDisplayValue("长".repeat(1400)) as HTMLInputElement).value,
      text: "长".repeat(1400),
      refusal: "「标准词」过长（4200 字节，上限 4096 字节），未被采用",
    },
  ];
  it.each(refusals)("$name refused: the text stays and the screen says nothing", async ({ fill, send, cmd, kept, text, refusal }) => {
    const { bridge, refresh } = mount(LEXICON, null);
    fill();
    send();
    await act(async () => bridge.pending(cmd).reject(refusal));
    expect(kept()).toBe(text);
    expectNothingSaid(refusal);
    expect(refresh).not.toHaveBeenCalled();
  });

  it("the editor opens filled, pinned for weight 9, stays open when saving fails and closes on success", async () => {
    const { bridge } = mount(LEXICON, null);
    fireEvent.click(rowOf("DeepSeek"));
    expect((screen.getByLabelText(/核心常驻置顶/) as HTMLInputElement).checked).toBe(true);
    expect(screen.getByDisplayValue("迪普西克")).toBeTruthy();
    fireEvent.click(rowOf("张伟"));
    expect(screen.getByDisplayValue("章威，张薇，张维，章伟，张为，掌威")).toBeTruthy();
    expect(screen.queryByDisplayValue("迪普西克")).toBeNull();
    click("保存修改");
    await act(async () => bridge.pending("update_lexicon_entry").reject("失败"));
    expect(screen.getByText("● 编辑词条映射")).toBeTruthy();
    click("保存修改");
    await act(async () => bridge.pending("update_lexicon_entry").resolve(null));
    expect(screen.queryByText("● 编辑词条映射")).toBeNull();
  });

  it("an open editor stays while a search hides its row; closed, the row follows the search", () => {
    mount();
    fireEvent.click(rowOf("张伟"));
    type(/搜索词条/, "ningde");
    expect(screen.getByDisplayValue("章威，张薇，张维，章伟，张为，掌威")).toBeTruthy();
    expect(shownTerms()).toEqual(["宁德时代"]);
    click("取消");
    expect(shownTerms()).toEqual(["宁德时代"]);
  });

  it("rows show four words and the rest as a count; the pin badge from weight 9; texts stay text", () => {
    mount([...LEXICON, entry("x", "<b>粗</b>", "项目/技术", 8, ["<i>斜</i>"])]);
    const row = rowOf("张伟");
    expect([...row.querySelectorAll(".lex-alias")].map((e) => e.textContent)).toEqual(["章威", "张薇", "张维", "章伟"]);
    expect(row.querySelector(".lex-more")!.textContent).toBe("+2");
    expect(screen.getAllByText("★ 常驻")).toHaveLength(1);
    expect(screen.getByText("<b>粗</b>")).toBeTruthy();
    expect(screen.getByText("<i>斜</i>")).toBeTruthy();
    expect(document.querySelector(".lex-list b, .lex-list i")).toBeNull();
  });

  const filters = [
    { name: "all", clicks: [], search: "", terms: ["DeepSeek", "张伟", "周会纪要", "宁德时代", "热词"] },
    { name: "a chip filters", clicks: ["人名/称呼 (1)"], search: "", terms: ["张伟"] },
    { name: "the same chip again clears", clicks: ["人名/称呼 (1)", "人名/称呼 (1)"], search: "", terms: ["DeepSeek", "张伟", "周会纪要", "宁德时代", "热词"] },
    { name: "全部 clears", clicks: ["项目/技术 (1)", "全部 (5)"], search: "", terms: ["DeepSeek", "张伟", "周会纪要", "宁德时代", "热词"] },
    { name: "search by capitals in the key", clicks: [], search: "ZHANG", terms: ["张伟"] },
    { name: "chipless categories are found by search", clicks: [], search: "ningde", terms: ["宁德时代"] },
    { name: "filter and search together", clicks: ["项目/技术 (1)"], search: "zhang", terms: [] },
  ];
  it.each(filters)("list: $name", ({ clicks, search, terms }) => {
    mount();
    clicks.forEach(click);
    type(/搜索词条/, search);
    expect(shownTerms()).toEqual(terms);
  });

  it("chips: only the four, hidden when empty unless current; the X empties the search", () => {
    const { rerender } = mount();
    const chips = () => [...document.querySelectorAll(".lex-chip")].map((e) => e.textContent);
    expect(chips()).toEqual(["全部 (5)", "人名/称呼 (1)", "项目/技术 (1)", "纪要/备忘 (1)"]);
    click("纪要/备忘 (1)");
    rerender(snapshotWith({ lexicon: LEXICON.filter((e) => e.id !== "c") }));
    expect(chips()).toEqual(["全部 (4)", "人名/称呼 (1)", "项目/技术 (1)", "纪要/备忘 (0)"]);
    click("全部 (4)");
    expect(chips()).toEqual(["全部 (4)", "人名/称呼 (1)", "项目/技术 (1)"]);
    type(/搜索词条/, "x");
    fireEvent.click(screen.getByLabelText("清空搜索"));
    expect(byPlaceholder(/搜索词条/).value).toBe("");
    expect(screen.queryByLabelText("清空搜索")).toBeNull();
  });

  it("batch mode: rows select instead of editing; the delete button needs a selection; leaving empties it", async () => {
    mount();
    expect(screen.queryByText(/删除已选/)).toBeNull();
    click("批量选择删除");
    expect(screen.queryByText(/删除已选/)).toBeNull();
    fireEvent.click(rowOf("张伟"));
    expect(screen.queryByText("● 编辑词条映射")).toBeNull();
    expect(screen.getByText("删除已选 (1)")).toBeTruthy();
    click("完成批量清理");
    expect(screen.queryByText(/删除已选/)).toBeNull();
    click("批量选择删除");
    expect((screen.getByLabelText("选择 张伟") as HTMLInputElement).checked).toBe(false);
  });

  const imports = [
    { name: "pasted lines", label: "按行直接导入", cmd: "bulk_import_lexicon_lines" },
    { name: "a folder", label: "扫描本地纪要目录", cmd: "import_lexicon_from_folder" },
    { name: "the browsers", label: "提取 Edge / Chrome 高频词", cmd: "import_lexicon_from_browsers" },
  ];
  it.each(imports)("an import of $name takes a second one while it runs; the buttons stay as they were", async ({ label, cmd }) => {
    const { bridge, refresh } = mount(LEXICON, null);
    type(PASTE, "甲\n乙");
    for (let i = 0; i < 2; i++) {
      click(label);
      if (cmd === "import_lexicon_from_folder") await act(async () => bridge.pending("plugin:dialog|open").resolve("/notes"));
      await flush();
    }
    const sent = bridge.calls.filter((c) => c.cmd === cmd);
    expect(sent.length).toBe(2);
    for (const l of imports.map((i) => i.label)) expect(screen.getByText(l).closest("button")!.disabled).toBe(false);
    await act(async () => {
      for (const call of sent) call.resolve(2);
    });
    expect(refresh).toHaveBeenCalledTimes(2);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("text pasted while an import runs stays in the box, and the buttons follow the box", async () => {
    const { bridge } = mount(LEXICON, null);
    const box = byPlaceholder(PASTE);
    type(PASTE, "甲\n乙");
    click("按行直接导入");
    type(PASTE, "甲\n乙\n丙");
    await act(async () => bridge.pending("bulk_import_lexicon_lines").resolve(2));
    expect(box.value).toBe("\n丙");
    expect(screen.getByText("按行直接导入").closest("button")!.disabled).toBe(false);
    expect(screen.getByText("AI 自动提纯专有词").closest("button")!.disabled).toBe(false);

    // Replaced while the next one ran: nothing of it is taken out.
    click("AI 自动提纯专有词");
    type(PASTE, "丁");
    await act(async () => bridge.pending("distill_pasted_corpus").resolve(1));
    expect(box.value).toBe("丁");
    expect(screen.getByText("AI 自动提纯专有词").closest("button")!.disabled).toBe(false);
  });

  it("the import box is never written back while the user edits it; a sent text is emptied", async () => {
    const { bridge } = mount(LEXICON, null);
    const box = byPlaceholder(PASTE);
    let writes = 0;
    const own = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!;
    Object.defineProperty(box, "value", {
      configurable: true,
      get: () => own.get!.call(box),
      set: (v: string) => { writes++; own.set!.call(box, v); },
    });
    const lines = Array.from({ length: 1000 }, (_, i) => `词条${i}`).join("\n");
    own.set!.call(box, lines);
    fireEvent.input(box);
    fireEvent.change(box);
    expect(writes).toBe(0);
    click("按行直接导入");
    expect(bridge.pending("bulk_import_lexicon_lines").args).toEqual({ rawText: lines, category: "人名/称呼" });
    await act(async () => bridge.pending("bulk_import_lexicon_lines").resolve(1000));
    expect(box.value).toBe("");
    expect(screen.getByText("按行直接导入").closest("button")!.disabled).toBe(true);
  });

  it("selection stays in batch mode after a batch delete and is emptied", async () => {
    mount();
    click("批量选择删除");
    fireEvent.click(screen.getByLabelText("选择 张伟"));
    click("删除已选 (1)");
    await flush();
    expect(screen.getByText("完成批量清理")).toBeTruthy();
    expect(screen.queryByText(/删除已选/)).toBeNull();
  });
});

describe("a large lexicon", () => {
  const CATEGORIES: LexiconCategory[] = ["人名/称呼", "项目/技术", "纪要/备忘"];
  const many = (n: number) =>
    Array.from({ length: n }, (_, i) => entry(`id${i}`, `词条${i}`, CATEGORIES[i % 3], 2, [], `citiao${i}`));

  it("draws only the rows in view, and filters over every entry", () => {
    mount(many(100_000));
    expect(screen.getByText("FUZZY PHONETIC INDEX · 100000 TERMS")).toBeTruthy();
    const drawn = document.querySelectorAll(".lex-row").length;
    expect(drawn).toBeGreaterThan(5);
    expect(drawn).toBeLessThan(100);
    type(/搜索词条/, "citiao99999");
    expect(shownTerms()).toEqual(["词条99999"]);
  });

  it("deletes more than 64 selected entries in one call; a refusal keeps the selection", async () => {
    const { bridge } = mount(many(65), null);
    click("批量选择删除");
    const picked: string[] = [];
    for (const c of CATEGORIES) {
      fireEvent.click(screen.getByText(new RegExp(`^${c} \\(`)));
      for (const box of screen.getAllByLabelText(/^选择 /) as HTMLInputElement[]) {
        fireEvent.click(box);
        picked.push(`id${box.getAttribute("aria-label")!.slice("选择 词条".length)}`);
      }
    }
    expect(picked).toHaveLength(65);
    click("删除已选 (65)");
    expect(bridge.pending("remove_lexicon_batch").args).toEqual({ ids: picked });
    await act(async () => bridge.pending("remove_lexicon_batch").reject("词库写入失败"));
    expectNothingSaid("词库写入失败");
    expect(screen.getByText("删除已选 (65)")).toBeTruthy();
  });
});
