// Find and replace over the document text: the next match (from the selection, wrapping once) or every match.

import { useLayoutEffect, useRef } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import type { TtsWorkspaceModel } from "./useTtsWorkspace";

export function FindReplacePanel({ model }: { model: TtsWorkspaceModel }) {
  const { t } = useI18n();
  const find = useRef<HTMLInputElement>(null);
  // opened, it takes the focus in the task of the press that opened it
  useLayoutEffect(() => {
    find.current?.focus();
  }, []);
  return (
    <div className="find-replace-panel">
      <label>
        <span>{t("tts.find")}</span>
        <input
          ref={find}
          type="text"
          className="find-replace-panel__find"
          value={model.findText}
          onChange={(event) => model.setFindText(event.target.value)}
        />
      </label>
      <label>
        <span>{t("tts.replaceWith")}</span>
        <input type="text" value={model.replaceText} onChange={(event) => model.setReplaceText(event.target.value)} />
      </label>
      <button type="button" className="secondary-button" onClick={model.replaceNextMatch}>
        {t("tts.replaceNext")}
      </button>
      <button type="button" className="secondary-button" onClick={model.replaceAllMatches}>
        {t("tts.replaceAll")}
      </button>
    </div>
  );
}
