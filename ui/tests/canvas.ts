// A 2D context that records what the wave draws, for jsdom, which has none, and
// a display whose frames a test steps by hand (rAF and the clock faked).

import { vi } from "vitest";

export function fakeCanvas() {
  const alphas: number[] = [];
  const ctx = {
    globalAlpha: 1, lineWidth: 1, lineCap: "", strokeStyle: "",
    setTransform: vi.fn(), clearRect: vi.fn(), beginPath: vi.fn(), moveTo: vi.fn(), lineTo: vi.fn(),
    stroke: vi.fn(() => alphas.push(ctx.globalAlpha)),
  };
  HTMLCanvasElement.prototype.getContext = (() => ctx) as never;
  return { ctx, alphas };
}

export function fakeDisplay() {
  vi.useFakeTimers({ toFake: ["requestAnimationFrame", "cancelAnimationFrame", "performance"] });
}
