// The pill page: draws the current dictation from "pill-telemetry" alone. The
// audio level is kept in a ref that the wave reads on each display frame, so it
// animates at display rate without re-rendering; the page re-renders only when
// the phase, the count or the live-typing switch changed.

import { CircleCheck, ClipboardCheck, TriangleAlert } from "lucide-react";
import { useEffect, useRef, useState, type RefObject } from "react";
import { api } from "../shared/api";
import { LogoMark } from "../shared/LogoMark";
import type { PillTelemetry } from "../shared/types";
import { glyphRow } from "./glyphs";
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
  const level = useRef(initial.audioLevel);

  useEffect(() => {
    let disposed = false;
    let unlisten: (() => void) | undefined;
    void api
      .listenPillTelemetry((next) => {
        level.current = next.audioLevel;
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
  }, []);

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

function renderPhase(t: PillTelemetry, level: RefObject<number>) {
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
          <GlyphRow count={t.recognizedCount} accent={accent} />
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
          <ShimmerDots />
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

/** Three dots bouncing by the stylesheet's animation. */
function ShimmerDots({ ink = false }: { ink?: boolean }) {
  return (
    <span className={`shimmer-dots${ink ? " ink" : ""}`}>
      <span className="shimmer-dot" />
      <span className="shimmer-dot" />
      <span className="shimmer-dot" />
    </span>
  );
}

function GlyphRow({ count, accent }: { count: number; accent: string }) {
  if (count <= 0) {
    return (
      <div className="pill-symbol-row">
        <ShimmerDots ink />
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
