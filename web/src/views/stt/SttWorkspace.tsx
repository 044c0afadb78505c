// The speech-to-text view: without a project, the screen that starts a live or an import project; with one,
// the heading, the source bar with the capture controls, the banners, the transcript with its segment rows
// and live line, the inspector (notes, bookmarks, edit tools, export), the footer and the export conflict
// dialog. State and commands are in useSttWorkspace.

import { useLayoutEffect, useRef, type KeyboardEvent } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { nextRowLanding, useFocusLanding } from "../../shell/focusLanding";
import { Icon } from "../../shell/Icon";
import { Modal } from "../../shell/Modal";
import type { SttSessionSummary } from "../../bridge/types";
import { errorMessage, isAppError } from "../../state/errors";
import {
  formatClock,
  importPercent,
  importStageKey,
  isStillTranscribing,
  restorableSegments,
  sessionSource,
  speakerClass,
  splitValues,
  textRows,
  type SessionSource,
  type TranscriptSegment,
} from "./model";
import { EXPORT_FORMATS, useSttWorkspace, type SttWorkspaceModel } from "./useSttWorkspace";
import "./stt.css";

/** Longest title and notes the core accepts. */
const TITLE_MAX = 200;
const NOTES_MAX = 10_000;
const SPEAKER_COUNTS = Array.from({ length: 10 }, (_, i) => i + 1);
/** How much of a deleted segment's text its restore button shows. */
const RESTORE_PREVIEW = 45;
/** Refusals of a segment edit that say more than the generic validation text. */
const EDIT_REFUSALS: Record<string, string> = {
  transcript_revision: "stt.failureRevision",
  transcript_restore: "stt.failureRestore",
  transcript_merge: "stt.failureMerge",
  transcript_split: "stt.failureSplit",
};
const MICROPHONE_UNAVAILABLE = "microphone_permission_or_device_unavailable";
const SOURCE_ICONS: Record<SessionSource, "upload" | "volume" | "mic"> = { file: "upload", desktop: "volume", microphone: "mic" };
const SOURCE_NAMES: Record<SessionSource, string> = { file: "stt.audioFile", desktop: "stt.desktopAudio", microphone: "stt.microphone" };

/** A failure of this screen in words: an edit refusal by what was refused, else its message key's text. */
function failureText(failure: unknown, t: (key: string) => string): string {
  if (isAppError(failure) && failure.code === "validation_failed") {
    const refusal = EDIT_REFUSALS[failure.safeDetails?.field ?? ""];
    if (refusal) return t(refusal);
  }
  return errorMessage(failure, t);
}

/** A session's source as the list and the footer name it: an import by its file where the core knows it. */
function sourceName(entry: Pick<SttSessionSummary, "sourceKind" | "inputDeviceId" | "fileName">, t: (key: string) => string): string {
  const source = sessionSource(entry) ?? "microphone";
  return source === "file" && entry.fileName ? entry.fileName : t(SOURCE_NAMES[source]);
}

export function SttWorkspace() {
  const model = useSttWorkspace();
  return model.project ? <ProjectScreen model={model} /> : <NoProjectScreen model={model} />;
}

function SpeakerCountSelect({ model, disabled }: { model: SttWorkspaceModel; disabled: boolean }) {
  const { t } = useI18n();
  return (
    <label className="stt-field speaker-count-field">
      <span>{t("stt.numberOfSpeakers")}</span>
      <select value={model.speakerCount} disabled={disabled} onChange={(event) => model.setSpeakerCount(Number(event.target.value))}>
        {SPEAKER_COUNTS.map((count) => (
          <option key={count} value={count}>
            {count === 1 ? t("stt.singleSpeaker") : count}
          </option>
        ))}
      </select>
      <small>{t("stt.speakerCountDescription")}</small>
    </label>
  );
}

