// The listening pill's glyph row: one glyph per recognised character, the
// latest twelve shown, cycling through six shapes.

export const GLYPH_CYCLE = ["•", "·", "✦", "•", "▪", "·"] as const;
export const MAX_GLYPHS = 12;

export interface Glyph {
  /** The glyph's number among all recognised characters; it keeps the glyph's identity. */
  k: number;
  char: string;
  newest: boolean;
}

export function glyphRow(recognizedCount: number): Glyph[] {
  const n = Math.max(0, Math.floor(recognizedCount));
  const shown = Math.min(MAX_GLYPHS, n);
  const first = Math.max(0, n - MAX_GLYPHS);
  const row: Glyph[] = [];
  for (let i = 0; i < shown; i++) {
    const k = first + i;
    row.push({ k, char: GLYPH_CYCLE[k % GLYPH_CYCLE.length], newest: i === shown - 1 });
  }
  return row;
}
