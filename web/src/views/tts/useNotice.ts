// The workspace's one status line. It owns the line and the two ways of filling it (a translated message, a
// failure); every other part of the workspace writes to it and takes nothing else from here. A refusal that
// names a field also keeps that field, for the controls behind it to show as refused until the line changes.

import { useCallback, useState, type SetStateAction } from "react";
import { errorMessage } from "../../state/errors";
import { refusedField } from "./refusal";

export type Translate = (key: string, values?: Record<string, string | number>) => string;
/** The one status line, kept as a function of the translation so it follows a change of language. */
export type Notice = ((t: Translate) => string) | null;

export function useNotice() {
  const [line, setLine] = useState<{ notice: Notice; field: string | null }>({ notice: null, field: null });

  // as a state setter: a function given is an updater of the line (a notice is itself a function)
  const setNotice = useCallback(
    (action: SetStateAction<Notice>) =>
      setLine((previous) => ({
        notice: typeof action === "function" ? (action as (previous: Notice) => Notice)(previous.notice) : action,
        field: null,
      })),
    [],
  );
  const report = useCallback(
    (failure: unknown) =>
      setLine({ notice: (translate: Translate) => errorMessage(failure, translate), field: refusedField(failure) }),
    [],
  );
  const say = useCallback((key: string, values?: Record<string, string | number>) => {
    setLine({ notice: (translate: Translate) => translate(key, values), field: null });
  }, []);

  return { notice: line.notice, refused: line.field, setNotice, report, say };
}