function NoProjectScreen({ model }: { model: SttWorkspaceModel }) {
  const { t } = useI18n();
  return (
    <section className="editor-page stt-page page-enter">
      <h1 className="sr-only">{t("stt.title")}</h1>
      <div className="empty-state">
        <Icon name="mic" size={32} />
        <h2>{t("stt.noProject")}</h2>
        <p>{t("stt.noProjectBody")}</p>
        <SpeakerCountSelect model={model} disabled={false} />
        <div className="stt-project-actions">
          <button
            type="button"
            className="primary-button"
            disabled={model.busy}
            data-opens-editor=".stt-project-title"
            onClick={() => void model.startProject("stt_live")}
          >
            <Icon name="mic" size={18} />
            <span>
              <strong>{t("stt.startLiveProject")}</strong>
              <small>{t("stt.startLiveProjectDescription")}</small>
            </span>
          </button>
          <button type="button" className="secondary-button" disabled={model.busy} onClick={() => void model.startProject("stt_import")}>
            <Icon name="upload" size={18} />
            <span>
              <strong>{t("stt.startImportProject")}</strong>
              <small>{t("stt.startImportProjectDescription")}</small>
            </span>
          </button>
        </div>
        {model.importing ? <ImportProgressBanner model={model} /> : null}
        {model.importCancelled ? <div className="info-banner stt-import-cancelled" role="status">{t("stt.importCancelled")}</div> : null}
        {model.failure !== null ? <p role="alert" className="error-copy">{failureText(model.failure, t)}</p> : null}
        <p className="capability-note">{t("stt.capabilityNotice")}</p>
      </div>
    </section>
  );
}

function ProjectScreen({ model }: { model: SttWorkspaceModel }) {
  const { t } = useI18n();
  const { saveState, title, busy } = model;
  const titleInput = useRef<HTMLInputElement>(null);
  // a project just started: its title takes the focus once it shows the project's name, which is selected
  useLayoutEffect(() => {
    const input = titleInput.current;
    if (!input || title !== model.project?.title || !model.takeTitleFocus()) return;
    input.setSelectionRange(0, input.value.length);
    input.focus();
  }, [title, model]);
  // the session's real source; before there is one, the source chosen for the next recording
  const footerSource: SessionSource = sessionSource(model.workspace.session) ?? model.source;
  // Enter commits the title and keeps the focus where the user is typing (a blur would drop it on the page)
  const titleKeys = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    event.currentTarget.scrollLeft = 0;
    void model.saveProject();
  };
  return (
    <section className="editor-page stt-page page-enter">
      <h1 className="sr-only">{t("stt.title")}</h1>
      <header className="editor-heading stt-editor-heading">
        <div className="editor-heading__title">
          <input
            ref={titleInput}
            className="editor-title-input stt-project-title"
            aria-label={t("stt.projectTitle")}
            maxLength={TITLE_MAX}
            value={title}
            onChange={(event) => model.editTitle(event.target.value)}
            onBlur={(event) => {
              event.currentTarget.scrollLeft = 0;
              void model.saveProject();
            }}
            onKeyDown={titleKeys}
          />
          <span className={`stt-save-state is-${saveState}`} aria-live="polite">
            <Icon name={saveState === "saved" ? "save" : "edit"} size={16} />
            {t(saveState === "saved" ? "stt.saved" : saveState === "saving" ? "stt.saving" : "stt.unsaved")}
          </span>
        </div>
        <div className="editor-heading__actions">
          <label className="global-search stt-search">
            <Icon name="search" size={18} />
            <input
              type="search"
              aria-label={t("stt.searchTranscript")}
              placeholder={t("stt.searchTranscript")}
              value={model.search}
              onChange={(event) => model.setSearch(event.target.value)}
            />
          </label>
          <button type="button" className="primary-button" disabled={busy || title.trim() === ""} onClick={() => void model.saveProject()}>
            <Icon name="save" size={18} />
            {t("stt.saveProject")}
          </button>
        </div>
      </header>
      <SourceBar model={model} />
      <Banners model={model} />
      <div className="stt-workspace">
        <Transcript model={model} />
        <Inspector model={model} />
      </div>
      <footer className="stt-document-status">
        <span>
          <Icon name={SOURCE_ICONS[footerSource]} size={16} />
          {t(SOURCE_NAMES[footerSource])} · {stateText(model, t)}
        </span>
        <span>{formatClock(model.elapsed)}</span>
        <span>{t("stt.segmentCount", { count: model.visible.length })}</span>
        <span>{t(saveState === "saved" ? "stt.saved" : "stt.unsaved")}</span>
      </footer>
      {model.conflictToken ? (
        <Modal title={t("tts.exportConflictTitle")} onClose={model.closeConflict}>
          <p>{t("tts.exportConflict")}</p>
          <div className="modal-actions">
            <button type="button" className="secondary-button" onClick={() => model.resolveExport("cancel")}>
              {t("common.cancel")}
            </button>
            <button type="button" className="secondary-button" onClick={() => model.resolveExport("keep_both")}>
              {t("tts.keepBoth")}
            </button>
            <button type="button" className="primary-button" onClick={() => model.resolveExport("replace")}>
              {t("tts.replace")}
            </button>
          </div>
        </Modal>
      ) : null}
    </section>
  );
}

