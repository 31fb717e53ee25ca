import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  cleanup();
  delete window.__VOCALITH_IPC__;
});

// jsdom has no 2D canvas; the wave simply does not draw there.
HTMLCanvasElement.prototype.getContext = (() => null) as never;
