// Opening a project and saving it: the load when the selection changes (work still waiting for the project
// being left goes out first), the debounced document save, the chained settings saves with what the core
// already holds, and the flush when the window goes. It takes the document and its creation from
// useTtsDocument, the controls and the stored-settings rules from useTtsVoices, the export format from
// useTtsExport, the player's reset and stored audio from useDocumentAudio, and the status line.

import { useCallback, useEffect, useMemo, useRef, useState, type Dispatch, type RefObject, type SetStateAction } from "react";
import * as commands from "../../bridge/commands";
import type { ProjectSummary } from "../../bridge/types";
import { createDebouncer } from "./debounce";
import {
  normaliseExportFormat,
  workspaceSettings,
  type AudioArtifact,
  type ExportFormat,
  type TtsTextEffect,
  type TtsWorkspaceSettings,
  type VoiceControls,
} from "./model";
import { SAVE_DELAY_MS } from "./useTtsDocument";

interface ProjectSnapshotAnswer {
  project?: ProjectSummary;
  document?: { originalText?: string | null; normalizedText?: string | null } | null;
  ttsSettings?: (Partial<TtsWorkspaceSettings> & Record<string, unknown>) | null;
}

interface TtsPersistenceInput {
  project: ProjectSummary | undefined;
  // from the document
  text: string;
  originalText: string;
  textBlank: boolean;
  documentSaved: boolean;
  setDocumentSaved: Dispatch<SetStateAction<boolean>>;
  textVersion: RefObject<number>;
  setTextEffects: (effects: TtsTextEffect[]) => void;
  showStoredText: (body: string, original: string) => void;
  ensureTtsProject: () => Promise<ProjectSummary>;
  adoptCreatedProject: (id: string) => boolean;
  cancelCreationWait: () => void;
  // from the voices and the export
  engineId: string;
  voiceId: string;
  controls: VoiceControls;
  localeFilter: string;
  sayAs: string;
  exportFormat: ExportFormat;
  applyStoredSettings: (stored: Partial<TtsWorkspaceSettings>) => void;
  setExportFormat: (format: ExportFormat) => void;
  // from the player
  resetDocumentPlayback: () => void;
  playbackGeneration: RefObject<number>;
  showStoredAudio: (audio: AudioArtifact, generation: number) => void;
  report: (failure: unknown) => void;
}

