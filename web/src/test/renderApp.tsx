// The whole page inside its store for view tests, and the waits that let its promises and timers run.
//
//   const app = await renderApp();          // AppStateProvider + AppRoot, started
//   await act(async () => app.store().setView("queue"));
//   await settle();
//
//   let bridge: RecordingBridge;
//   bridgeForEachTest((fresh) => (bridge = fresh));   // a new recording bridge per test, removed after it
//   await openView(bridge, "settings");                 // the sample snapshot without jobs and history

import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { copyOf, sampleSnapshot } from "../bridge/sample";
import type { BootstrapSnapshot } from "../bridge/types";
import { AppRoot } from "../shell/AppRoot";
import { AppStateProvider, useAppState, type AppStateValue, type ViewId } from "../state/AppStateProvider";
import { createRecordingBridge, installBridge, type RecordingBridge } from "./recordingBridge";

/** Lets pending promise callbacks run, inside act. */
export async function settle() {
  await act(async () => {
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
  });
}

/** Advances fake timers, then settles. */
export async function wait(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  await settle();
}

/** Renders the page and waits for its start-up; `store()` reads the store's latest value. */
export async function renderApp(): Promise<{ store: () => AppStateValue }> {
  let latest: AppStateValue | null = null;
  function Probe() {
    latest = useAppState();
    return null;
  }
  render(
    <AppStateProvider>
      <Probe />
      <AppRoot />
    </AppStateProvider>,
  );
  await settle();
  return { store: () => latest! };
}

/** Installs a new recording bridge before each test of the file; after each the page unmounts and it goes. */
export function bridgeForEachTest(take: (bridge: RecordingBridge) => void) {
  beforeEach(() => {
    const bridge = createRecordingBridge();
    installBridge(bridge);
    take(bridge);
  });
  afterEach(() => {
    cleanup();
    installBridge(undefined);
  });
}

/** Renders the page over the bridge with the sample snapshot (no jobs or history unless patched) and opens a view. */
export async function openView(bridge: RecordingBridge, view: ViewId, patch: Partial<BootstrapSnapshot> = {}) {
  bridge.answers.set("bootstrap_app", { value: { ...copyOf(sampleSnapshot), jobs: [], recentHistory: [], ...patch } });
  const app = await renderApp();
  await act(async () => app.store().setView(view));
  await settle();
  return app;
}
