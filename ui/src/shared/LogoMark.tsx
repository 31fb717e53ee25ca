// The brand mark: one closed figure-of-eight stroke on its side, drawn with a
// violet-to-blue gradient. Each instance owns its gradient id so several marks
// can share a page.

import { useState } from "react";

/** Points of the mark's path in its 100 × 100 view box, closed. */
export function logoPath(): string {
  const parts: string[] = [];
  for (let i = 0; i <= 90; i++) {
    const t = (i / 90) * 2 * Math.PI;
    const d = 1 + Math.sin(t) ** 2;
    const x = 50 + (38 * Math.cos(t)) / d;
    const y = 52 + (24 * 1.55 * Math.sin(t) * Math.cos(t)) / d;
    parts.push(`${i === 0 ? "M" : "L"}${round2(x)} ${round2(y)}`);
  }
  return parts.join(" ") + " Z";
}

function round2(v: number): string {
  return String(Math.round(v * 100) / 100);
}

const PATH = logoPath();

function gradientId(): string {
  let suffix = "";
  for (let i = 0; i < 6; i++) suffix += Math.floor(Math.random() * 36).toString(36);
  return `vl-logo-${suffix}`;
}

export function LogoMark({ size = 22 }: { size?: number }) {
  const [id] = useState(gradientId);
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 100 100"
      aria-hidden="true"
      focusable="false"
      style={{ flexShrink: 0 }}
    >
      <defs>
        <linearGradient id={id} x1="12%" y1="25%" x2="88%" y2="75%">
          <stop offset="0%" stopColor="#5A46E8" />
          <stop offset="50%" stopColor="#7C58F2" />
          <stop offset="100%" stopColor="#387DF5" />
        </linearGradient>
      </defs>
      <path
        d={PATH}
        fill="none"
        stroke={`url(#${id})`}
        strokeWidth={14.5}
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}
