// A bridge object for tests: records every command call and event subscription, answers from a script,
// and can deliver events to the registered handlers.

import type { BridgeEvent, TalivenBridge } from "../bridge/runtime";

export interface RecordedCall {
  command: string;
  args: Record<string, unknown>;
}

export interface RecordingBridge extends TalivenBridge {
  calls: RecordedCall[];
  subscriptions: { event: string; target: unknown; handler: number }[];
  unsubscriptions: { event: string; eventId: number }[];
  /** Answer (or failure, when `fail` is set) per command; unknown commands answer null. */
  answers: Map<string, { value: unknown; fail?: boolean }>;
  emit(event: string, payload: unknown): void;
  /** Order of local unregistering and remote unsubscribing, for the unsubscribe sequence. */
  log: string[];
}

export function createRecordingBridge(): RecordingBridge {
  const callbacks = new Map<number, (event: BridgeEvent) => void>();
  const handlersByEvent = new Map<string, number[]>();
  let nextId = 1;
  const bridge: RecordingBridge = {
    calls: [],
    subscriptions: [],
    unsubscriptions: [],
    answers: new Map(),
    log: [],
    async invoke(command, args) {
      bridge.calls.push({ command, args });
      const answer = bridge.answers.get(command);
      if (answer?.fail) throw answer.value;
      return answer ? structuredClone(answer.value) : null;
    },
    registerCallback(callback) {
      const id = nextId++;
      callbacks.set(id, callback);
      return id;
    },
    unregisterCallback(id) {
      bridge.log.push(`unregister ${id}`);
      callbacks.delete(id);
    },
    async subscribe(args) {
      bridge.subscriptions.push(args);
      handlersByEvent.set(args.event, [...(handlersByEvent.get(args.event) ?? []), args.handler]);
      return 100 + bridge.subscriptions.length;
    },
    async unsubscribe(args) {
      bridge.log.push(`unsubscribe ${args.eventId}`);
      bridge.unsubscriptions.push(args);
    },
    assetUrl(path) {
      return `test-asset:${path}`;
    },
    emit(event, payload) {
      for (const id of handlersByEvent.get(event) ?? []) callbacks.get(id)?.({ event, payload });
    },
  };
  return bridge;
}

/** Puts a bridge into the page's global scope (a bare window object outside jsdom). */
export function installBridge(bridge: TalivenBridge | undefined): void {
  const scope = globalThis as unknown as { window?: { __TALIVEN__?: TalivenBridge } };
  if (!scope.window) scope.window = {};
  if (bridge) scope.window.__TALIVEN__ = bridge;
  else delete scope.window.__TALIVEN__;
}
