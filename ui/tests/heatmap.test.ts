import { afterEach, describe, expect, it } from "vitest";
import { buildHeatmap, heatColor } from "../src/main/heatmap";

const savedTz = process.env.TZ;
afterEach(() => {
  process.env.TZ = savedTz;
});

function keys(grid: ReturnType<typeof buildHeatmap>): string[] {
  return grid.flat().map((c) => c.key);
}

function dayAfter(key: string): string {
  const d = new Date(`${key}T00:00:00Z`);
  d.setUTCDate(d.getUTCDate() + 1);
  return d.toISOString().slice(0, 10);
}

describe("heat map colours", () => {
  const cases = [
    { count: 0, color: "rgba(234, 230, 219, 0.65)" },
    { count: 1, color: "#cfc7f7" },
    { count: 199, color: "#cfc7f7" },
    { count: 200, color: "#9482f0" },
    { count: 799, color: "#9482f0" },
    { count: 800, color: "#5a46e8" },
  ];
  it.each(cases)("$count → $color", ({ count, color }) => {
    expect(heatColor(count)).toBe(color);
  });
});

describe("heat map dates", () => {
  // Each clock is a local wall time in its zone; the grid must hold 182
  // consecutive local dates ending today, whatever daylight saving does.
  const cases = [
    { name: "no daylight saving", tz: "Asia/Shanghai", now: [2026, 2, 7, 9, 30], first: "2025-09-07", today: "2026-03-07" },
    { name: "just after spring forward", tz: "America/New_York", now: [2026, 2, 9, 0, 30], first: "2025-09-09", today: "2026-03-09" },
    { name: "just after fall back", tz: "Europe/Berlin", now: [2026, 9, 26, 0, 10], first: "2026-04-28", today: "2026-10-26" },
    { name: "across a year end", tz: "Pacific/Auckland", now: [2026, 0, 2, 23, 59], first: "2025-07-05", today: "2026-01-02" },
  ];
  it.each(cases)("$name ($tz)", ({ tz, now, first, today }) => {
    process.env.TZ = tz;
    const [y, m, d, h, min] = now;
    const grid = buildHeatmap({}, new Date(y, m, d, h, min));
    const all = keys(grid);
    expect(grid).toHaveLength(26);
    expect(grid.every((col) => col.length === 7)).toBe(true);
    expect(all[0]).toBe(first);
    expect(all[all.length - 1]).toBe(today);
    for (let i = 1; i < all.length; i++) expect(all[i]).toBe(dayAfter(all[i - 1]));
  });

  it("looks counts up by local date: today, the edge of the grid, and older", () => {
    process.env.TZ = "Asia/Shanghai";
    const grid = buildHeatmap(
      { "2026-03-07": 680, "2025-09-07": 5, "2025-09-06": 999 },
      new Date(2026, 2, 7, 0, 30),
    );
    expect(grid[25][6]).toEqual({ key: "2026-03-07", count: 680 });
    expect(grid[0][0]).toEqual({ key: "2025-09-07", count: 5 });
    expect(grid.flat().reduce((sum, c) => sum + c.count, 0)).toBe(685);
  });

  it("ignores keys that only look like members of an object", () => {
    const grid = buildHeatmap(JSON.parse('{"__proto__": 5}'), new Date(2026, 2, 7));
    expect(grid.flat().every((c) => c.count === 0)).toBe(true);
  });
});