/**
 * The open session's state in the list of sessions: being stopped, then still being transcribed, until it
 * has ended; the list's own entry may lag behind what the session does.
 */
function liveStateText(model: SttWorkspaceModel, t: (key: string) => string) {
  if (!model.stopping && isStillTranscribing(model.workspace)) return t("stt.stillTranscribing");
  return stateText(model, t);
}

function stateText(model: SttWorkspaceModel, t: (key: string) => string) {
  if (model.stopping) return t("stt.stopping");
  return t(`stt.state.${model.workspace.session?.state ?? "ready"}`);
}

function SourceBar({ model }: { model: SttWorkspaceModel }) {
  const { t } = useI18n();
  const { busy, ready, held, detectingSpeakers, supportsDesktopAudio, source, capability } = model;
  // a session being stopped captures nothing more, whatever state the core still holds for it
  const recording = model.recording && !model.stopping;
  const capturing = model.recording || held;
  // a session running, being stopped or still being transcribed: its settings stay as they are meanwhile
  const live = capturing || model.stopping !== null || isStillTranscribing(model.workspace);
  const locales = capability?.locales && capability.locales.length > 0 ? capability.locales : [model.locale];
  const noDesktop = source === "desktop" && !supportsDesktopAudio;
  const session = model.workspace.session;
  return (
    <section className={live ? "stt-source-bar is-live" : "stt-source-bar"} aria-label={t("stt.audioSource")}>
      <div className="stt-source-tabs">
        <button
          type="button"
          className={source === "microphone" ? "is-active" : undefined}
          aria-pressed={source === "microphone"}
          disabled={busy || detectingSpeakers}
          onClick={() => model.chooseSource("microphone")}
        >
          <Icon name="mic" size={18} />
          {t("stt.microphone")}
        </button>
        <button
          type="button"
          className={source === "desktop" ? "is-active" : undefined}
          aria-pressed={source === "desktop"}
          disabled={busy || detectingSpeakers || !supportsDesktopAudio}
          title={supportsDesktopAudio ? undefined : t("stt.desktopAudioUnavailable")}
          onClick={() => model.chooseSource("desktop")}
        >
          <Icon name="volume" size={18} />
          {t("stt.desktopAudio")}
        </button>
        <button
          type="button"
          disabled={!ready || busy || capturing}
          aria-describedby={session ? "stt-upload-adds-session" : undefined}
          onClick={model.upload}
        >
          <Icon name="upload" size={18} />
          {t("stt.uploadAudio")}
        </button>
      </div>
      <div className="stt-source-settings">
        {source === "microphone" ? (
          <div className="stt-device-row">
            <label className="stt-field">
              <span>{t("stt.microphone")}</span>
              <select value={model.deviceId} disabled={!ready || capturing} onChange={(event) => model.setDeviceId(event.target.value)}>
                {model.devices.length === 0 ? (
                  <option value={model.deviceId}>{t("stt.noMicrophone")}</option>
                ) : (
                  model.devices.map((device) => (
                    <option key={device.id} value={device.id}>
                      {device.id === "system-default" ? t("stt.defaultMicrophone") : device.label}
                    </option>
                  ))
                )}
              </select>
            </label>
            <button type="button" className="inline-test-button" disabled={!ready || capturing || busy} onClick={model.testMicrophone}>
              {t(model.microphoneTested ? "stt.microphoneReady" : "stt.testMicrophone")}
            </button>
          </div>
        ) : (
          <div className="desktop-audio-source">
            <strong>{t("stt.systemOutput")}</strong>
            <span>{t("stt.desktopAudioDescription")}</span>
          </div>
        )}
        <label className="stt-field">
          <span>{t("stt.locale")}</span>
          <select value={model.locale} disabled={capturing} onChange={(event) => model.setLocale(event.target.value)}>
            {locales.map((code) => (
              <option key={code} value={code}>
                {code}
              </option>
            ))}
          </select>
          <small>{t("stt.onDeviceRequired")}</small>
        </label>
        <SpeakerCountSelect model={model} disabled={capturing || detectingSpeakers} />
      </div>
      <div className="stt-capture-controls">
        <div className="recording-status" aria-live="polite">
          <strong>{stateText(model, t)}</strong>
          <span>{recording ? t(source === "desktop" ? "stt.capturingDesktop" : "stt.listening") : t("stt.noAudioCapture")}</span>
        </div>
        <div className="elapsed">
          <strong>{formatClock(model.elapsed)}</strong>
          <span>{t("stt.elapsed")}</span>
        </div>
        <button type="button" className="record-button" disabled={!ready || busy || noDesktop} onClick={model.record}>
          <Icon name={recording ? "pause" : source === "desktop" ? "volume" : "mic"} size={20} />
          {t(recording ? "stt.pause" : held ? "stt.resume" : "stt.record")}
        </button>
        <button type="button" className="stop-button" disabled={!session || !capturing || busy} onClick={model.stop}>
          <Icon name="stop" size={18} />
          {t("stt.stop")}
        </button>
        <button type="button" className="secondary-button stt-cancel-button" disabled={!session || !capturing || busy} onClick={model.cancel}>
          {t("common.cancel")}
        </button>
      </div>
    </section>
  );
}

