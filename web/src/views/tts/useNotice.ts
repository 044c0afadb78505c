// The workspace's one status line. It owns the line and the two ways of filling it (a translated message, a
// failure); every other part of the workspace writes to it and takes nothing else from here.

import { useCallback, useState } from "react";
import { errorMessage } from "../../state/errors";

export type Translate = (key: string, values?: Record<string, string | number>) => string;
/** The one status line, kept as a function of the translation so it follows a change of language. */
export type Notice = ((t: Translate) => string) | null;

export function useNotice() {
  const [notice, setNotice] = useState<Notice>(null);

  const report = useCallback(
    (failure: unknown) => setNotice(() => (translate: Translate) => errorMessage(failure, translate)),
    [],
  );
  const say = useCallback((key: string, values?: Record<string, string | number>) => {
    setNotice(() => (translate: Translate) => translate(key, values));
  }, []);

  return { notice, setNotice, report, say };
}
