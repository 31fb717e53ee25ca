// A stand-in for the shell's bridge: records every invoke, lets a test answer
// each one when it chooses, and delivers events to the page's listeners.

import type { VocalithBridge } from "../src/shared/bridge";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
  settled: boolean;
}

export class MockBridge implements VocalithBridge {
  calls: Call[] = [];
  listeners = new Map<string, Set<(payload: unknown) => void>>();
  /** When set, answers every invoke at once instead of leaving it pending. */
  autoReply?: (cmd: string, args: Record<string, unknown>) => unknown;

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const call: Call = {
        cmd, args, settled: false,
        resolve: (v) => { call.settled = true; resolve(v); },
        reject: (e) => { call.settled = true; reject(e); },
      };
      this.calls.push(call);
      if (this.autoReply) call.resolve(this.autoReply(cmd, args));
    });
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event)!.add(handler);
    return Promise.resolve(() => this.listeners.get(event)?.delete(handler));
  }

  emit(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  /** The oldest unanswered call of `cmd`. */
  pending(cmd: string): Call {
    const call = this.calls.find((c) => c.cmd === cmd && !c.settled);
    if (!call) throw new Error(`no pending ${cmd}`);
    return call;
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  last(cmd: string): Call | undefined {
    return [...this.calls].reverse().find((c) => c.cmd === cmd);
  }
}

export function installBridge(): MockBridge {
  const bridge = new MockBridge();
  window.__VOCALITH_IPC__ = bridge;
  return bridge;
}
