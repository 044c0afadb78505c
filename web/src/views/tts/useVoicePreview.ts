// The voice preview and the spoken selection: short audio made without a job, played at once and its file
// discarded once it has played, a newer preview replaces it, or the view closes. It takes the project from
// the store, the voice and its controls from useTtsVoices, the busy and preparing marks of
// useDocumentAudio (the transport shows one of them at a time) and the status line.

import { useCallback, useRef, useState, type Dispatch, type SetStateAction } from "react";
import * as commands from "../../bridge/commands";
import { toAssetUrl } from "../../bridge/runtime";
import type { ProjectSummary } from "../../bridge/types";
import { previewRequest, type PreparingKind, type TtsCapabilities, type TtsTextEffect, type VoiceControls, type VoiceSummary } from "./model";
import type { Notice } from "./useNotice";

interface VoicePreviewInput {
  project: ProjectSummary | undefined;
  controls: VoiceControls;
  selectedVoice: VoiceSummary | undefined;
  capabilities: TtsCapabilities | null;
  setPreparing: Dispatch<SetStateAction<PreparingKind | null>>;
  clearPreparing: (kind: PreparingKind | PreparingKind[]) => void;
  setBusy: Dispatch<SetStateAction<boolean>>;
  setNotice: Dispatch<SetStateAction<Notice>>;
  say: (key: string, values?: Record<string, string | number>) => void;
  report: (failure: unknown) => void;
}

export function useVoicePreview(input: VoicePreviewInput) {
  const { project, controls, selectedVoice, capabilities, setPreparing, clearPreparing, setBusy, setNotice, say, report } = input;
  const [previewAudioUrl, setPreviewAudioUrl] = useState<string | null>(null);
  const [previewId, setPreviewId] = useState<string | null>(null);
  const previewAudioRef = useRef<HTMLAudioElement>(null);
  const projectId = project?.id ?? null;

  const latest = useRef({ project, projectId, controls, selectedVoice, capabilities, previewId });
  latest.current = { project, projectId, controls, selectedVoice, capabilities, previewId };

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
    [setPreparing, setBusy, setNotice, say, report],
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

  /** The view closes: the preview stops and its file goes. */
  const closePreview = useCallback(() => {
    previewAudioRef.current?.pause();
    const id = latest.current.previewId;
    if (id) commands.discardPreview(id).catch(() => undefined);
  }, []);

  return { previewAudioUrl, previewAudioRef, previewAudioEvents, runPreview, closePreview };
}
