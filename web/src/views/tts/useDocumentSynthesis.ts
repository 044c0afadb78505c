// Synthesis of the document: the request (creating and saving the project first when there is none yet),
// the job followed through the store's jobs, and its audio fetched into the player, where automatic
// playback takes over. It takes the text and request key, the voice and its controls from useTtsVoices,
// the project's creation from useTtsDocument, the first save from useTtsPersistence, the player of
// useDocumentAudio and the status line.

import { useCallback, useEffect, useRef, type Dispatch, type RefObject, type SetStateAction } from "react";
import * as commands from "../../bridge/commands";
import { isDesktopRuntime } from "../../bridge/runtime";
import type { JobRecord, ProjectSummary } from "../../bridge/types";
import {
  synthesisRequest,
  type AudioArtifact,
  type PreparingKind,
  type TtsCapabilities,
  type TtsTextEffect,
  type VoiceControls,
  type VoiceSummary,
} from "./model";
import type { Notice, Translate } from "./useNotice";

export interface SynthesisOptions {
  autoPlay?: boolean;
}

interface DocumentSynthesisInput {
  project: ProjectSummary | undefined;
  jobs: JobRecord[];
  text: string;
  originalText: string;
  textEffects: TtsTextEffect[];
  currentKey: string;
  controls: VoiceControls;
  selectedVoice: VoiceSummary | undefined;
  capabilities: TtsCapabilities | null;
  ensureTtsProject: () => Promise<ProjectSummary>;
  takeDocumentSave: () => () => void;
  // the player
  awaitedJobId: string | null;
  playbackGeneration: RefObject<number>;
  awaited: RefObject<{ id: string; key: string } | null>;
  fetchingJobId: RefObject<string | null>;
  setBusy: Dispatch<SetStateAction<boolean>>;
  setPreparing: Dispatch<SetStateAction<PreparingKind | null>>;
  resetDocumentPlayback: () => void;
  dropAudioNotFor: (key: string) => void;
  awaitJob: (jobId: string, key: string) => void;
  showJobAudio: (found: AudioArtifact, key: string) => void;
  toggleLoaded: (key: string) => boolean;
  // the status line
  setNotice: Dispatch<SetStateAction<Notice>>;
  say: (key: string, values?: Record<string, string | number>) => void;
  report: (failure: unknown) => void;
}

export function useDocumentSynthesis(input: DocumentSynthesisInput) {
  const {
    project, jobs, text, originalText, textEffects, currentKey, controls, selectedVoice, capabilities, ensureTtsProject,
    takeDocumentSave, awaitedJobId, playbackGeneration, awaited, fetchingJobId, setBusy, setPreparing,
    resetDocumentPlayback, dropAudioNotFor, awaitJob, showJobAudio, toggleLoaded, setNotice, say, report,
  } = input;

  const latest = useRef({ project, text, originalText, textEffects, currentKey, controls, selectedVoice, capabilities });
  latest.current = { project, text, originalText, textEffects, currentKey, controls, selectedVoice, capabilities };

  // audio made for other settings or another text is never reused
  useEffect(() => {
    dropAudioNotFor(currentKey);
  }, [currentKey, dropAudioNotFor]);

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
        showJobAudio(found, now.key);
      } catch (failure) {
        if (fetchingJobId.current === jobId) fetchingJobId.current = null;
        if (awaited.current?.id === jobId) resetDocumentPlayback();
        report(failure);
      }
    },
    [fetchingJobId, awaited, playbackGeneration, resetDocumentPlayback, showJobAudio, say, report],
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
          const markSaved = takeDocumentSave();
          await commands.saveDocument(target.id, state.originalText, state.text);
          markSaved();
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
          awaitJob(jobId, key);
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
    [
      setNotice, setPreparing, setBusy, playbackGeneration, resetDocumentPlayback, ensureTtsProject, takeDocumentSave,
      awaitJob, fetchJobAudio, say, report,
    ],
  );

  // the awaited job is followed through the store's jobs, which "job-progress" keeps current
  useEffect(() => {
    const waiting = awaited.current;
    if (!waiting) return;
    const job = jobs.find((entry) => entry.id === waiting.id);
    if (!job) return;
    if (job.status === "completed") void fetchJobAudio(waiting.id);
    else if (job.status === "failed" || job.status === "cancelled") resetDocumentPlayback();
  }, [jobs, awaited, awaitedJobId, fetchJobAudio, resetDocumentPlayback]);

  /** Plays or pauses the loaded audio when it was made for what the page shows now; false when none fits. */
  const toggleFittingAudio = useCallback(() => toggleLoaded(latest.current.currentKey), [toggleLoaded]);

  return { synthesizeDocument, toggleFittingAudio };
}