export function useTtsPersistence(input: TtsPersistenceInput) {
  const {
    project, text, originalText, textBlank, documentSaved, setDocumentSaved, textVersion, setTextEffects, showStoredText,
    ensureTtsProject, adoptCreatedProject, cancelCreationWait, engineId, voiceId, controls, localeFilter, sayAs,
    exportFormat, applyStoredSettings, setExportFormat, resetDocumentPlayback, playbackGeneration, showStoredAudio, report,
  } = input;
  const projectId = project?.id ?? null;
  const [settingsSaved, setSettingsSaved] = useState(true);
  const [loadedProjectId, setLoadedProjectIdState] = useState<string | null>(null);
  // bumped after a settings save lands, so the next comparison sees what is now stored
  const [settingsRevision, setSettingsRevision] = useState(0);

  const lastSavedSettings = useRef<string | null>(null);
  const queuedSettings = useRef<string | null>(null);
  const settingsChain = useRef<Promise<void>>(Promise.resolve());
  const loadedProjectIdRef = useRef<string | null>(null);
  // the text version last sent by a flush; beforeunload and pagehide both flush when the page goes
  const flushedVersion = useRef(-1);
  const loadToken = useRef(0);
  const shownProjectId = useRef<string | null | undefined>(undefined);
  const [documentSaves] = useState(createDebouncer);
  const [settingsSaves] = useState(createDebouncer);

  const setLoadedProjectId = useCallback((id: string | null) => {
    loadedProjectIdRef.current = id;
    setLoadedProjectIdState(id);
  }, []);

  const settings = useMemo(
    () => workspaceSettings(controls, { localeFilter, exportFormat, sayAs }),
    [controls, localeFilter, exportFormat, sayAs],
  );
  const settingsJson = JSON.stringify(settings);

  const latest = useRef({ project, text, originalText, documentSaved, engineId, controls, settings });
  latest.current = { project, text, originalText, documentSaved, engineId, controls, settings };

  // ---- opening ----
  useEffect(() => {
    const previous = shownProjectId.current;
    shownProjectId.current = projectId;
    if (previous === projectId) return;
    // work still waiting belongs to the project that is being left
    documentSaves.flush();
    settingsSaves.flush();
    if (!projectId) {
      setLoadedProjectId(null);
      return;
    }
    if (adoptCreatedProject(projectId)) {
      lastSavedSettings.current = null;
      queuedSettings.current = null;
      setLoadedProjectId(projectId);
      return;
    }
    setLoadedProjectId(null);
    resetDocumentPlayback();
    const token = ++loadToken.current;
    const generation = playbackGeneration.current;
    commands.loadProject(projectId).then((found) => {
      if (token !== loadToken.current || !found) return;
      const answer = found as ProjectSnapshotAnswer;
      const document = answer.document ?? null;
      showStoredText(document?.normalizedText || document?.originalText || "", document?.originalText ?? "");
      const stored = answer.ttsSettings;
      if (stored) {
        applyStoredSettings(stored);
        setExportFormat(normaliseExportFormat(stored.exportFormat));
        setTextEffects(Array.isArray(stored.textEffects) ? stored.textEffects : []);
        lastSavedSettings.current = JSON.stringify(stored);
      } else {
        setTextEffects([]);
        lastSavedSettings.current = null;
      }
      queuedSettings.current = null;
      setDocumentSaved(true);
      setSettingsSaved(true);
      setLoadedProjectId(projectId);
    }, (failure: unknown) => {
      if (token === loadToken.current) report(failure);
    });
    commands.getProjectAudio(projectId).then((found) => {
      const audio = found as AudioArtifact | null;
      if (!audio || token !== loadToken.current) return;
      showStoredAudio(audio, generation);
    }, (failure: unknown) => {
      if (token === loadToken.current) report(failure);
    });
  }, [
    projectId, documentSaves, settingsSaves, setLoadedProjectId, adoptCreatedProject, resetDocumentPlayback, playbackGeneration,
    showStoredText, applyStoredSettings, setExportFormat, setTextEffects, setDocumentSaved, showStoredAudio, report,
  ]);

  // ---- saving ----
  const saveDocumentNow = useCallback(
    (id: string, original: string, body: string, version: number) =>
      commands.saveDocument(id, original, body).then(() => {
        // a newer edit is still unsaved; its own save will mark the document saved
        if (textVersion.current === version && loadedProjectIdRef.current === id) setDocumentSaved(true);
      }),
    [textVersion, setDocumentSaved],
  );

  useEffect(() => {
    if (!projectId || documentSaved || loadedProjectId !== projectId) {
      documentSaves.cancel();
      return;
    }
    const version = textVersion.current;
    const body = text;
    const original = originalText;
    documentSaves.schedule(() => {
      saveDocumentNow(projectId, original, body, version).catch(report);
    }, SAVE_DELAY_MS);
  }, [projectId, documentSaved, loadedProjectId, text, originalText, textVersion, documentSaves, saveDocumentNow, report]);

  /**
   * A document save sent outside the debounce (the first synthesis of a new project sends its own): the
   * waiting save is dropped, and the returned call marks the document saved unless it changed meanwhile.
   */
  const takeDocumentSave = useCallback(() => {
    const version = textVersion.current;
    documentSaves.cancel();
    return () => {
      if (textVersion.current === version) setDocumentSaved(true);
    };
  }, [textVersion, documentSaves, setDocumentSaved]);

  const appendSettingsSave = useCallback(
    (id: string, json: string, values: TtsWorkspaceSettings) => {
      queuedSettings.current = json;
      const body = latest.current.text;
      settingsChain.current = settingsChain.current
        .then(() => commands.saveTtsProjectSettings(id, body, values as unknown as Record<string, unknown>))
        .then(
          () => {
            if (loadedProjectIdRef.current !== id) return;
            lastSavedSettings.current = json;
            if (queuedSettings.current === json) queuedSettings.current = null;
            setSettingsRevision((revision) => revision + 1);
          },
          (failure: unknown) => {
            if (queuedSettings.current === json) queuedSettings.current = null;
            report(failure);
          },
        );
    },
    [report],
  );

  useEffect(() => {
    const eligible = !!projectId && loadedProjectId === projectId && !textBlank && engineId !== "" && voiceId !== "";
    if (!eligible) {
      settingsSaves.cancel();
      setSettingsSaved(queuedSettings.current === null);
      return;
    }
    // what the core will hold once the saves already on their way have landed
    const baseline = queuedSettings.current ?? lastSavedSettings.current;
    if (settingsJson === baseline) {
      settingsSaves.cancel();
      setSettingsSaved(queuedSettings.current === null);
      return;
    }
    setSettingsSaved(false);
    const values = settings;
    const json = settingsJson;
    settingsSaves.schedule(() => appendSettingsSave(projectId, json, values), SAVE_DELAY_MS);
  }, [projectId, loadedProjectId, textBlank, engineId, voiceId, settingsJson, settings, settingsRevision, settingsSaves, appendSettingsSave]);

  // Pending saves are sent at once when the view closes or the window goes, so no typing is lost.
  const flushPendingSaves = useCallback(() => {
    cancelCreationWait();
    const state = latest.current;
    if (state.project) {
      const unsent = !state.documentSaved && flushedVersion.current !== textVersion.current;
      if (loadedProjectIdRef.current === state.project.id && unsent) {
        flushedVersion.current = textVersion.current;
        documentSaves.cancel();
        commands.saveDocument(state.project.id, state.originalText, state.text).catch(() => undefined);
      }
      settingsSaves.flush();
      return;
    }
    if (state.documentSaved || state.text.trim() === "") return;
    ensureTtsProject()
      .then(async (created) => {
        await commands.saveDocument(created.id, state.originalText, state.text);
        if (state.engineId && state.controls.voiceId) {
          await commands.saveTtsProjectSettings(created.id, state.text, state.settings as unknown as Record<string, unknown>);
        }
      })
      .catch(() => undefined);
  }, [cancelCreationWait, textVersion, documentSaves, settingsSaves, ensureTtsProject]);

  useEffect(() => {
    window.addEventListener("beforeunload", flushPendingSaves);
    window.addEventListener("pagehide", flushPendingSaves);
    return () => {
      window.removeEventListener("beforeunload", flushPendingSaves);
      window.removeEventListener("pagehide", flushPendingSaves);
    };
  }, [flushPendingSaves]);

  return { settingsSaved, flushPendingSaves, takeDocumentSave };
}
