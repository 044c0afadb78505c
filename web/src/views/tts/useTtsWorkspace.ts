// The state of the text-to-speech workspace and everything it asks of the core, put together from one hook
// per concern: the status line, the document's player, the document and its editing, engines and voices,
// the export, the voice preview, opening and saving the project, synthesis, and the cloud confirmation.
// Each takes what it needs from the ones before it; the screens that show this state live beside it.

import { useCallback, useEffect, useRef, type RefObject } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { useAppState } from "../../state/AppStateProvider";
import { estimatedDurationSeconds, requestKey, wordCount } from "./model";
import { refusedParts } from "./refusal";
import { useCloudConfirmation } from "./useCloudConfirmation";
import { useDocumentAudio } from "./useDocumentAudio";
import { useDocumentSynthesis } from "./useDocumentSynthesis";
import { useNotice } from "./useNotice";
import { useTtsDocument } from "./useTtsDocument";
import { useTtsExport } from "./useTtsExport";
import { useTtsPersistence } from "./useTtsPersistence";
import { useTtsVoices } from "./useTtsVoices";
import { useVoicePreview } from "./useVoicePreview";

export { START_WATCHDOG_MS } from "./useDocumentAudio";
export { SAVE_DELAY_MS } from "./useTtsDocument";
export type { Notice } from "./useNotice";

