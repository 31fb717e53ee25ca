// The main panel's copy of the application state. Snapshots arrive by two
// roads — replies to get_app_snapshot and "state-changed" events — and the
// program may change between a request and its reply, so every arrival is
// ordered by when it was asked for (a reply), received (an event) or made (a
// local change): a reply to a request made before a newer arrival is stale and
// dropped.
//
// The lexicon may hold a hundred thousand entries: a request names the lexicon revision the
// page holds, and a reply that leaves the lexicon out means "the one you have".

import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../shared/api";
import type { AppSnapshot, SnapshotReply } from "../shared/types";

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
  const [snapshot, setSnapshotState] = useState<AppSnapshot | null>(null);
  const current = useRef<AppSnapshot | null>(null);
  const clock = useRef(0);
  const lastApplied = useRef(0);

  const setSnapshot = useCallback((next: AppSnapshot) => {
    current.current = next;
    setSnapshotState(next);
  }, []);

  const refresh = useCallback(async (): Promise<AppSnapshot> => {
    const asked = ++clock.current;
    const held = current.current;
    const reply: SnapshotReply = await api.getSnapshot(held?.lexiconRevision);
    let next: AppSnapshot;
    if (reply.lexicon !== undefined) next = reply as AppSnapshot;
    else if (held && held.lexiconRevision === reply.lexiconRevision) next = { ...reply, lexicon: held.lexicon };
    else next = (await api.getSnapshot()) as AppSnapshot;
    if (asked < lastApplied.current) return next;
    lastApplied.current = asked;
    setSnapshot(next);
    return next;
  }, [setSnapshot]);

  // A local change is newer than any reply to a request made before it.
  const patch = useCallback((change: (s: AppSnapshot) => AppSnapshot) => {
    lastApplied.current = ++clock.current;
    if (current.current) setSnapshot(change(current.current));
  }, [setSnapshot]);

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
  }, [refresh, setSnapshot]);

  return { snapshot, refresh, patch };
}
