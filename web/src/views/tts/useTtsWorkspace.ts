// The state of the text-to-speech workspace and everything it asks of the core: loading a project, creating
// one on first use, the debounced document and settings saves (flushed when the view closes or the window
// goes), engines and voices, synthesis with automatic playback, the voice preview, the cloud confirmation
// and the export. The screens that show this state live beside it.

import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import * as commands from "../../bridge/commands";
import { isDesktopRuntime, toAssetUrl } from "../../bridge/runtime";
import type { ExportAnswer, ProjectSummary, ProviderProfile, TtsEngineSummary } from "../../bridge/types";
import { useI18n } from "../../i18n/I18nProvider";
import { useAppState } from "../../state/AppStateProvider";
import { errorMessage } from "../../state/errors";
import { createDebouncer } from "./debounce";
import {
  defaultVoice,
  documentLocale,
  estimatedDurationSeconds,
  normaliseExportFormat,
  pickEngine,
  previewRequest,
  remapTextEffects,
  replaceAll,
  replaceNext,
  requestKey,
  studioSwitches,
  synthesisRequest,
  usableEngines,
  visibleVoices,
  voiceLanguages,
  wordCount,
  workspaceSettings,
  type AudioArtifact,
  type CloudAction,
  type EmphasisLevel,
  type ExportFormat,
  type PreparingKind,
  type TtsCapabilities,
  type TtsTextEffect,
  type TtsWorkspaceSettings,
  type VoiceControls,
  type VoiceSummary,
} from "./model";

/** Quiet time after the last change before the document, the settings or a new project are saved. */
export const SAVE_DELAY_MS = 650;
/** How long loaded job audio may take to start playing before the view gives up waiting. */
export const START_WATCHDOG_MS = 15_000;

type Translate = (key: string, values?: Record<string, string | number>) => string;
/** The one status line, kept as a function of the translation so it follows a change of language. */
export type Notice = ((t: Translate) => string) | null;

interface ProjectSnapshotAnswer {
  project?: ProjectSummary;
  document?: { originalText?: string | null; normalizedText?: string | null } | null;
  ttsSettings?: (Partial<TtsWorkspaceSettings> & Record<string, unknown>) | null;
}

interface SynthesisOptions {
  autoPlay?: boolean;
}

