// A list that draws only the rows near the view of the column it scrolls in. A lexicon of a
// hundred thousand entries drawn whole takes the web process gigabytes and seconds per
// change; drawn this way it costs a few dozen rows. Rows may differ in height (a long term
// wraps, the editor is taller): each is measured once drawn, rows not yet drawn count as
// `estimate`, and the space of the rows not drawn is kept as padding, so the scroll bar and
// the scroll position stay those of the whole list.

import { type ReactNode, useLayoutEffect, useMemo, useRef, useState } from "react";

interface Props<T> {
  items: readonly T[];
  keyOf: (item: T) => string;
  render: (item: T) => ReactNode;
  /** Height of a one-line row, px. */
  estimate: number;
  /** The list's CSS gap between rows, px. */
  gap: number;
  className?: string;
}

// Drawn beyond the view on either side, px, so a quick scroll shows no empty band.
const OVERSCAN = 600;
// The view's height before layout has measured it (and in tests, where nothing is laid out).
const UNMEASURED_VIEW = 900;

function scrollParent(node: HTMLElement): HTMLElement | null {
  for (let p = node.parentElement; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === "auto" || overflow === "scroll") return p;
  }
  return null;
}

/** The first index whose row ends below `y`, in row starts `starts` (ascending, one past the end). */
function firstEndingBelow(starts: Float64Array, y: number): number {
  let lo = 0;
  let hi = starts.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (starts[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

export function WindowedList<T>({ items, keyOf, render, estimate, gap, className }: Props<T>) {
  const listRef = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const [measured, setMeasured] = useState(0);
  const [view, setView] = useState({ top: 0, height: 0 });

  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const scroller = scrollParent(list);
    const update = () => {
      const top = (scroller ? scroller.getBoundingClientRect().top : 0) - list.getBoundingClientRect().top;
      const height = scroller ? scroller.clientHeight : window.innerHeight;
      setView((v) => (v.top === top && v.height === height ? v : { top, height }));
    };
    update();
    const target: HTMLElement | Window = scroller ?? window;
    target.addEventListener("scroll", update, { passive: true });
    window.addEventListener("resize", update);
    return () => {
      target.removeEventListener("scroll", update);
      window.removeEventListener("resize", update);
    };
  }, []);

  // starts[i] is where row i begins; starts[n] is the whole list's height plus one gap.
  const starts = useMemo(() => {
    const out = new Float64Array(items.length + 1);
    for (let i = 0; i < items.length; i++) out[i + 1] = out[i] + (heights.current.get(keyOf(items[i])) ?? estimate) + gap;
    return out;
    // `measured` stands for the heights map, which changes in place.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [items, keyOf, estimate, gap, measured]);

  const viewHeight = view.height > 0 ? view.height : UNMEASURED_VIEW;
  const first = items.length === 0 ? 0 : firstEndingBelow(starts, view.top - OVERSCAN);
  let last = first;
  while (last < items.length && starts[last] < view.top + viewHeight + OVERSCAN) last++;

  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    let changed = false;
    for (const child of Array.from(list.children) as HTMLElement[]) {
      const key = child.dataset.rowKey;
      const height = child.offsetHeight;
      // Nothing laid out (a hidden tab, a test) measures 0: keep the estimate then.
      if (key === undefined || height <= 0 || heights.current.get(key) === height) continue;
      heights.current.set(key, height);
      changed = true;
    }
    if (changed) setMeasured((m) => m + 1);
  });

  const total = items.length === 0 ? 0 : starts[items.length] - gap;
  const paddingTop = starts[first];
  const paddingBottom = last >= items.length ? 0 : total - (starts[last] - gap);
  return (
    <div ref={listRef} className={className} style={{ paddingTop, paddingBottom }}>
      {items.slice(first, last).map((item) => {
        const key = keyOf(item);
        return (
          <div key={key} data-row-key={key} className="windowed-row">
            {render(item)}
          </div>
        );
      })}
    </div>
  );
}
