import { render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Wave } from "../src/pill/Wave";
import { LogoMark, logoPath } from "../src/shared/LogoMark";
import { fakeCanvas, fakeDisplay } from "./canvas";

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
  afterEach(() => vi.unstubAllGlobals());

  it("draws three layers on each display frame, on a surface sized by the pixel ratio, until removed", () => {
    const { ctx, alphas } = fakeCanvas();
    fakeDisplay();
    vi.stubGlobal("devicePixelRatio", 1.5);

    const { container, unmount } = render(<Wave width={88} height={14} color="#5A46E8" level={{ current: 0.5 }} />);
    expect(ctx.stroke).not.toHaveBeenCalled();
    vi.advanceTimersToNextFrame();
    const canvas = container.querySelector("canvas")!;
    expect([canvas.width, canvas.height]).toEqual([132, 21]);
    expect(ctx.setTransform).toHaveBeenCalledWith(1.5, 0, 0, 1.5, 0, 0);
    expect(alphas).toEqual([0.94, 0.42, 0.2]);
    expect(ctx.globalAlpha).toBe(1);
    // x = 0, 2, … 88: 45 points per layer.
    expect(ctx.lineTo).toHaveBeenCalledTimes(3 * 44);

    vi.advanceTimersToNextFrame();
    vi.advanceTimersToNextFrame();
    expect(ctx.stroke).toHaveBeenCalledTimes(9);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersToNextFrame();
    expect(ctx.stroke).toHaveBeenCalledTimes(9);
  });
});
