// The pill's live wave: level smoothing and the drawing of one frame. A frame
// is drawn on every display frame, outside React's rendering.

export const INITIAL_LEVEL = 0.08;

/** One step of smoothing, taken on each frame: rise quickly toward the clamped level, fall slowly. */
export function smoothLevel(current: number, level: number): number {
  const target = Math.min(1, Math.max(0.06, Number.isFinite(level) ? level : 0.06));
  const rate = target > current ? 0.36 : 0.14;
  return current + (target - current) * rate;
}

export const WAVE_LAYERS = [
  { speed: 10.5, frequency: 2.7, scale: 1, opacity: 0.94, lineWidth: 1.9 },
  { speed: 7.4, frequency: 2, scale: 0.78, opacity: 0.42, lineWidth: 1.35 },
  { speed: 5.2, frequency: 1.5, scale: 0.55, opacity: 0.2, lineWidth: 1 },
] as const;

/** Pixel size of the drawing surface for a CSS size and device pixel ratio. */
export function surfaceSize(width: number, height: number, ratio: number): [number, number] {
  const r = ratio || 1;
  return [Math.round(width * r), Math.round(height * r)];
}

export function drawWave(
  ctx: CanvasRenderingContext2D,
  width: number,
  height: number,
  smoothed: number,
  seconds: number,
  color: string,
): void {
  const mid = height * 0.5;
  const amplitude = Math.max(1.6, smoothed * height * 0.47);
  ctx.lineCap = "round";
  ctx.strokeStyle = color;
  WAVE_LAYERS.forEach((layer, j) => {
    ctx.beginPath();
    for (let x = 0; x <= width; x += 2) {
      const p = x / width;
      const envelope = Math.sin(p * Math.PI) ** 1.25;
      const y = mid + Math.sin(p * Math.PI * layer.frequency - seconds * layer.speed + j * 1.15)
        * amplitude * layer.scale * envelope;
      if (x === 0) ctx.moveTo(x, y);
      else ctx.lineTo(x, y);
    }
    ctx.globalAlpha = layer.opacity;
    ctx.lineWidth = layer.lineWidth;
    ctx.stroke();
  });
  ctx.globalAlpha = 1;
}
