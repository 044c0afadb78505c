// The transport under the document: the document audio element, play and pause, the position over the drawn
// waveform with its seek range, stop, and the export format and button.

import { useEffect, useRef, type RefObject } from "react";
import { isDesktopRuntime } from "../../bridge/runtime";
import { useI18n } from "../../i18n/I18nProvider";
import { Icon } from "../../shell/Icon";
import { EXPORT_FORMATS, peakHeight, playbackProgress, type ExportFormat } from "./model";
import type { TtsWorkspaceModel } from "./useTtsWorkspace";

interface WaveformProps {
  peaks: number[];
  audioRef: RefObject<HTMLAudioElement | null>;
  playing: boolean;
  position: number;
  duration: number;
}

function Bars({ peaks }: { peaks: number[] }) {
  return (
    <>
      {peaks.map((peak, index) => (
        <span key={index} style={{ height: `${peakHeight(peak)}%` }} />
      ))}
    </>
  );
}

/** The document audio's peaks, dim where not yet played; the progress follows the audio at every frame while it plays. */
export function PlaybackWaveform({ peaks, audioRef, playing, position, duration }: WaveformProps) {
  const { t } = useI18n();
  const element = useRef<HTMLDivElement>(null);

  useEffect(() => {
    element.current?.style.setProperty("--wave-progress", `${playbackProgress(position, duration)}%`);
  }, [position, duration]);

  useEffect(() => {
    if (!playing) return;
    let frame = 0;
    const draw = () => {
      const audio = audioRef.current;
      if (audio && element.current) {
        element.current.style.setProperty("--wave-progress", `${playbackProgress(audio.currentTime, audio.duration)}%`);
      }
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, [playing, audioRef]);

  return (
    <div ref={element} className="playback-waveform" role="img" aria-label={t("a11y.audioWaveform")}>
      {peaks.length > 0 ? (
        <>
          <div className="playback-waveform__bars playback-waveform__bars--remaining">
            <Bars peaks={peaks} />
          </div>
          <div className="playback-waveform__played">
            <div className="playback-waveform__bars">
              <Bars peaks={peaks} />
            </div>
          </div>
          <span className="playback-waveform__playhead" />
        </>
      ) : null}
    </div>
  );
}

export function Transport({ model }: { model: TtsWorkspaceModel }) {
  const { t, formatDuration } = useI18n();
  const {
    documentAudioRef, documentAudioUrl, documentAudioEvents, preparing, playing, busy, selectedVoice, position,
    duration, estimate, artifact, exportFormat, textBlank,
  } = model;
  const preparingDocument = preparing === "document";
  const playLabel = preparingDocument ? t("tts.preparingVoice") : playing ? t("tts.pause") : t("tts.playDocument");
  const hasAudio = documentAudioUrl !== null;
  const waiting = busy || preparing !== null;

  return (
    <div className="transport">
      <audio ref={documentAudioRef} hidden preload="auto" src={documentAudioUrl ?? undefined} {...documentAudioEvents} />
      <button
        type="button"
        className="transport__play"
        aria-label={playLabel}
        title={playLabel}
        disabled={textBlank || (!hasAudio && !selectedVoice)}
        // while work runs the button keeps the focus and ignores presses; disabling it would drop the
        // focus to the page body
        aria-disabled={waiting || undefined}
        onClick={waiting ? undefined : model.togglePlayback}
      >
        {preparingDocument ? (
          <span className="loading-spinner" aria-hidden="true" />
        ) : (
          <Icon name={playing ? "pause" : "play"} size={20} />
        )}
      </button>
      <span className="transport__time">{formatDuration(position)}</span>
      <div className="transport__timeline">
        <PlaybackWaveform
          peaks={artifact?.waveformPeaks ?? []}
          audioRef={documentAudioRef}
          playing={playing}
          position={position}
          duration={duration}
        />
        <input
          type="range"
          aria-label={t("tts.seek")}
          min={0}
          max={Math.max(duration, 1)}
          step={0.1}
          value={position}
          disabled={!hasAudio}
          onChange={(event) => model.seek(Number(event.target.value))}
        />
      </div>
      <span className="transport__time">{formatDuration(duration > 0 ? duration : estimate)}</span>
      <button
        type="button"
        className="icon-button"
        aria-label={t("stt.stop")}
        title={t("stt.stop")}
        disabled={!hasAudio}
        onClick={model.stopPlayback}
      >
        <Icon name="stop" size={18} />
      </button>
      <div className="transport__export">
        <select
          aria-label={t("tts.exportFormat")}
          value={exportFormat}
          onChange={(event) => model.setExportFormat(event.target.value as ExportFormat)}
        >
          {EXPORT_FORMATS.map((format) => (
            <option key={format} value={format}>
              {format.toUpperCase()}
            </option>
          ))}
        </select>
        <button
          type="button"
          className="primary-button"
          disabled={!artifact || !isDesktopRuntime()}
          onClick={() => void model.exportAudio()}
        >
          <Icon name="download" size={18} />
          {t("tts.exportAudio")}
        </button>
      </div>
    </div>
  );
}