function Banners({ model }: { model: SttWorkspaceModel }) {
  const { t } = useI18n();
  const session = model.workspace.session;
  const diarizationFailure =
    session?.diarizationErrorCode === "diarization_no_speech"
      ? "stt.diarizationNoSpeech"
      : session?.diarizationErrorCode === "diarization_model_missing"
        ? "stt.diarizationModelMissing"
        : "stt.diarizationFailed";
  return (
    <>
      {!model.ready ? (
        <div className="warning-banner" role="alert">
          {t(model.capability?.reasonCode === "desktop_runtime_required" ? "stt.desktopRequired" : "stt.localeUnavailable")}
        </div>
      ) : null}
      {model.failure !== null ? (
        <div className="warning-banner stt-failure" role="alert">
          <strong>{t("stt.actionFailed")}</strong> <span className="stt-failure__reason">{failureText(model.failure, t)}</span>
        </div>
      ) : null}
      {model.ready && model.deviceProblem !== null && model.source === "microphone" && model.project?.projectType === "stt_live" ? (
        <div className="warning-banner stt-device-problem" role="status">
          {isAppError(model.deviceProblem) && model.deviceProblem.code === MICROPHONE_UNAVAILABLE
            ? t("stt.microphoneMissing")
            : errorMessage(model.deviceProblem, t)}
        </div>
      ) : null}
      {model.importing ? <ImportProgressBanner model={model} /> : null}
      {model.importCancelled ? <div className="info-banner stt-import-cancelled" role="status">{t("stt.importCancelled")}</div> : null}
      {/* a stop waits for the recogniser to take in what was captured: the same work as after it */}
      {isStillTranscribing(model.workspace) || model.stopping ? (
        <div className="info-banner stt-transcribing" role="status">
          <span className="loading-spinner" aria-hidden="true" />
          {t("stt.stillTranscribing")}
        </div>
      ) : null}
      {model.workspace.waitingForModel ? (
        <div className="info-banner stt-waiting-for-model" role="status">{t("stt.chunksWaitingForModel")}</div>
      ) : null}
      {model.workspace.chunkNotWritten ? (
        <div className="error-banner stt-chunk-not-written" role="alert">{t("stt.chunkNotWritten")}</div>
      ) : null}
      {model.detectingSpeakers ? (
        <div className="info-banner" role="status">
          <span className="loading-spinner" aria-hidden="true" />
          {t("stt.detectingSpeakers")}
        </div>
      ) : null}
      {session?.diarizationState === "failed" ? <div className="warning-banner">{t(diarizationFailure)}</div> : null}
      {model.exportedFile !== null ? <div className="success-banner">{t("stt.exported", { file: model.exportedFile })}</div> : null}
      {model.workspace.recoveries.length > 0 ? (
        <div className="recovery-strip">
          <strong>{t("stt.recoveryAvailable")}</strong>
          {model.workspace.recoveries.map((entry) => (
            <div key={entry.sessionId} className="recovery-strip__entry">
              <span>{t("stt.recoverySegments", { count: entry.segmentCount })}</span>
              <button type="button" className="secondary-button" disabled={model.busy} onClick={() => model.recover(entry.sessionId)}>
                <Icon name="restore" size={16} />
                {t("stt.recover")}
              </button>
              <button type="button" className="secondary-button danger-text" disabled={model.busy} onClick={() => model.deleteRecovery(entry.sessionId)}>
                <Icon name="trash" size={16} />
                {t("common.delete")}
              </button>
            </div>
          ))}
        </div>
      ) : null}
    </>
  );
}