export function useTtsWorkspace() {
  const app = useAppState();
  const { snapshot, selectedProjectId, createProject, renameProject, setView } = app;
  const { t } = useI18n();

  // ---- view state ----
  const [text, setText] = useState("");
  const [originalText, setOriginalText] = useState("");
  const [title, setTitle] = useState(() => t("tts.title"));
  const [renaming, setRenaming] = useState(false);
  const [engines, setEngines] = useState<TtsEngineSummary[]>([]);
  const [engineId, setEngineId] = useState("");
  const [voices, setVoices] = useState<VoiceSummary[]>([]);
  const [voicesEngineId, setVoicesEngineId] = useState("");
  const [voiceId, setVoiceId] = useState("");
  const [capabilities, setCapabilities] = useState<TtsCapabilities | null>(null);
  const [voiceSearch, setVoiceSearch] = useState("");
  const [localeFilter, setLocaleFilter] = useState("all");
  const [documentSaved, setDocumentSaved] = useState(true);
  const [settingsSaved, setSettingsSaved] = useState(true);
  const [loadedProjectId, setLoadedProjectIdState] = useState<string | null>(null);
  const [rate, setRate] = useState(1);
  const [pitch, setPitch] = useState(0);
  const [volume, setVolume] = useState(100);
  const [wordPauseMs, setWordPauseMs] = useState(0);
  const [exportFormat, setExportFormat] = useState<ExportFormat>("wav");
  const [style, setStyle] = useState("");
  const [styleDegree, setStyleDegree] = useState(1);
  const [emphasis, setEmphasis] = useState<EmphasisLevel>("none");
  const [voiceEffect, setVoiceEffect] = useState("");
  const [sayAs, setSayAs] = useState("digits");
  const [textEffects, setTextEffects] = useState<TtsTextEffect[]>([]);
  const [notice, setNotice] = useState<Notice>(null);
  const [busy, setBusy] = useState(false);
  const [artifact, setArtifact] = useState<AudioArtifact | null>(null);
  const [documentAudioUrl, setDocumentAudioUrl] = useState<string | null>(null);
  const [previewAudioUrl, setPreviewAudioUrl] = useState<string | null>(null);
  const [previewId, setPreviewId] = useState<string | null>(null);
  const [preparing, setPreparing] = useState<PreparingKind | null>(null);
  const [awaitedJobId, setAwaitedJobId] = useState<string | null>(null);
  const [playing, setPlaying] = useState(false);
  const [duration, setDuration] = useState(0);
  const [position, setPosition] = useState(0);
  const [conflictToken, setConflictToken] = useState<string | null>(null);
  const [findOpen, setFindOpen] = useState(false);
  const [findText, setFindText] = useState("");
  const [replaceText, setReplaceText] = useState("");
  const [pendingCloudAction, setPendingCloudAction] = useState<CloudAction | null>(null);
  // bumped after a settings save lands, so the next comparison sees what is now stored
  const [settingsRevision, setSettingsRevision] = useState(0);

  // ---- values kept without showing them ----
  const playbackGeneration = useRef(0);
  const documentAudioKey = useRef<string | null>(null);
  const awaited = useRef<{ id: string; key: string } | null>(null);
  const fetchingJobId = useRef<string | null>(null);
  const startWatchdog = useRef<ReturnType<typeof setTimeout> | null>(null);
  const pendingCreation = useRef<Promise<ProjectSummary> | null>(null);
  const creationSettled = useRef(true);
  const justCreatedId = useRef<string | null>(null);
  const lastSavedSettings = useRef<string | null>(null);
  const queuedSettings = useRef<string | null>(null);
  const settingsChain = useRef<Promise<void>>(Promise.resolve());
  const keptSynthesisOptions = useRef<SynthesisOptions | null>(null);
  const keptSelection = useRef<{ text: string; effects: TtsTextEffect[] } | null>(null);
  const loadedProjectIdRef = useRef<string | null>(null);
  const textVersion = useRef(0);
  // the text version last sent by a flush; beforeunload and pagehide both flush when the page goes
  const flushedVersion = useRef(-1);
  const loadToken = useRef(0);
  const shownProjectId = useRef<string | null | undefined>(undefined);
  const restoreTitleOnBlur = useRef(false);
  const [documentSaves] = useState(createDebouncer);
  const [settingsSaves] = useState(createDebouncer);
  const [creationWait] = useState(createDebouncer);

  const textareaRef = useRef<HTMLTextAreaElement>(null);
  const documentAudioRef = useRef<HTMLAudioElement>(null);
  const previewAudioRef = useRef<HTMLAudioElement>(null);

  const setLoadedProjectId = useCallback((id: string | null) => {
    loadedProjectIdRef.current = id;
    setLoadedProjectIdState(id);
  }, []);

  // ---- derived values ----
  const project = snapshot.projects.find((entry) => entry.id === selectedProjectId && entry.projectType === "tts_document");
  const projectId = project?.id ?? null;
  const usable = useMemo(() => usableEngines(engines), [engines]);
  const selectedEngine = usable.find((engine) => engine.id === engineId);
  const isCloud = selectedEngine?.location === "cloud";
  const providerProfile: ProviderProfile | undefined = isCloud
    ? snapshot.providers.find((profile) => profile.provider === selectedEngine?.provider)
    : undefined;
  const engineVoices = useMemo(() => (voicesEngineId === engineId ? voices : []), [voices, voicesEngineId, engineId]);
  const voicesReady = engineId !== "" && voicesEngineId === engineId;
  const selectedVoice = engineVoices.find((voice) => voice.id === voiceId);
  const languages = useMemo(() => voiceLanguages(engineVoices), [engineVoices]);
  const shownVoices = useMemo(() => visibleVoices(engineVoices, localeFilter, voiceSearch), [engineVoices, localeFilter, voiceSearch]);
  const switches = studioSwitches(capabilities, selectedVoice);
  const controls: VoiceControls = useMemo(
    () => ({ engineId, voiceId, rate, pitch, volume, wordPauseMs, style, styleDegree, emphasis, voiceEffect, textEffects }),
    [engineId, voiceId, rate, pitch, volume, wordPauseMs, style, styleDegree, emphasis, voiceEffect, textEffects],
  );
  const projectLocale = project?.locale ?? null;
  const readingLocale = documentLocale(text, projectLocale);
  const currentKey = requestKey(text, projectLocale, controls);
  const settings = useMemo(
    () => workspaceSettings(controls, { localeFilter, exportFormat, sayAs }),
    [controls, localeFilter, exportFormat, sayAs],
  );
  const settingsJson = JSON.stringify(settings);
  const words = wordCount(text);
  const estimate = estimatedDurationSeconds(words, rate, wordPauseMs);
  const textBlank = text.trim() === "";

  const latest = useRef({
    project, projectId, text, originalText, title, engines, engineId, selectedVoice, capabilities, controls, settings,
    documentSaved, preparing, currentKey, isCloud, previewId, documentAudioUrl, textEffects, readingLocale,
  });
  latest.current = {
    project, projectId, text, originalText, title, engines, engineId, selectedVoice, capabilities, controls, settings,
    documentSaved, preparing, currentKey, isCloud, previewId, documentAudioUrl, textEffects, readingLocale,
  };
  // whether the voice was chosen by the user or stored with the project; until then it follows the document's locale
  const voiceChosen = useRef(false);

  const report = useCallback(
    (failure: unknown) => setNotice(() => (translate: Translate) => errorMessage(failure, translate)),
    [],
  );
  const say = useCallback((key: string, values?: Record<string, string | number>) => {
    setNotice(() => (translate: Translate) => translate(key, values));
  }, []);

  // ---- playback reset ----
  const stopWatchdog = useCallback(() => {
    if (startWatchdog.current !== null) clearTimeout(startWatchdog.current);
    startWatchdog.current = null;
  }, []);

  const clearPreparing = useCallback((kind: PreparingKind | PreparingKind[]) => {
    const kinds = Array.isArray(kind) ? kind : [kind];
    setPreparing((current) => (current !== null && kinds.includes(current) ? null : current));
  }, []);

  const resetDocumentPlayback = useCallback(() => {
    stopWatchdog();
    playbackGeneration.current += 1;
    awaited.current = null;
    fetchingJobId.current = null;
    documentAudioKey.current = null;
    const audio = documentAudioRef.current;
    if (audio && audio.getAttribute("src")) {
      audio.pause();
      audio.currentTime = 0;
      audio.removeAttribute("src");
      audio.load();
    }
    setPlaying(false);
    setPosition(0);
    setDuration(0);
    setArtifact(null);
    setDocumentAudioUrl(null);
    setAwaitedJobId(null);
    clearPreparing("document");
  }, [stopWatchdog, clearPreparing]);

  // audio made for other settings or another text is never reused
  useEffect(() => {
    const stale = (key: string | null) => key !== null && key !== currentKey;
    if (stale(documentAudioKey.current) || stale(awaited.current?.key ?? null)) resetDocumentPlayback();
  }, [currentKey, resetDocumentPlayback]);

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

  // ---- opening and loading ----
  const loadVoices = useCallback(
    (id: string) => {
      Promise.all([commands.listVoices(id), commands.getTtsCapabilities(id)]).then(([listed, caps]) => {
        if (latest.current.engineId !== id) return;
        const list = (listed ?? []) as VoiceSummary[];
        const found = caps as TtsCapabilities;
        setVoices(list);
        setVoicesEngineId(id);
        setCapabilities(found);
        setVoiceId((current) =>
          list.some((voice) => voice.id === current) ? current : defaultVoice(list, latest.current.readingLocale)?.id ?? "",
        );
        if (!found?.supportsPitch) setPitch(0);
        if (!found?.supportsVolume) setVolume(100);
      }, report);
    },
    [report],
  );

  useEffect(() => {
    const frame = requestAnimationFrame(() => textareaRef.current?.focus());
    commands.listTtsEngines().then((list) => {
      setEngines(list);
      setEngineId((current) => pickEngine(list, current));
    }, report);
    return () => cancelAnimationFrame(frame);
  }, [report]);

  useEffect(() => {
    if (engineId) loadVoices(engineId);
  }, [engineId, loadVoices]);

  // Some voices of an engine take fewer controls than the engine (no pitch on a neural voice, say):
  // ask again for the chosen voice so the page never offers a control the request would refuse.
  useEffect(() => {
    if (!engineId || !voiceId || voicesEngineId !== engineId) return;
    let current = true;
    commands.getTtsCapabilities(engineId, voiceId).then((caps) => {
      if (!current || latest.current.engineId !== engineId) return;
      const found = caps as TtsCapabilities;
      setCapabilities(found);
      if (!found?.supportsPitch) setPitch(0);
      if (!found?.supportsVolume) setVolume(100);
    }, report);
    return () => {
      current = false;
    };
  }, [engineId, voiceId, voicesEngineId, report]);

  const projectTitle = project?.title ?? null;
  useEffect(() => {
    if (projectTitle !== null) setTitle(projectTitle);
  }, [projectId, projectTitle]);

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
    if (justCreatedId.current === projectId || (pendingCreation.current && !creationSettled.current)) {
      justCreatedId.current = null;
      pendingCreation.current = null;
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
      textVersion.current += 1;
      setText(document?.normalizedText || document?.originalText || "");
      setOriginalText(document?.originalText ?? "");
      const stored = answer.ttsSettings;
      if (stored) {
        const known = latest.current.engines;
        const storedEngine = stored.engineId ?? "";
        setEngineId(known.length > 0 ? pickEngine(known, storedEngine) : storedEngine);
        setVoiceId(stored.voiceId ?? "");
        voiceChosen.current = !!stored.voiceId;
        setLocaleFilter(stored.localeFilter ?? "all");
        if (typeof stored.rate === "number") setRate(stored.rate);
        if (typeof stored.pitch === "number") setPitch(stored.pitch);
        if (typeof stored.volume === "number") setVolume(stored.volume);
        if (typeof stored.wordPauseMs === "number") setWordPauseMs(stored.wordPauseMs);
        setExportFormat(normaliseExportFormat(stored.exportFormat));
        setStyle(stored.style ?? "");
        if (typeof stored.styleDegree === "number") setStyleDegree(stored.styleDegree);
        if (stored.emphasis) setEmphasis(stored.emphasis);
        setVoiceEffect(stored.voiceEffect ?? "");
        if (stored.sayAs) setSayAs(stored.sayAs);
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
      if (!audio || token !== loadToken.current || awaited.current || generation !== playbackGeneration.current) return;
      documentAudioKey.current = null;
      setArtifact(audio);
      setDocumentAudioUrl(toAssetUrl(audio.absolutePath));
    }, (failure: unknown) => {
      if (token === loadToken.current) report(failure);
    });
  }, [projectId, documentSaves, settingsSaves, setLoadedProjectId, resetDocumentPlayback, report]);

  // ---- saving ----
  const saveDocumentNow = useCallback(
    (id: string, original: string, body: string, version: number) =>
      commands.saveDocument(id, original, body).then(() => {
        // a newer edit is still unsaved; its own save will mark the document saved
        if (textVersion.current === version && loadedProjectIdRef.current === id) setDocumentSaved(true);
      }),
    [],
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
  }, [projectId, documentSaved, loadedProjectId, text, originalText, documentSaves, saveDocumentNow, report]);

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
    creationWait.cancel();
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
  }, [creationWait, documentSaves, settingsSaves, ensureTtsProject]);

  useEffect(() => {
    window.addEventListener("beforeunload", flushPendingSaves);
    window.addEventListener("pagehide", flushPendingSaves);
    return () => {
      window.removeEventListener("beforeunload", flushPendingSaves);
      window.removeEventListener("pagehide", flushPendingSaves);
    };
  }, [flushPendingSaves]);

  // closing the view: pending saves go out, the preview stops and its file goes
  const flushRef = useRef(flushPendingSaves);
  flushRef.current = flushPendingSaves;
  useEffect(
    () => () => {
      flushRef.current();
      previewAudioRef.current?.pause();
      stopWatchdog();
      const id = latest.current.previewId;
      if (id) commands.discardPreview(id).catch(() => undefined);
    },
    [stopWatchdog],
  );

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

  // ---- engine, voice and controls ----
  const changeEngine = useCallback(
    (id: string) => {
      resetDocumentPlayback();
      setVoices([]);
      setVoicesEngineId("");
      setVoiceId("");
      voiceChosen.current = false;
      setCapabilities(null);
      setTextEffects([]);
      setEngineId(id);
    },
    [resetDocumentPlayback],
  );

  const refreshVoices = useCallback(() => {
    if (latest.current.engineId) loadVoices(latest.current.engineId);
  }, [loadVoices]);

  /** A control change that alters the sound: the current audio no longer fits. */
  const changing = useCallback(
    <T,>(setter: (value: T) => void) =>
      (value: T) => {
        resetDocumentPlayback();
        setter(value);
      },
    [resetDocumentPlayback],
  );

  // the language filter and the voice follow the voice list
  useEffect(() => {
    if (!voicesReady) return;
    if (localeFilter !== "all" && !languages.includes(localeFilter)) {
      setLocaleFilter("all");
      return;
    }
    if (shownVoices.length === 0) return;
    if (!voiceChosen.current) {
      const fitting = defaultVoice(shownVoices, readingLocale);
      if (fitting && fitting.id !== voiceId) setVoiceId(fitting.id);
      return;
    }
    if (!shownVoices.some((voice) => voice.id === voiceId)) setVoiceId(shownVoices[0].id);
  }, [voicesReady, languages, localeFilter, shownVoices, voiceId, readingLocale]);

  // a voice keeps only the style, effect and emphasis it supports
  useEffect(() => {
    if (!selectedVoice) return;
    setStyle((current) => (selectedVoice.styles.includes(current) ? current : ""));
    setVoiceEffect((current) => (selectedVoice.effects.includes(current) ? current : ""));
    if (!selectedVoice.supportsEmphasis) setEmphasis("none");
  }, [selectedVoice]);

  // ---- synthesis ----
  const fetchJobAudio = useCallback(
    async (jobId: string) => {
      if (fetchingJobId.current === jobId) return;
      fetchingJobId.current = jobId;
      const waiting = awaited.current;
      const generation = playbackGeneration.current;
      try {
        const found = (await commands.getJobAudio(jobId)) as AudioArtifact | null;
        if (fetchingJobId.current === jobId) fetchingJobId.current = null;
        const now = awaited.current;
        if (
          !waiting ||
          !now ||
          now.id !== jobId ||
          now.key !== waiting.key ||
          latest.current.currentKey !== waiting.key ||
          generation !== playbackGeneration.current
        ) {
          return;
        }
        if (!found || found.jobId !== jobId) {
          resetDocumentPlayback();
          say("error.generic");
          return;
        }
        documentAudioKey.current = now.key;
        awaited.current = null;
        setAwaitedJobId(null);
        setArtifact(found);
        setDocumentAudioUrl(toAssetUrl(found.absolutePath));
        stopWatchdog();
        startWatchdog.current = setTimeout(() => {
          startWatchdog.current = null;
          clearPreparing("document");
          say("error.generic");
        }, START_WATCHDOG_MS);
      } catch (failure) {
        if (fetchingJobId.current === jobId) fetchingJobId.current = null;
        if (awaited.current?.id === jobId) resetDocumentPlayback();
        report(failure);
      }
    },
    [resetDocumentPlayback, stopWatchdog, clearPreparing, say, report],
  );

  const synthesizeDocument = useCallback(
    async (cloudAcknowledged: boolean, options: SynthesisOptions = {}) => {
      setNotice(null);
      const state = latest.current;
      if (!state.selectedVoice) {
        setNotice(() => (translate: Translate) => `${translate("tts.noVoice")} ${translate("tts.installVoice")}`);
        return;
      }
      if (state.text.trim() === "") return say("tts.emptySelection");
      const key = state.currentKey;
      const effects = state.textEffects.map((effect) => ({ ...effect }));
      if (options.autoPlay) {
        resetDocumentPlayback();
        setPreparing("document");
      }
      const generation = playbackGeneration.current;
      setBusy(true);
      try {
        const hadProject = !!state.project;
        const target = await ensureTtsProject();
        if (!hadProject) {
          const version = textVersion.current;
          documentSaves.cancel();
          await commands.saveDocument(target.id, state.originalText, state.text);
          if (textVersion.current === version) setDocumentSaved(true);
        }
        const request = synthesisRequest({
          projectId: target.id,
          projectLocale: target.locale,
          text: state.text,
          controls: { ...state.controls, textEffects: effects },
          voice: state.selectedVoice,
          capabilities: state.capabilities,
          cloudAcknowledged,
        });
        const { jobId } = await commands.synthesize(request);
        if (options.autoPlay && generation === playbackGeneration.current && key === latest.current.currentKey) {
          awaited.current = { id: jobId, key };
          setAwaitedJobId(jobId);
          if (!isDesktopRuntime()) void fetchJobAudio(jobId);
        }
        setNotice(() => (translate: Translate) => `${translate("queue.queued")} · ${jobId}`);
      } catch (failure) {
        if (options.autoPlay && generation === playbackGeneration.current) resetDocumentPlayback();
        report(failure);
      } finally {
        setBusy(false);
      }
    },
    [resetDocumentPlayback, ensureTtsProject, documentSaves, fetchJobAudio, say, report],
  );

  // the awaited job is followed through the store's jobs, which "job-progress" keeps current
  useEffect(() => {
    const waiting = awaited.current;
    if (!waiting) return;
    const job = snapshot.jobs.find((entry) => entry.id === waiting.id);
    if (!job) return;
    if (job.status === "completed") void fetchJobAudio(waiting.id);
    else if (job.status === "failed" || job.status === "cancelled") resetDocumentPlayback();
  }, [snapshot.jobs, awaitedJobId, fetchJobAudio, resetDocumentPlayback]);

  const requestSynthesis = useCallback(
    (options: SynthesisOptions) => {
      if (latest.current.isCloud) {
        keptSynthesisOptions.current = options;
        setPendingCloudAction("synthesize");
        return;
      }
      void synthesizeDocument(false, options);
    },
    [synthesizeDocument],
  );

  const togglePlayback = useCallback(() => {
    const audio = documentAudioRef.current;
    if (audio && latest.current.documentAudioUrl && documentAudioKey.current === latest.current.currentKey) {
      if (audio.paused) audio.play()?.catch(report);
      else audio.pause();
      return;
    }
    requestSynthesis({ autoPlay: true });
  }, [requestSynthesis, report]);

  const stopPlayback = useCallback(() => {
    const audio = documentAudioRef.current;
    if (!audio) return;
    audio.pause();
    audio.currentTime = 0;
    setPosition(0);
  }, []);

  const seek = useCallback((seconds: number) => {
    const audio = documentAudioRef.current;
    if (audio) audio.currentTime = seconds;
    setPosition(seconds);
  }, []);

  const documentAudioEvents = {
    onCanPlay: () => {
      const audio = documentAudioRef.current;
      if (!audio || latest.current.preparing !== "document" || !audio.paused) return;
      Promise.resolve(audio.play()).then(
        () => {
          stopWatchdog();
          clearPreparing("document");
        },
        (failure: unknown) => {
          stopWatchdog();
          clearPreparing("document");
          report(failure);
        },
      );
    },
    onLoadedMetadata: () => {
      const value = documentAudioRef.current?.duration ?? 0;
      setDuration(Number.isFinite(value) ? value : 0);
    },
    onTimeUpdate: () => setPosition(documentAudioRef.current?.currentTime ?? 0),
    onPlay: () => {
      setPlaying(true);
      stopWatchdog();
      clearPreparing("document");
    },
    onPause: () => setPlaying(false),
    onEnded: () => setPlaying(false),
    onError: () => {
      if (!documentAudioRef.current?.getAttribute("src")) return;
      stopWatchdog();
      clearPreparing("document");
      say("error.generic");
    },
  };

  // ---- previews ----
  const runPreview = useCallback(
    async (cloudAcknowledged: boolean, kind: "preview" | "selection", sample: string, effects: TtsTextEffect[]) => {
      const state = latest.current;
      setPreparing(kind);
      setBusy(true);
      setNotice(null);
      previewAudioRef.current?.pause();
      if (state.previewId) {
        const old = state.previewId;
        setPreviewId(null);
        latest.current.previewId = null;
        commands.discardPreview(old).catch(report);
      }
      try {
        const request = previewRequest({
          projectId: state.projectId,
          projectLocale: state.project?.locale ?? null,
          text: sample,
          textEffects: effects,
          controls: state.controls,
          voice: state.selectedVoice,
          capabilities: state.capabilities,
          cloudAcknowledged,
        });
        const found = await commands.previewVoice(request);
        if (!found) {
          setPreparing(null);
          say("tts.desktopPreviewOnly");
          return;
        }
        setPreviewId(found.id);
        setPreviewAudioUrl(toAssetUrl(found.absolutePath));
      } catch (failure) {
        setPreparing(null);
        report(failure);
      } finally {
        setBusy(false);
      }
    },
    [say, report],
  );

  const requestPreview = useCallback(() => {
    if (latest.current.isCloud) return setPendingCloudAction("preview");
    void runPreview(false, "preview", t("tts.previewSample"), []);
  }, [runPreview, t]);

  /** Speaks a piece of the document without a job; the text effects are already shifted onto that piece. */
  const requestSelectionPreview = useCallback(
    (selection: { text: string; effects: TtsTextEffect[] }) => {
      if (latest.current.isCloud) {
        keptSelection.current = selection;
        return setPendingCloudAction("selection");
      }
      void runPreview(false, "selection", selection.text, selection.effects);
    },
    [runPreview],
  );

  const previewAudioEvents = {
    onCanPlay: () => {
      const audio = previewAudioRef.current;
      if (!audio || !audio.paused) return;
      Promise.resolve(audio.play()).catch((failure: unknown) => {
        clearPreparing(["preview", "selection"]);
        report(failure);
      });
    },
    onPlay: () => clearPreparing(["preview", "selection"]),
    onEnded: () => {
      const id = latest.current.previewId;
      setPreviewId(null);
      setPreviewAudioUrl(null);
      if (id) commands.discardPreview(id).catch(report);
    },
    onError: () => {
      if (!previewAudioRef.current?.getAttribute("src")) return;
      clearPreparing(["preview", "selection"]);
      say("error.generic");
    },
  };

  // ---- cloud confirmation ----
  const confirmCloud = useCallback(() => {
    const action = pendingCloudAction;
    setPendingCloudAction(null);
    if (action === "synthesize") {
      const options = keptSynthesisOptions.current ?? { autoPlay: true };
      keptSynthesisOptions.current = null;
      void synthesizeDocument(true, options);
    } else if (action === "preview") {
      void runPreview(true, "preview", t("tts.previewSample"), []);
    } else if (action === "selection" && keptSelection.current) {
      const selection = keptSelection.current;
      keptSelection.current = null;
      void runPreview(true, "selection", selection.text, selection.effects);
    }
  }, [pendingCloudAction, synthesizeDocument, runPreview, t]);

  const cancelCloud = useCallback(() => {
    setPendingCloudAction(null);
    keptSynthesisOptions.current = null;
    keptSelection.current = null;
  }, []);

  // ---- export ----
  const handleExportAnswer = useCallback(
    (answer: ExportAnswer) => {
      if (answer?.status === "conflict") {
        setConflictToken(answer.conflictToken ?? null);
      } else if (answer?.status === "completed") {
        setConflictToken(null);
        say("tts.exported", { file: answer.fileName ?? "" });
      } else {
        setConflictToken(null);
      }
    },
    [say],
  );

  const exportAudio = useCallback(async () => {
    if (!artifact) return;
    const name = `${project?.title || title.trim() || t("tts.title")}.${exportFormat}`;
    try {
      handleExportAnswer(await commands.beginAudioExport(artifact.id, name, exportFormat));
    } catch (failure) {
      report(failure);
    }
  }, [artifact, project?.title, title, exportFormat, handleExportAnswer, report, t]);

  const resolveExport = useCallback(
    async (choice: "replace" | "keep_both" | "cancel") => {
      if (!conflictToken) return;
      try {
        handleExportAnswer(await commands.resolveAudioExport(conflictToken, choice));
      } catch (failure) {
        setConflictToken(null);
        report(failure);
      }
    },
    [conflictToken, handleExportAnswer, report],
  );

  return {
    // state
    text, title, renaming, engines: usable, engineId, selectedEngine, isCloud, providerProfile, voices: engineVoices,
    shownVoices, voiceId, selectedVoice, capabilities, voiceSearch, localeFilter, languages, switches, documentSaved,
    settingsSaved, project, rate, pitch, volume, wordPauseMs, exportFormat, style, styleDegree, emphasis, voiceEffect,
    sayAs, textEffects, notice, busy, artifact, documentAudioUrl, previewAudioUrl, preparing, awaitedJobId, playing,
    duration, position, conflictToken, findOpen, findText, replaceText, pendingCloudAction, words, estimate, textBlank,
    documentAudioKey, currentKey,
    // elements
    textareaRef, documentAudioRef: documentAudioRef as RefObject<HTMLAudioElement>, previewAudioRef, documentAudioEvents,
    previewAudioEvents,
    // actions
    setView, setTitle, commitTitle, cancelTitleEdit, applyTextChange, setFindOpen, setFindText, setReplaceText,
    replaceNextMatch, replaceAllMatches, changeEngine, refreshVoices, setVoiceSearch, setLocaleFilter,
    setVoiceId: changing((id: string) => {
      voiceChosen.current = true;
      setVoiceId(id);
    }), setStyle: changing(setStyle), setEmphasis: changing(setEmphasis),
    setVoiceEffect: changing(setVoiceEffect), setStyleDegree: changing(setStyleDegree), setRate: changing(setRate),
    setPitch: changing(setPitch), setVolume: changing(setVolume), setWordPauseMs: changing(setWordPauseMs),
    setTextEffects: changing(setTextEffects), say, setExportFormat, setSayAs, requestSynthesis, togglePlayback, stopPlayback, seek, requestPreview,
    requestSelectionPreview, confirmCloud, cancelCloud, exportAudio, resolveExport, ensureTtsProject,
  };
}

export type TtsWorkspaceModel = ReturnType<typeof useTtsWorkspace>;