export function useTtsWorkspace() {
  const app = useAppState();
  const { snapshot, selectedProjectId, createProject, renameProject, setView } = app;
  const { t } = useI18n();

  const project = snapshot.projects.find((entry) => entry.id === selectedProjectId && entry.projectType === "tts_document");
  const projectLocale = project?.locale ?? null;

  // The order of these calls is the order their effects run in: the project is opened before its saves are
  // scheduled, and stale audio is dropped before the awaited job is looked at.
  const { notice, refused: refusedFieldName, setNotice, say, report } = useNotice();
  const {
    // for the concerns below
    setBusy, setPreparing, clearPreparing, artifact, awaitedJobId, playbackGeneration, awaited, fetchingJobId,
    stopWatchdog, resetDocumentPlayback, changing, dropAudioNotFor, awaitJob, showJobAudio, showStoredAudio, toggleLoaded,
    // for the screens only
    busy, preparing, documentAudioUrl, documentAudioKey, documentAudioRef, documentAudioEvents, playing, duration,
    position, stopPlayback, seek,
  } = useDocumentAudio({ say, report });
  const {
    // for the concerns below
    text, originalText, textEffects, setTextEffects, textVersion, textBlank, documentSaved, setDocumentSaved, title,
    ensureTtsProject, cancelCreationWait, adoptCreatedProject, showStoredText,
    // for the screens only
    setTitle, renaming, commitTitle, cancelTitleEdit, textareaRef, applyTextChange, findOpen, setFindOpen, findText,
    setFindText, replaceText, setReplaceText, replaceNextMatch, replaceAllMatches,
  } = useTtsDocument({ project, createProject, renameProject, resetDocumentPlayback, say, report, t });
  const {
    // for the concerns below
    engineId, voiceId, selectedVoice, capabilities, isCloud, controls, localeFilter, sayAs, rate, wordPauseMs,
    applyStoredSettings,
    // for the screens only (the sound-changing setters are wrapped below)
    usable, selectedEngine, providerProfile, engineVoices, shownVoices, languages, switches, voiceSearch, setVoiceSearch,
    setLocaleFilter, changeEngine, refreshVoices, chooseVoice, pitch, volume, style, styleDegree, emphasis, voiceEffect,
    setRate, setPitch, setVolume, setWordPauseMs, setStyle, setStyleDegree, setEmphasis, setVoiceEffect, setSayAs,
  } = useTtsVoices({
    text, projectLocale, providers: snapshot.providers, textEffects, setTextEffects, resetDocumentPlayback, report,
  });
  const { exportFormat, setExportFormat, conflictToken, exportAudio, resolveExport } = useTtsExport({
    artifact, project, title, say, report, t,
  });
  const { previewAudioUrl, previewAudioRef, previewAudioEvents, runPreview, closePreview } = useVoicePreview({
    project, controls, selectedVoice, capabilities, setPreparing, clearPreparing, setBusy, setNotice, say, report,
  });
  const { settingsSaved, flushPendingSaves, takeDocumentSave } = useTtsPersistence({
    project, text, originalText, textBlank, documentSaved, setDocumentSaved, textVersion, setTextEffects, showStoredText,
    ensureTtsProject, adoptCreatedProject, cancelCreationWait, engineId, voiceId, controls, localeFilter, sayAs,
    exportFormat, applyStoredSettings, setExportFormat, resetDocumentPlayback, playbackGeneration, showStoredAudio, report,
  });

  // closing the view: pending saves go out, the preview stops and its file goes
  const flushRef = useRef(flushPendingSaves);
  flushRef.current = flushPendingSaves;
  useEffect(
    () => () => {
      flushRef.current();
      closePreview();
      stopWatchdog();
    },
    [closePreview, stopWatchdog],
  );

  const currentKey = requestKey(text, projectLocale, controls);
  const { synthesizeDocument, toggleFittingAudio } = useDocumentSynthesis({
    project, jobs: snapshot.jobs, text, originalText, textEffects, currentKey, controls, selectedVoice, capabilities,
    ensureTtsProject, takeDocumentSave, awaitedJobId, playbackGeneration, awaited, fetchingJobId, setBusy, setPreparing,
    resetDocumentPlayback, dropAudioNotFor, awaitJob, showJobAudio, toggleLoaded, setNotice, say, report,
  });
  const { pendingCloudAction, requestSynthesis, requestPreview, requestSelectionPreview, confirmCloud, cancelCloud } =
    useCloudConfirmation({ isCloud, synthesizeDocument, runPreview, t });

  // the play button plays what is loaded while it still fits, and otherwise asks for new audio
  const togglePlayback = useCallback(() => {
    if (!toggleFittingAudio()) requestSynthesis({ autoPlay: true });
  }, [toggleFittingAudio, requestSynthesis]);

  const refused = refusedParts(refusedFieldName, {
    rate, pitch, volume, style, emphasis, voiceEffect, effectCount: textEffects.length,
  });
  const words = wordCount(text);
  const estimate = estimatedDurationSeconds(words, rate, wordPauseMs);

  return {
    // state
    text, title, renaming, engines: usable, engineId, selectedEngine, isCloud, providerProfile, voices: engineVoices,
    shownVoices, voiceId, selectedVoice, capabilities, voiceSearch, localeFilter, languages, switches, documentSaved,
    settingsSaved, project, rate, pitch, volume, wordPauseMs, exportFormat, style, styleDegree, emphasis, voiceEffect,
    sayAs, textEffects, notice, refused, busy, artifact, documentAudioUrl, previewAudioUrl, preparing, awaitedJobId, playing,
    duration, position, conflictToken, findOpen, findText, replaceText, pendingCloudAction, words, estimate, textBlank,
    documentAudioKey, currentKey,
    // elements
    textareaRef, documentAudioRef: documentAudioRef as RefObject<HTMLAudioElement>, previewAudioRef, documentAudioEvents,
    previewAudioEvents,
    // actions
    setView, setTitle, commitTitle, cancelTitleEdit, applyTextChange, setFindOpen, setFindText, setReplaceText,
    replaceNextMatch, replaceAllMatches, changeEngine, refreshVoices, setVoiceSearch, setLocaleFilter,
    setVoiceId: changing(chooseVoice), setStyle: changing(setStyle), setEmphasis: changing(setEmphasis),
    setVoiceEffect: changing(setVoiceEffect), setStyleDegree: changing(setStyleDegree), setRate: changing(setRate),
    setPitch: changing(setPitch), setVolume: changing(setVolume), setWordPauseMs: changing(setWordPauseMs),
    setTextEffects: changing(setTextEffects), say, setExportFormat, setSayAs, requestSynthesis, togglePlayback, stopPlayback, seek, requestPreview,
    requestSelectionPreview, confirmCloud, cancelCloud, exportAudio, resolveExport, ensureTtsProject,
  };
}

export type TtsWorkspaceModel = ReturnType<typeof useTtsWorkspace>;