function ImportProgressBanner({ model }: { model: SttWorkspaceModel }) {
  const { t } = useI18n();
  const importing = model.importing;
  // while the core's dialog is open nothing is picked yet: the first progress says that a file is on its way
  if (!importing?.progress) return null;
  const percent = importPercent(importing.progress);
  return (
    <div className="info-banner stt-import-progress" role="status">
      <span className="loading-spinner" aria-hidden="true" />
      <div className="stt-import-progress__body">
        <span>
          {t(importStageKey(importing.progress))} {percent}% · {t("stt.elapsed")} {formatClock(Math.max(0, model.now - importing.startedAt))}
        </span>
        <progress max={100} value={percent} aria-label={t("stt.importProgress")} />
      </div>
      <button type="button" className="secondary-button stt-cancel-import" disabled={!importing.projectId} onClick={model.cancelImport}>
        {t("stt.cancelImport")}
      </button>
    </div>
  );
}

function Transcript({ model }: { model: SttWorkspaceModel }) {
  const { t } = useI18n();
  const { visible, interim, workspace } = model;
  const deleted = restorableSegments(workspace.segments);
  const area = useRef<HTMLElement>(null);
  const rows = useRef<HTMLDivElement>(null);
  const land = useFocusLanding();
  /** A deleted segment's row goes: the focus goes to the row that takes its place, else the one before, else the transcript. */
  const deleteSegment = (segmentId: string, control: Element) => {
    land(nextRowLanding(rows.current, control, ".segment-row", [""], () => area.current));
    model.setDeleted(segmentId, true);
  };
  /** A restored segment's row comes back: the focus goes to it from the restore button that goes. */
  const restoreSegment = (segmentId: string) => {
    land(() => rows.current?.querySelector<HTMLElement>(`.segment-row[data-segment-id="${CSS.escape(segmentId)}"]`) ?? null);
    model.setDeleted(segmentId, false);
  };
  return (
    <section ref={area} className="transcript-area stt-transcript-canvas" aria-label={t("stt.transcriptCanvas")} tabIndex={-1}>
      <div className="transcript-summary">
        <strong>{t("stt.transcriptCanvas")}</strong>
        <span>{t("stt.segmentCount", { count: visible.length })}</span>
        <span>{t(model.recording && !model.stopping ? "stt.liveTranscript" : "stt.editTranscript")}</span>
      </div>
      <div ref={rows} className="segment-list transcript-document">
        {visible.length === 0 && !interim ? (
          <div className="empty-state compact">
            <p>{t("stt.emptyTranscript")}</p>
          </div>
        ) : null}
        {visible.map((segment, index) => (
          <SegmentRow key={segment.id} model={model} segment={segment} number={index + 1} onDelete={deleteSegment} />
        ))}
        {interim ? (
          <div className="transcript-live-line" aria-live="polite">
            <span className="segment-time">{formatClock(interim.startMs)}</span>
            <span className="transcript-live-line__text">{interim.text}</span>
            <span className="live-pill">{t("stt.live")}</span>
          </div>
        ) : null}
        {workspace.segmentsNextAfterPosition !== null && model.search === "" ? (
          <button type="button" className="secondary-button load-more-segments" disabled={model.busy} onClick={() => void model.loadMore()}>
            {t("stt.loadMoreSegments")}
          </button>
        ) : null}
      </div>
      {deleted.length > 0 ? (
        <div className="deleted-segments">
          {deleted.map((segment) => (
            <button key={segment.id} type="button" className="secondary-button" disabled={model.busy} onClick={() => restoreSegment(segment.id)}>
              <Icon name="undo" size={16} />
              {t("common.restore")}: {segment.editedText.slice(0, RESTORE_PREVIEW)}
            </button>
          ))}
        </div>
      ) : null}
    </section>
  );
}

