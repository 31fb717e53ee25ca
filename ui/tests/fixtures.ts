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
