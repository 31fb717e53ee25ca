import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { WindowedList } from "../src/main/WindowedList";

afterEach(() => vi.restoreAllMocks());

// jsdom lays nothing out: the scrolling column gets a height and a scroll position by hand,
// and the list's box moves up as the column scrolls.
function mountInColumn(count: number, viewHeight: number) {
  const items = Array.from({ length: count }, (_, i) => i);
  const view = render(
    <div data-testid="column" style={{ overflowY: "auto" }}>
      <WindowedList items={items} keyOf={String} render={(i) => <span className="item">{i}</span>} estimate={40} gap={10} className="list" />
    </div>,
  );
  const column = view.getByTestId("column");
  const list = column.querySelector(".list") as HTMLElement;
  let scrollTop = 0;
  Object.defineProperty(column, "clientHeight", { configurable: true, get: () => viewHeight });
  vi.spyOn(column, "getBoundingClientRect").mockReturnValue(new DOMRect(0, 0, 600, viewHeight));
  vi.spyOn(list, "getBoundingClientRect").mockImplementation(() => new DOMRect(0, -scrollTop, 600, 0));
  const scrollTo = (top: number) => act(() => {
    scrollTop = top;
    column.dispatchEvent(new Event("scroll"));
  });
  const drawn = () => [...list.querySelectorAll(".item")].map((e) => Number(e.textContent));
  return { list, scrollTo, drawn };
}

describe("windowed list", () => {
  it("draws the rows around the view and keeps the rest as space", async () => {
    const { list, scrollTo, drawn } = mountInColumn(100_000, 500);
    const rows = 50; // px per row with its gap
    const cases = [
      { name: "top", top: 0 },
      { name: "middle", top: 50_000 * rows },
      { name: "end", top: 100_000 * rows - 500 },
    ];
    for (const c of cases) {
      await scrollTo(c.top);
      const shown = drawn();
      const firstInView = Math.floor(c.top / rows);
      const lastInView = Math.min(99_999, Math.floor((c.top + 500) / rows));
      expect(shown[0], c.name).toBeLessThanOrEqual(firstInView);
      expect(shown[shown.length - 1], c.name).toBeGreaterThanOrEqual(lastInView);
      expect(shown.length, c.name).toBeLessThan(60);
      // The padding stands for the rows not drawn, so the list keeps its whole height.
      const top = parseFloat(list.style.paddingTop);
      const bottom = parseFloat(list.style.paddingBottom);
      expect(top, c.name).toBe(shown[0] * rows);
      expect(top + shown.length * rows - 10 + bottom, c.name).toBe(100_000 * rows - 10);
    }
  });
});
