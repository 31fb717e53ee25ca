// The one door to the desktop program: the shell defines `window.__VOCALITH_IPC__`
// before the page's scripts run. When it is missing the page is open in an
// ordinary browser and `api` answers from preview data instead.

export type Unlisten = () => void;

export interface VocalithBridge {
  /** Resolves with the command's JSON result; rejects with the plain error text. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Resolves with a function that ends the subscription. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __VOCALITH_IPC__?: VocalithBridge;
  }
}

/** The bridge if the page runs inside the shell, else undefined (preview mode). Looked up per call. */
export function findBridge(): VocalithBridge | undefined {
  if (typeof window === "undefined") return undefined;
  const bridge = window.__VOCALITH_IPC__;
  return bridge && typeof bridge.invoke === "function" ? bridge : undefined;
}
