// The text-to-speech view: the title and save indicator, find and replace, the document editor with its
// counts, the inspector, the transport, and the two dialogs. Its state and commands are in useTtsWorkspace.

import type { KeyboardEvent } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { Icon } from "../../shell/Icon";
import { CloudConfirmation, ExportConflictDialog } from "./Dialogs";
import { EffectHighlights, EffectLegend } from "./EffectLayer";
import { FindReplacePanel } from "./FindReplacePanel";
import { Inspector } from "./Inspector";
import { SelectionContextMenu } from "./SelectionMenu";
import { Transport } from "./Transport";
import { useTextEffects } from "./useTextEffects";
import { useTtsWorkspace } from "./useTtsWorkspace";
import "./tts.css";

/** Longest title the core accepts. */
const TITLE_MAX = 200;

export function TtsWorkspace() {
  const { t, formatNumber, formatDuration } = useI18n();
  const model = useTtsWorkspace();
  const editor = useTextEffects(model);
  const { text, title, project, textBlank, documentSaved, settingsSaved, renaming, findOpen, words, estimate } = model;
  const saved = documentSaved && settingsSaved && !renaming;

  const titleKeys = (event: KeyboardEvent<HTMLInputElement>) => {
    // leaving the title goes on to the document, never to the page itself
    if (event.key === "Enter") {
      event.preventDefault();
      model.textareaRef.current?.focus();
    } else if (event.key === "Escape") {
      model.cancelTitleEdit();
      model.textareaRef.current?.focus();
    }
  };

  const documentKeys = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      model.requestSynthesis({ autoPlay: true });
      return;
    }
    editor.onDocumentMenuKey(event);
  };

  return (
    <section className="editor-page tts-page page-enter">
      <h1 className="sr-only">{t("tts.title")}</h1>
      <header className="editor-heading">
        <div className="editor-heading__title">
          <input
            className="editor-title-input"
            aria-label={t("tts.projectTitle")}
            maxLength={TITLE_MAX}
            value={title}
            onChange={(event) => model.setTitle(event.target.value)}
            onBlur={model.commitTitle}
            onKeyDown={titleKeys}
          />
          {project || !textBlank ? (
            saved ? (
              <span className="saved-state">
                <Icon name="save" size={16} />
                {t("common.saved")}
              </span>
            ) : (
              <span className="saved-state is-saving">{t("common.loading")}</span>
            )
          ) : null}
        </div>
        <div className="editor-heading__actions">
          <button type="button" className="secondary-button" onClick={() => model.setView("pronunciation")}>
            <Icon name="book" size={18} />
            {t("tts.pronunciation")}
          </button>
          <button
            type="button"
            className="secondary-button"
            aria-expanded={findOpen}
            data-opens-editor={findOpen ? undefined : ".find-replace-panel__find"}
            onClick={() => model.setFindOpen(!findOpen)}
          >
            <Icon name="search" size={18} />
            {t("tts.findReplace")}
          </button>
        </div>
      </header>
      {findOpen ? <FindReplacePanel model={model} /> : null}
      <div className="tts-workspace">
        <div className="document-editor">
          <div className="document-editor__canvas">
            <textarea
              ref={model.textareaRef}
              aria-label={t("tts.document")}
              placeholder={t("tts.documentPlaceholder")}
              spellCheck
              value={text}
              onChange={(event) => model.applyTextChange(event.target.value)}
              onKeyDown={documentKeys}
              onContextMenu={editor.onDocumentContextMenu}
            />
            <EffectHighlights text={text} effects={model.textEffects} textareaRef={model.textareaRef} />
          </div>
          <EffectLegend
            text={text}
            effects={model.textEffects}
            voices={model.voices}
            editor={editor}
            textareaRef={model.textareaRef}
            refused={model.refused}
          />
          <footer className="document-editor__footer">
            <span>
              {t("tts.words")} <strong>{formatNumber(words)}</strong>
            </span>
            <span>
              {t("tts.characters")} <strong>{formatNumber(text.length)}</strong>
            </span>
            <span>
              {t("tts.estimatedDuration")} <strong>{formatDuration(estimate)}</strong>
            </span>
          </footer>
        </div>
        <Inspector model={model} editor={editor} />
      </div>
      <audio ref={model.previewAudioRef} hidden src={model.previewAudioUrl ?? undefined} {...model.previewAudioEvents} />
      {/* shown for an empty document too, so a newcomer sees where playing and exporting will be */}
      <Transport model={model} />
      <SelectionContextMenu model={model} editor={editor} />
      <CloudConfirmation model={model} />
      <ExportConflictDialog model={model} />
    </section>
  );
}