function SegmentRow({
  model,
  segment,
  number,
  onDelete,
}: {
  model: SttWorkspaceModel;
  segment: TranscriptSegment;
  number: number;
  onDelete: (segmentId: string, control: Element) => void;
}) {
  const { t } = useI18n();
  const selected = model.selected?.id === segment.id;
  const classes = ["segment-row", "transcript-paragraph", selected ? "is-selected" : "", speakerClass(segment.speakerLabel) ?? ""]
    .filter(Boolean)
    .join(" ");
  const confidence = segment.confidence === null ? "—" : segment.confidence.toFixed(2);
  const select = () => model.setSelectedId(segment.id);
  const keys = (event: KeyboardEvent<HTMLDivElement>) => {
    // only the row itself: Enter and Space inside its inputs type as usual
    if (event.target !== event.currentTarget) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      select();
    }
  };
  return (
    <div
      className={classes}
      data-segment-id={segment.id}
      role="group"
      aria-label={`${t("stt.segment")} ${number}`}
      tabIndex={0}
      onClick={select}
      onKeyDown={keys}
    >
      <span className="segment-number">{number}</span>
      <span className="segment-time">
        <span>{formatClock(segment.startMs)}</span>
        <span>{formatClock(segment.endMs)}</span>
      </span>
      <div className="segment-body">
        <input
          className="segment-speaker"
          aria-label={t("stt.speaker")}
          placeholder={t("stt.speaker")}
          value={segment.speakerLabel ?? ""}
          onFocus={() => model.focusSegment(segment.id)}
          onChange={(event) => model.editSegment(segment.id, { speakerLabel: event.target.value })}
          onBlur={() => model.leaveSegment(segment.id)}
        />
        <textarea
          aria-label={`${t("stt.segment")} ${number}`}
          rows={textRows(segment.editedText)}
          value={segment.editedText}
          onFocus={() => model.focusSegment(segment.id)}
          onChange={(event) => model.editSegment(segment.id, { editedText: event.target.value })}
          onBlur={() => model.leaveSegment(segment.id)}
        />
      </div>
      <button
        type="button"
        className={segment.uncertain ? "confidence is-uncertain" : "confidence"}
        // the shown confidence is part of the name, so speech input finds the button by what it shows
        aria-label={`${t("stt.toggleUncertain")} ${confidence}`}
        aria-pressed={segment.uncertain}
        onClick={(event) => {
          event.stopPropagation();
          model.toggleUncertain(segment);
        }}
      >
        {confidence}
      </button>
      <button
        type="button"
        className="icon-button danger-text"
        aria-label={t("common.delete")}
        disabled={model.busy}
        onClick={(event) => {
          event.stopPropagation();
          onDelete(segment.id, event.currentTarget);
        }}
      >
        <Icon name="trash" size={18} />
      </button>
    </div>
  );
}

