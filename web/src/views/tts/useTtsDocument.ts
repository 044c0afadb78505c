// The open document as the view edits it: the text with its version and the text effects laid over it,
// whether it is saved, the title and its rename, find and replace, and the project created on first use
// (once typing pauses, or at once when something needs it). It takes the selected project and the two
// project commands from the store, the player's reset from useDocumentAudio and the status line; the
// saves themselves are in useTtsPersistence.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import type { ProjectSummary } from "../../bridge/types";
import type { I18nValue } from "../../i18n/I18nProvider";
import type { AppStateValue } from "../../state/AppStateProvider";
import { createDebouncer } from "./debounce";
import { remapTextEffects, replaceAll, replaceNext, type TtsTextEffect } from "./model";

/** Quiet time after the last change before the document, the settings or a new project are saved. */
export const SAVE_DELAY_MS = 650;

interface TtsDocumentInput {
  /** The selected text-to-speech project, if there is one. */
  project: ProjectSummary | undefined;
  createProject: AppStateValue["createProject"];
  renameProject: AppStateValue["renameProject"];
  resetDocumentPlayback: () => void;
  say: (key: string, values?: Record<string, string | number>) => void;
  report: (failure: unknown) => void;
  t: I18nValue["t"];
}

export function useTtsDocument({ project, createProject, renameProject, resetDocumentPlayback, say, report, t }: TtsDocumentInput) {
  const projectId = project?.id ?? null;
  const [text, setText] = useState("");
  const [originalText, setOriginalText] = useState("");
  const [textEffects, setTextEffects] = useState<TtsTextEffect[]>([]);
  const [documentSaved, setDocumentSaved] = useState(true);
  const [title, setTitle] = useState(() => t("tts.title"));
  const [renaming, setRenaming] = useState(false);
  const [findOpen, setFindOpen] = useState(false);
  const [findText, setFindText] = useState("");
  const [replaceText, setReplaceText] = useState("");

  // bumped on every change of the text, so a save that lands late knows whether it saved the newest text
  const textVersion = useRef(0);
  const pendingCreation = useRef<Promise<ProjectSummary> | null>(null);
  const creationSettled = useRef(true);
  const justCreatedId = useRef<string | null>(null);
  const restoreTitleOnBlur = useRef(false);
  const [creationWait] = useState(createDebouncer);
  const textareaRef = useRef<HTMLTextAreaElement>(null);

  const textBlank = text.trim() === "";

  const latest = useRef({ project, text, title, textEffects });
  latest.current = { project, text, title, textEffects };

  // ---- project creation ----
  const ensureTtsProject = useCallback((): Promise<ProjectSummary> => {
    const existing = latest.current.project;
    if (existing) return Promise.resolve(existing);
    if (pendingCreation.current) return pendingCreation.current;
    const name = latest.current.title.trim() || t("tts.title");
    creationSettled.current = false;
    const creation = createProject("tts_document", name).then(
      (created) => {
        justCreatedId.current = created.id;
        creationSettled.current = true;
        return created;
      },
      (failure: unknown) => {
        creationSettled.current = true;
        if (pendingCreation.current === creation) pendingCreation.current = null;
        throw failure;
      },
    );
    pendingCreation.current = creation;
    return creation;
  }, [createProject, t]);

  useEffect(() => {
    if (projectId || documentSaved || textBlank || pendingCreation.current) {
      creationWait.cancel();
      return;
    }
    creationWait.schedule(() => {
      if (pendingCreation.current || latest.current.project) return;
      ensureTtsProject().catch(report);
    }, SAVE_DELAY_MS);
  }, [projectId, documentSaved, text, textBlank, ensureTtsProject, creationWait, report]);

  /** A creation that waits for typing to pause is dropped (the window is going, its saves go at once). */
  const cancelCreationWait = useCallback(() => creationWait.cancel(), [creationWait]);

  /**
   * Whether `id` is the project this view created, or is still creating; either way the creation is
   * forgotten, so the project is taken as it stands instead of being loaded over the typing.
   */
  const adoptCreatedProject = useCallback((id: string) => {
    if (justCreatedId.current !== id && !(pendingCreation.current && !creationSettled.current)) return false;
    justCreatedId.current = null;
    pendingCreation.current = null;
    return true;
  }, []);

  // ---- opening ----
  // the editor takes the focus as the view opens, in the task of the press that opened it, so no key typed
  // right after the press goes elsewhere
  useLayoutEffect(() => {
    textareaRef.current?.focus();
  }, []);

  const projectTitle = project?.title ?? null;
  useEffect(() => {
    if (projectTitle !== null) setTitle(projectTitle);
  }, [projectId, projectTitle]);

  /** The stored text replaces the document, as a new version. */
  const showStoredText = useCallback((body: string, original: string) => {
    textVersion.current += 1;
    setText(body);
    setOriginalText(original);
  }, []);

  // ---- editing ----
  const applyTextChange = useCallback(
    (next: string, effects?: TtsTextEffect[]) => {
      const previous = latest.current.text;
      const carried = effects ?? remapTextEffects(previous, next, latest.current.textEffects);
      textVersion.current += 1;
      setText(next);
      setTextEffects(carried);
      setDocumentSaved(false);
      resetDocumentPlayback();
    },
    [resetDocumentPlayback],
  );

  const replaceNextMatch = useCallback(() => {
    if (findText === "") return;
    const area = textareaRef.current;
    const state = latest.current;
    const found = replaceNext(state.text, state.textEffects, findText, replaceText, area?.selectionStart ?? 0, area?.selectionEnd ?? 0);
    if (!found) return say("tts.noFindMatch");
    applyTextChange(found.text, found.effects);
    requestAnimationFrame(() => {
      const target = textareaRef.current;
      if (!target) return;
      target.focus();
      target.setSelectionRange(found.selectionStart, found.selectionEnd);
    });
  }, [findText, replaceText, applyTextChange, say]);

  const replaceAllMatches = useCallback(() => {
    if (findText === "") return;
    const state = latest.current;
    const done = replaceAll(state.text, state.textEffects, findText, replaceText);
    if (!done) return say("tts.noFindMatch");
    applyTextChange(done.text, done.effects);
  }, [findText, replaceText, applyTextChange, say]);

  const commitTitle = useCallback(() => {
    const current = latest.current.project;
    if (restoreTitleOnBlur.current) {
      restoreTitleOnBlur.current = false;
      setTitle(current?.title ?? t("tts.title"));
      return;
    }
    const trimmed = latest.current.title.trim() || current?.title || t("tts.title");
    setTitle(trimmed);
    if (!current || trimmed === current.title) return;
    setRenaming(true);
    renameProject(current.id, trimmed)
      .catch((failure: unknown) => {
        setTitle(current.title);
        report(failure);
      })
      .finally(() => setRenaming(false));
  }, [renameProject, report, t]);

  const cancelTitleEdit = useCallback(() => {
    restoreTitleOnBlur.current = true;
  }, []);

  return {
    text, originalText, textEffects, setTextEffects, documentSaved, setDocumentSaved, textVersion, textBlank, title,
    setTitle, renaming, findOpen, setFindOpen, findText, setFindText, replaceText, setReplaceText, textareaRef,
    ensureTtsProject, cancelCreationWait, adoptCreatedProject, showStoredText, applyTextChange, replaceNextMatch,
    replaceAllMatches, commitTitle, cancelTitleEdit,
  };
}
