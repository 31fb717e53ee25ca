// The pill page: draws the current dictation from "pill-telemetry" alone. Each
// event is the page's one clock: the wave redraws and the bouncing dots step
// once per event and never in between; the page re-renders only when the
// phase, the count or the live-typing switch changed.

import { CircleCheck, ClipboardCheck, TriangleAlert } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { api } from "../shared/api";
import { LogoMark } from "../shared/LogoMark";
import type { PillTelemetry } from "../shared/types";
import { glyphRow } from "./glyphs";
import { LevelFeed } from "./levelFeed";
import { Wave } from "./Wave";
import { INITIAL_LEVEL } from "./wave";

export const INITIAL_TELEMETRY: PillTelemetry = {
  phase: { kind: "idle" },
  audioLevel: INITIAL_LEVEL,
  recognizedCount: 0,
  enableLiveInlineTyping: false,
};

export function PillApp({ initial = INITIAL_TELEMETRY }: { initial?: PillTelemetry }) {
  const [telemetry, setTelemetry] = useState(initial);
  const shown = useRef(initial);
  const [level] = useState(() => new LevelFeed(initial.audioLevel));

  useEffect(() => {
    let disposed = false;
    let unlisten: (() => void) | undefined;
    void api
      .listenPillTelemetry((next) => {
        level.push(next.audioLevel);
        if (sameView(shown.current, next)) return;
        shown.current = next;
        setTelemetry(next);
      })
      .then((stop) => {
        if (disposed) stop();
        else unlisten = stop;
      });
    return () => {
      disposed = true;
      unlisten?.();
    };
  }, [level]);

  return <div className="pill-stage">{renderPhase(telemetry, level)}</div>;
}

/** Whether two telemetries draw the same pill apart from the wave's level. */
export function sameView(a: PillTelemetry, b: PillTelemetry): boolean {
  return (
    a.recognizedCount === b.recognizedCount &&
    a.enableLiveInlineTyping === b.enableLiveInlineTyping &&
    JSON.stringify(a.phase) === JSON.stringify(b.phase)
  );
}

function renderPhase(t: PillTelemetry, level: LevelFeed) {
  const phase = t.phase;
  switch (phase.kind) {
    case "idle":
      return null;
    case "listening": {
      const rewrite = phase.mode === "rewriteSelection";
      const accent = rewrite ? "#8F3DE0" : "#5A46E8";
      if (t.enableLiveInlineTyping || rewrite) {
        return (
          <div className="pill-shell compact" data-form="compact">
            <LogoMark size={16} />
            <Wave key="compact" width={64} height={16} color={accent} level={level} />
          </div>
        );
      }
      return (
        <div className="pill-shell" data-form="full">
          <GlyphRow count={t.recognizedCount} accent={accent} ticks={level} />
          <div className="pill-row">
            <LogoMark size={14} />
            <Wave key="full" width={88} height={14} color={accent} level={level} />
          </div>
        </div>
      );
    }
    case "polishing":
      return (
        <div className="pill-shell compact" style={{ borderColor: "rgba(90, 70, 232, 0.28)" }}>
          <LogoMark size={15} />
          <ShimmerDots ticks={level} />
        </div>
      );
    case "completed":
      return (
        <div className="pill-shell compact">
          <CircleCheck size={14} color="#14804A" />
        </div>
      );
    case "savedToClipboard":
      return (
        <div className="pill-shell compact" style={{ borderColor: "rgba(26, 107, 255, 0.35)" }}>
          <ClipboardCheck size={13} color="#1A6BFF" />
          <span className="pill-note saved">{phase.textPreview}</span>
        </div>
      );
    default:
      return (
        <div className="pill-shell compact" style={{ borderColor: "rgba(209, 50, 60, 0.35)" }}>
          <TriangleAlert size={13} color="#D1323C" />
          <span className="pill-note error">{"message" in phase ? phase.message : ""}</span>
        </div>
      );
  }
}

/**
 * Three dots bouncing by the stylesheet's animation, whose clock moves only with the
 * telemetry: paused, each event sets it to the time since the dots appeared, so they
 * repaint at the telemetry's rate and not on every display frame.
 */
function ShimmerDots({ ink = false, ticks }: { ink?: boolean; ticks: LevelFeed }) {
  const row = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    const dots = [...(row.current?.children ?? [])];
    const animations = dots.flatMap((dot) => (typeof dot.getAnimations === "function" ? dot.getAnimations() : []));
    if (animations.length === 0) return;
    const start = performance.now();
    const step = () => {
      const elapsed = performance.now() - start;
      for (const animation of animations) animation.currentTime = elapsed;
    };
    for (const animation of animations) animation.pause();
    step();
    return ticks.subscribe(step);
  }, [ticks]);
  return (
    <span ref={row} className={`shimmer-dots${ink ? " ink" : ""}`}>
      <span className="shimmer-dot" />
      <span className="shimmer-dot" />
      <span className="shimmer-dot" />
    </span>
  );
}

function GlyphRow({ count, accent, ticks }: { count: number; accent: string; ticks: LevelFeed }) {
  if (count <= 0) {
    return (
      <div className="pill-symbol-row">
        <ShimmerDots ink ticks={ticks} />
      </div>
    );
  }
  return (
    <div className="pill-symbol-row">
      <span className="pill-glyphs">
        {glyphRow(count).map((g) => (
          <span
            key={g.k}
            className={`pill-glyph${g.char === "✦" ? " small" : ""}`}
            style={g.newest ? { color: accent } : undefined}
          >
            {g.char}
          </span>
        ))}
      </span>
      <span className="pill-symbol-count">{count}</span>
    </div>
  );
}