function Sessions({ model }: { model: SttWorkspaceModel }) {
  const { t, formatDate } = useI18n();
  const { workspace, busy } = model;
  const current = workspace.session?.id ?? null;
  return (
    <section className="inspector-section stt-sessions" aria-labelledby="stt-sessions-heading">
      <h2 id="stt-sessions-heading">{t("stt.sessions")}</h2>
      {workspace.sessions.length === 0 ? (
        <p className="inline-notice">{t("stt.noSessions")}</p>
      ) : (
        <ul className="stt-session-list">
          {workspace.sessions.map((entry) => (
            <li key={entry.id}>
              <button
                type="button"
                className={entry.id === current ? "stt-session-entry is-active" : "stt-session-entry"}
                aria-current={entry.id === current ? "true" : undefined}
                disabled={busy}
                onClick={() => model.openSession(entry.id)}
              >
                <strong>{sourceName(entry, t)}</strong>
                <span>
                  {formatDate(entry.createdAt)} · {formatClock(entry.durationMs)}
                </span>
                <span>
                  {t("stt.segmentCount", { count: entry.segmentCount })} · {entry.id === current ? liveStateText(model, t) : t(`stt.state.${entry.state}`)}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {current ? (
        <p id="stt-upload-adds-session" className="inline-notice">
          {t("stt.uploadAddsSession")}
        </p>
      ) : null}
    </section>
  );
}

function Inspector({ model }: { model: SttWorkspaceModel }) {
  const { t } = useI18n();
  const { workspace, selected, busy } = model;
  const session = workspace.session;
  return (
    <aside className="transcript-inspector">
      <Sessions model={model} />
      <section className="inspector-section">
        <label className="stt-field">
          <span>{t("stt.notes")}</span>
          <textarea
            maxLength={NOTES_MAX}
            placeholder={t("stt.notes")}
            value={workspace.notes}
            onChange={(event) => model.setNotes(event.target.value)}
            onBlur={() => void model.saveProject()}
          />
        </label>
        <small className="notes-count">
          {workspace.notes.length}/{NOTES_MAX}
        </small>
      </section>
      <section className="inspector-section">
        <h2>{t("stt.bookmarks")}</h2>
        {workspace.bookmarks.length === 0 ? (
          <p className="inline-notice">{t("stt.noBookmarks")}</p>
        ) : (
          <ul className="bookmark-list">
            {workspace.bookmarks.map((bookmark) => (
              <li key={bookmark.id}>
                {formatClock(bookmark.positionMs)} · {bookmark.label}
              </li>
            ))}
          </ul>
        )}
        <button type="button" className="secondary-button" disabled={!session} onClick={model.addBookmark}>
          <Icon name="plus" size={16} />
          {t("stt.addBookmark")}
        </button>
      </section>
      <section className="inspector-section">
        <h2>{t("stt.editTools")}</h2>
        <div className="button-pair">
          <button type="button" className="secondary-button" disabled={!selected || !splitValues(selected)} onClick={model.split}>
            {t("stt.splitAtCursor")}
          </button>
          <button type="button" className="secondary-button" disabled={!selected} onClick={model.merge}>
            {t("stt.mergeNext")}
          </button>
        </div>
      </section>
      <section className="inspector-section">
        <h2>{t("stt.exportTranscript")}</h2>
        <div className="format-buttons">
          {EXPORT_FORMATS.map((format) => (
            <button
              key={format}
              type="button"
              className="secondary-button"
              disabled={model.visible.length === 0 || busy}
              onClick={() => model.exportTranscript(format)}
            >
              {format.toUpperCase()}
            </button>
          ))}
        </div>
      </section>
      <p className="capability-note">{t("stt.capabilityNotice")}</p>
    </aside>
  );
}
