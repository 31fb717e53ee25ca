// The main panel's copy of the application state. Snapshots arrive by two
// roads — replies to get_app_snapshot and "state-changed" events — and the
// program may change between a request and its reply, so every arrival is
// ordered by when it was asked for (a reply), received (an event) or made (a
// local change): a reply to a request made before a newer arrival is stale and
// dropped.

import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../shared/api";
import type { AppSnapshot } from "../shared/types";

export interface SnapshotHandle {
  snapshot: AppSnapshot | null;
  /**
   * Asks the program for a fresh snapshot and resolves with it (also when a
   * newer arrival keeps it off screen); rejects with the command's error text.
   */
  refresh: () => Promise<AppSnapshot>;
  /** Applies a local change to the current snapshot until the next one replaces it. */
  patch: (change: (s: AppSnapshot) => AppSnapshot) => void;
}

export function useAppSnapshot(): SnapshotHandle {
  const [snapshot, setSnapshot] = useState<AppSnapshot | null>(null);
  const clock = useRef(0);
  const lastApplied = useRef(0);

  const refresh = useCallback(async () => {
    const asked = ++clock.current;
    const next = await api.getSnapshot();
    if (asked < lastApplied.current) return next;
    lastApplied.current = asked;
    setSnapshot(next);
    return next;
  }, []);

  // A local change is newer than any reply to a request made before it.
  const patch = useCallback((change: (s: AppSnapshot) => AppSnapshot) => {
    lastApplied.current = ++clock.current;
    setSnapshot((s) => (s ? change(s) : s));
  }, []);

  useEffect(() => {
    let disposed = false;
    let unlisten: (() => void) | undefined;
    void api
      .listenStateChanged((next) => {
        lastApplied.current = ++clock.current;
        setSnapshot(next);
      })
      .then((stop) => {
        if (disposed) stop();
        else unlisten = stop;
      });
    void refresh();
    return () => {
      disposed = true;
      unlisten?.();
    };
  }, [refresh]);

  return { snapshot, refresh, patch };
}
