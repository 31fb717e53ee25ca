import { cleanup } from "@testing-library/react";
import { afterEach, vi } from "vitest";

// jsdom has no 2D canvas; the wave simply does not draw there unless a test gives it one.
const noCanvas = (() => null) as never;
HTMLCanvasElement.prototype.getContext = noCanvas;

afterEach(() => {
  cleanup();
  delete window.__VOCALITH_IPC__;
  HTMLCanvasElement.prototype.getContext = noCanvas;
  vi.useRealTimers();
});
