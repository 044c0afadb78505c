// One failure line per view: each action clears it before it runs and sets it when it fails, so a refused
// click never looks like a click that did nothing.

import { useCallback, useState } from "react";

/** Runs view actions; `failure` holds what the last one threw, or null. */
export function useActionFailure() {
  const [failure, setFailure] = useState<unknown>(null);
  const run = useCallback(async (action: () => Promise<unknown>): Promise<boolean> => {
    setFailure(null);
    try {
      await action();
      return true;
    } catch (caught) {
      // a failure without a value still has to show
      setFailure(caught ?? new Error(String(caught)));
      return false;
    }
  }, []);
  return { failure, run };
}
