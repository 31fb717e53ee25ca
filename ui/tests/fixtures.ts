import { expect } from "vitest";
import { previewSnapshot } from "../src/shared/preview";
import type { AppSnapshot } from "../src/shared/types";

type Change = Partial<Omit<AppSnapshot, "config">> & { config?: Partial<AppSnapshot["config"]> };

/** A snapshot with every flag off and no history, changed by `change`. */
export function snapshotWith(change: Change = {}): AppSnapshot {
  const base = previewSnapshot(new Date(2026, 2, 1));
  const flagsOff: Partial<AppSnapshot> = {
    hasVolcSpeechKey: false, micAvailable: true, senseVoiceLoaded: false,
    senseVoiceFullFp32: false, sherpaRuntimeAvailable: false,
    history: [], lexicon: [],
    stats: { ...base.stats, dailyCounts: {} },
  };
  const { config, ...rest } = change;
  return { ...base, ...flagsOff, ...rest, config: { ...base.config, ...config } };
}

/**
 * The page shows nothing of a command's failure: no alert, and not the program's text (the
 * program says it in its status banner, which these screens do not draw themselves).
 */
export function expectNothingSaid(failure: string): void {
  expect(document.querySelector('[role="alert"]')).toBeNull();
  expect(document.body.textContent).not.toContain(failure);
}
