// The audio level as it arrives with each "pill-telemetry" event, and the pill's clock: it
// stays out of React's state, and what moves on the pill (the wave, the bouncing dots) steps
// on each new level instead of on every display frame, so the pill costs nothing between
// events and the page never re-renders for a level alone.

export class LevelFeed {
  private listeners = new Set<() => void>();

  constructor(public value: number) {}

  push(level: number): void {
    this.value = level;
    for (const listener of this.listeners) listener();
  }

  /** Calls `listener` after each new level; returns the unsubscribe function. */
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}
