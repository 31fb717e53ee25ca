// The wave canvas: one frame per level that arrives, none in between.

import { useEffect, useRef } from "react";
import type { LevelFeed } from "./levelFeed";
import { drawWave, INITIAL_LEVEL, smoothLevel, surfaceSize } from "./wave";

interface Props {
  width: number;
  height: number;
  color: string;
  level: LevelFeed;
}

export function Wave({ width, height, color, level }: Props) {
  const canvas = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    const el = canvas.current;
    const ctx = el?.getContext("2d");
    if (!el || !ctx) return;
    const start = performance.now();
    let smoothed = INITIAL_LEVEL;
    const draw = () => {
      const ratio = window.devicePixelRatio || 1;
      const [pw, ph] = surfaceSize(width, height, ratio);
      if (el.width !== pw || el.height !== ph) {
        el.width = pw;
        el.height = ph;
      }
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      ctx.clearRect(0, 0, width, height);
      smoothed = smoothLevel(smoothed, level.value);
      drawWave(ctx, width, height, smoothed, (performance.now() - start) / 1000, color);
    };
    draw();
    return level.subscribe(draw);
  }, [width, height, color, level]);

  return <canvas ref={canvas} style={{ width, height, display: "block" }} />;
}
