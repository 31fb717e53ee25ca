import { render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { LevelFeed } from "../src/pill/levelFeed";
import { Wave } from "../src/pill/Wave";
import { LogoMark, logoPath } from "../src/shared/LogoMark";

describe("logo mark", () => {
  it("runs 91 points from (88, 52) round the figure of eight and closes", () => {
    const path = logoPath();
    const points = path.match(/[ML]-?[\d.]+ -?[\d.]+/g)!;
    expect(points).toHaveLength(91);
    expect(points[0]).toBe("M88 52");
    expect(path.endsWith(" Z")).toBe(true);
    // A quarter of the way round the stroke passes the centre.
    expect(points[22]).toMatch(/^L5\d(\.\d+)? 5\d/);
    for (const p of points) expect(p).toMatch(/^[ML]-?\d+(\.\d{1,2})? -?\d+(\.\d{1,2})?$/);
  });

  it("gives each mark its own gradient", () => {
    const { container } = render(<><LogoMark /><LogoMark size={16} /></>);
    const ids = [...container.querySelectorAll("linearGradient")].map((g) => g.id);
    expect(ids).toHaveLength(2);
    expect(ids[0]).not.toBe(ids[1]);
    for (const id of ids) expect(id).toMatch(/^vl-logo-[0-9a-z]{6}$/);
    const strokes = [...container.querySelectorAll("path")].map((p) => p.getAttribute("stroke"));
    expect(strokes).toEqual(ids.map((id) => `url(#${id})`));
    expect(container.querySelectorAll("svg")[1].getAttribute("width")).toBe("16");
  });
});

describe("wave surface", () => {
  const original = HTMLCanvasElement.prototype.getContext;
  afterEach(() => {
    HTMLCanvasElement.prototype.getContext = original;
    vi.unstubAllGlobals();
  });

  it("sizes the surface by the pixel ratio and strokes three layers for each level, none between", () => {
    const alphas: number[] = [];
    const ctx = {
      globalAlpha: 1, lineWidth: 1, lineCap: "", strokeStyle: "",
      setTransform: vi.fn(), clearRect: vi.fn(), beginPath: vi.fn(), moveTo: vi.fn(), lineTo: vi.fn(),
      stroke: vi.fn(() => alphas.push(ctx.globalAlpha)),
    };
    HTMLCanvasElement.prototype.getContext = (() => ctx) as never;
    const frameRequests = vi.fn();
    vi.stubGlobal("requestAnimationFrame", frameRequests);
    vi.stubGlobal("devicePixelRatio", 1.5);

    const level = new LevelFeed(0.5);
    const { container, unmount } = render(<Wave width={88} height={14} color="#5A46E8" level={level} />);
    const canvas = container.querySelector("canvas")!;
    expect([canvas.width, canvas.height]).toEqual([132, 21]);
    expect(ctx.setTransform).toHaveBeenCalledWith(1.5, 0, 0, 1.5, 0, 0);
    expect(alphas).toEqual([0.94, 0.42, 0.2]);
    expect(ctx.globalAlpha).toBe(1);
    // x = 0, 2, … 88: 45 points per layer.
    expect(ctx.lineTo).toHaveBeenCalledTimes(3 * 44);

    level.push(0.9);
    level.push(0.1);
    expect(ctx.stroke).toHaveBeenCalledTimes(9);
    expect(frameRequests).not.toHaveBeenCalled();
    unmount();
    level.push(0.4);
    expect(ctx.stroke).toHaveBeenCalledTimes(9);
  });
});
