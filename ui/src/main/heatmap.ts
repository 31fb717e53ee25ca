// The 26-week activity grid of the home screen. Cells step back by calendar
// days from today's local date, so a daylight-saving change (a 23- or 25-hour
// day) never skips or repeats a date.

import { localDateKey } from "../shared/preview";

export const HEAT_COLUMNS = 26;
export const HEAT_ROWS = 7;

export interface HeatCell {
  key: string;
  count: number;
}

/** Columns oldest first, each with seven consecutive dates oldest at the top; the last cell is today. */
export function buildHeatmap(dailyCounts: Record<string, number>, now: Date): HeatCell[][] {
  const columns: HeatCell[][] = [];
  for (let c = 0; c < HEAT_COLUMNS; c++) {
    const column: HeatCell[] = [];
    for (let r = 0; r < HEAT_ROWS; r++) {
      const daysBack = (HEAT_COLUMNS - 1 - c) * 7 + (HEAT_ROWS - 1 - r);
      // The Date constructor normalises an out-of-range day into the right month and year.
      const day = new Date(now.getFullYear(), now.getMonth(), now.getDate() - daysBack);
      const key = localDateKey(day);
      const count = Object.prototype.hasOwnProperty.call(dailyCounts, key) ? dailyCounts[key] : 0;
      column.push({ key, count: typeof count === "number" ? count : 0 });
    }
    columns.push(column);
  }
  return columns;
}

export function heatColor(count: number): string {
  if (count <= 0) return "rgba(234, 230, 219, 0.65)";
  if (count < 200) return "#cfc7f7";
  if (count < 800) return "#9482f0";
  return "#5a46e8";
}
