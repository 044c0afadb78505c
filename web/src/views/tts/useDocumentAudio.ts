// The document's player: the audio loaded into it or awaited from a job, the request key it was made for,
// the playing state and position, the start watchdog, what the transport shows as being prepared, and the
// reset every sound-changing edit asks for. It takes only the status line; synthesis fills it from
// useDocumentSynthesis, the project's stored audio from useTtsPersistence.

import { useCallback, useRef, useState } from "react";
import { toAssetUrl } from "../../bridge/runtime";
import type { AudioArtifact, PreparingKind } from "./model";

/** How long loaded job audio may take to start playing before the view gives up waiting. */
export const START_WATCHDOG_MS = 15_000;

interface DocumentAudioInput {
  say: (key: string, values?: Record<string, string | number>) => void;
  report: (failure: unknown) => void;
}

export function useDocumentAudio({ say, report }: DocumentAudioInput) {
  const [busy, setBusy] = useState(false);
  const [artifact, setArtifact] = useState<AudioArtifact | null>(null);
  const [documentAudioUrl, setDocumentAudioUrl] = useState<string | null>(null);
  const [preparing, setPreparing] = useState<PreparingKind | null>(null);
  const [awaitedJobId, setAwaitedJobId] = useState<string | null>(null);
  const [playing, setPlaying] = useState(false);
  const [duration, setDuration] = useState(0);
  const [position, setPosition] = useState(0);

  const playbackGeneration = useRef(0);
  const documentAudioKey = useRef<string | null>(null);
  const awaited = useRef<{ id: string; key: string } | null>(null);
  const fetchingJobId = useRef<string | null>(null);
  const startWatchdog = useRef<ReturnType<typeof setTimeout> | null>(null);
  const documentAudioRef = useRef<HTMLAudioElement>(null);

  const latest = useRef({ preparing, documentAudioUrl });
  latest.current = { preparing, documentAudioUrl };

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

  /** A control change that alters the sound: the current audio no longer fits. */
  const changing = useCallback(
    <T,>(setter: (value: T) => void) =>
      (value: T) => {
        resetDocumentPlayback();
        setter(value);
      },
    [resetDocumentPlayback],
  );

  /** Audio made for other settings or another text than `key` is never reused. */
  const dropAudioNotFor = useCallback(
    (key: string) => {
      const stale = (made: string | null) => made !== null && made !== key;
      if (stale(documentAudioKey.current) || stale(awaited.current?.key ?? null)) resetDocumentPlayback();
    },
    [resetDocumentPlayback],
  );

  /** A job was sent for `key`; its audio is loaded once the job completes. */
  const awaitJob = useCallback((jobId: string, key: string) => {
    awaited.current = { id: jobId, key };
    setAwaitedJobId(jobId);
  }, []);

  /** The awaited job's audio is loaded, and must start playing before the watchdog runs out. */
  const showJobAudio = useCallback(
    (found: AudioArtifact, key: string) => {
      documentAudioKey.current = key;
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
    },
    [stopWatchdog, clearPreparing, say],
  );

  /**
   * The project's stored audio, loaded when the project opens so its waveform shows and it can be sought and
   * exported; its key is unknown, so Play never toggles it and synthesises anew. Nothing is loaded once a job is
   * awaited or the player was reset after `generation` was read.
   */
  const showStoredAudio = useCallback((audio: AudioArtifact, generation: number) => {
    if (awaited.current || generation !== playbackGeneration.current) return;
    documentAudioKey.current = null;
    setArtifact(audio);
    setDocumentAudioUrl(toAssetUrl(audio.absolutePath));
  }, []);

  /** Plays or pauses the loaded audio when it was made for `key`; false when no loaded audio fits. */
  const toggleLoaded = useCallback(
    (key: string) => {
      const audio = documentAudioRef.current;
      if (!audio || !latest.current.documentAudioUrl || documentAudioKey.current !== key) return false;
      if (audio.paused) audio.play()?.catch(report);
      else audio.pause();
      return true;
    },
    [report],
  );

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

  return {
    busy, setBusy, artifact, documentAudioUrl, preparing, setPreparing, clearPreparing, awaitedJobId, playing, duration,
    position, documentAudioKey, documentAudioRef, documentAudioEvents, playbackGeneration, awaited, fetchingJobId,
    stopWatchdog, resetDocumentPlayback, changing, dropAudioNotFor, awaitJob, showJobAudio, showStoredAudio,
    toggleLoaded, stopPlayback, seek,
  };
}
