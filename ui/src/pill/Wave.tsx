// The wave canvas: its own frame loop while it is on the page, reading the
// level ref on each display frame so that a new level never re-renders it.

import { useEffect, useRef, type RefObject } from "react";
import { drawWave, INITIAL_LEVEL, smoothLevel, surfaceSize } from "./wave";

interface Props {
  width: number;
  height: number;
  color: string;
  level: RefObject<number>;
}

export function Wave({ width, height, color, level }: Props) {
  const canvas = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    const el = canvas.current;
    const ctx = el?.getContext("2d");
    if (!el || !ctx) return;
    const start = performance.now();
    let smoothed = INITIAL_LEVEL;
    let frame = 0;
    const tick = (now: number) => {
      const ratio = window.devicePixelRatio || 1;
      const [pw, ph] = surfaceSize(width, height, ratio);
      if (el.width !== pw || el.height !== ph) {
        el.width = pw;
        el.height = ph;
      }
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      ctx.clearRect(0, 0, width, height);
      smoothed = smoothLevel(smoothed, level.current);
      // A frame's time may precede the moment the wave started within that frame.
      drawWave(ctx, width, height, smoothed, Math.max(0, now - start) / 1000, color);
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [width, height, color, level]);

  return <canvas ref={canvas} style={{ width, height, display: "block" }} />;
}
