// One pending piece of work that runs a while after the last change: each schedule replaces the waiting work
// and restarts the wait, and flush runs the waiting work at once (when the view closes or the window goes).

export interface Debouncer {
  /** Waits `delayMs` after this call, then runs `work`; replaces any work still waiting. */
  schedule(work: () => void, delayMs: number): void;
  /** Drops the waiting work. */
  cancel(): void;
  /** Runs the waiting work now, if there is any. */
  flush(): void;
  pending(): boolean;
}

export function createDebouncer(): Debouncer {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let waiting: (() => void) | null = null;
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    waiting = null;
  };
  const run = () => {
    const work = waiting;
    cancel();
    work?.();
  };
  return {
    schedule(work, delayMs) {
      cancel();
      waiting = work;
      timer = setTimeout(run, delayMs);
    },
    cancel,
    flush: run,
    pending: () => waiting !== null,
  };
}
