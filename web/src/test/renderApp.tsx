// The whole page inside its store for view tests, and the waits that let its promises and timers run.
//
//   const app = await renderApp();          // AppStateProvider + AppRoot, started
//   await act(async () => app.store().setView("queue"));
//   await settle();

import { act, render } from "@testing-library/react";
import { vi } from "vitest";
import { AppRoot } from "../shell/AppRoot";
import { AppStateProvider, useAppState, type AppStateValue } from "../state/AppStateProvider";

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
