// The rules of the speech-to-text workspace that need no screen: the clock, the elapsed time, the search
// filter, speaker colours, text-area rows, split values, the live events, and how a reloaded workspace is
// merged into the one on screen without losing what the user typed or loaded.

import { emptySttWorkspace } from "../../bridge/sample";
import type { SttSessionSummary, SttWorkspaceData } from "../../bridge/types";
import { codePointLength } from "../tts/effects";

export interface TranscriptSegment {
  id: string;
  sessionId: string;
  position: number;
  startMs: number;
  endMs: number;
  originalText: string;
  editedText: string;
  confidence: number | null;
  speakerLabel: string | null;
  uncertain: boolean;
  revision: number;
  deleted: boolean;
}

export interface SttSession {
  id: string;
  projectId: string;
  sourceKind: string;
  locale: string;
  state: string;
  engineId: string | null;
  inputDeviceId: string | null;
  elapsedMs: number;
  rawRecordingEnabled: boolean;
  lastErrorCode: string | null;
  requestedSpeakerCount: number;
  detectedSpeakerCount: number;
  diarizationState: string;
  diarizationErrorCode: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface SttCapability {
  engineId: string;
  available: boolean;
  offlineGuaranteed: boolean;
  locales?: string[];
  reasonCode: string | null;
  supportsDesktopAudio?: boolean;
  [key: string]: unknown;
}

export interface InputDevice {
  id: string;
  label: string;
  isDefault: boolean;
}

export interface Workspace {
  session: SttSession | null;
  segments: TranscriptSegment[];
  segmentsNextAfterPosition: number | null;
  notes: string;
  bookmarks: { id: string; label: string; positionMs: number }[];
  recoveries: { sessionId: string; segmentCount: number }[];
  sessions: SttSessionSummary[];
  /** The core still recognises audio the session captured. */
  transcribing: boolean;
  /** Captured audio waits that nothing can recognise: the session's speech model is gone. */
  waitingForModel: boolean;
  /** A part of the recording could not be written (a full disk). */
  chunkNotWritten: boolean;
}

/** The payload of "stt-import-progress". */
export interface ImportProgress {
  projectId: string;
  /** The copy, its digest, then the recognition; each goes from 0 to the whole recording. */
  stage?: "copy" | "digest" | "recognition";
  processedMs: number;
  totalMs: number;
}

/** The payload of "stt-interim". */
export interface InterimLine {
  sessionId: string;
  text: string;
  startMs: number;
}

/** The core's answer as the view holds it; an absent cursor is no cursor. */
export function workspaceOf(answer: SttWorkspaceData): Workspace {
  return {
    session: (answer.session as SttSession | null) ?? null,
    segments: (answer.segments ?? []) as unknown as TranscriptSegment[],
    segmentsNextAfterPosition: answer.segmentsNextAfterPosition ?? null,
    notes: answer.notes ?? "",
    bookmarks: answer.bookmarks ?? [],
    recoveries: answer.recoveries ?? [],
    sessions: answer.sessions ?? [],
    transcribing: answer.transcribing === true,
    waitingForModel: answer.waitingForModel === true,
    chunkNotWritten: answer.chunkNotWritten === true,
  };
}

/** Where a session's audio came from: an imported file, the desktop's output, or the microphone. */
export type SessionSource = "file" | "desktop" | "microphone";

export function sessionSource(session: { sourceKind: string; inputDeviceId: string | null } | null): SessionSource | null {
  if (!session) return null;
  if (session.sourceKind === "import") return "file";
  return session.inputDeviceId === "desktop-default" ? "desktop" : "microphone";
}

/** What the import is doing, as the banner names it. */
export function importStageKey(progress: ImportProgress | null): "stt.importCopying" | "stt.importHashing" | "stt.importing" {
  if (progress?.stage === "copy") return "stt.importCopying";
  if (progress?.stage === "digest") return "stt.importHashing";
  return "stt.importing";
}

/** The share of the import's current stage done, 0 to 100. */
export function importPercent(progress: ImportProgress | null): number {
  if (!progress || progress.totalMs <= 0) return 0;
  return Math.min(100, Math.max(0, Math.floor((progress.processedMs * 100) / progress.totalMs)));
}

/**
 * A merge answered: the merged segment takes its place, and the next live segment after it, whose text it
 * absorbed, leaves the loaded list (shown again it would repeat that text, and it is no restorable deletion).
 */
export function applyMerge(workspace: Workspace, merged: TranscriptSegment): Workspace {
  const before = workspace.segments.find((segment) => segment.id === merged.id);
  if (!before) return workspace;
  const absorbed = workspace.segments
    .filter((segment) => !segment.deleted && segment.position > before.position)
    .reduce<TranscriptSegment | null>((first, segment) => (first === null || segment.position < first.position ? segment : first), null);
  const segments = workspace.segments
    .filter((segment) => segment.id !== absorbed?.id)
    .map((segment) => (segment.id === merged.id ? merged : segment));
  return { ...workspace, segments };
}

export const emptyWorkspace = (): Workspace => workspaceOf(emptySttWorkspace());

const twoDigits = (value: number) => String(value).padStart(2, "0");

/** Milliseconds as hh:mm:ss; hours are not capped. */
export function formatClock(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  return [hours, minutes, seconds % 60].map(twoDigits).join(":");
}

export const isRecording = (session: SttSession | null) => session?.state === "recording";
/** A stopped or paused session whose captured audio is still being recognised: its transcript is not whole yet. */
export const isStillTranscribing = (workspace: Workspace) => workspace.transcribing && !isRecording(workspace.session);
export const isHeld = (session: SttSession | null) => session?.state === "paused" || session?.state === "recoverable";

/** The time recorded so far: the stored time, plus the time since the last change while recording. */
export function elapsedOf(session: SttSession | null, now: number): number {
  if (!session) return 0;
  if (!isRecording(session)) return session.elapsedMs;
  return session.elapsedMs + Math.max(0, now - session.updatedAt);
}

/**
 * The clock of a live session as the page counts it: the time captured (recording, less pauses), which a
 * recogniser slower than real time would otherwise hold back, standing still from the press on Stop.
 * `capturedMs` is what the closed stretches of recording hold; `since` is when the open one began.
 */
export interface CaptureClock {
  sessionId: string | null;
  capturedMs: number;
  since: number | null;
  stopped: boolean;
}

export const NO_CAPTURE_CLOCK: CaptureClock = { sessionId: null, capturedMs: 0, since: null, stopped: false };

/** The clock after looking at the session at `now`; `stoppedAt` is when a stop of this session was sent. */
export function advanceCaptureClock(clock: CaptureClock, session: SttSession | null, now: number, stoppedAt: number | null): CaptureClock {
  if (!session) return NO_CAPTURE_CLOCK;
  if (clock.sessionId !== session.id) {
    // a session first seen: what the core has stored, and the time since while it records
    const recording = isRecording(session) && stoppedAt === null;
    return { sessionId: session.id, capturedMs: elapsedOf(session, now), since: recording ? now : null, stopped: stoppedAt !== null };
  }
  if (clock.stopped) return clock;
  const close = (at: number) => (clock.since === null ? clock.capturedMs : clock.capturedMs + Math.max(0, at - clock.since));
  if (stoppedAt !== null) return { ...clock, capturedMs: close(stoppedAt), since: null, stopped: true };
  if (isRecording(session)) return clock.since === null ? { ...clock, since: now } : clock;
  if (clock.since !== null) return { ...clock, capturedMs: close(now), since: null, stopped: !isHeld(session) };
  return isHeld(session) ? clock : { ...clock, stopped: true };
}

/**
 * What the clock shows: the captured time while the session records, is held or is being stopped and
 * transcribed; once it has ended, the elapsed time the core stored.
 */
export function clockReading(clock: CaptureClock, workspace: Workspace, now: number, stopping: boolean): number {
  const session = workspace.session;
  if (!session || clock.sessionId !== session.id) return elapsedOf(session, now);
  const ended = !isRecording(session) && !isHeld(session) && !stopping && !workspace.transcribing;
  if (ended) return session.elapsedMs;
  return clock.capturedMs + (clock.since === null ? 0 : Math.max(0, now - clock.since));
}

/** The deletions a restore can undo: a segment a merge absorbed hands its text over and is none of them. */
export function restorableSegments(segments: TranscriptSegment[]): TranscriptSegment[] {
  return segments.filter((segment) => segment.deleted && segment.editedText !== "");
}

/** The segments shown: not deleted, and matching the trimmed search in their text or speaker. */
export function visibleSegments(segments: TranscriptSegment[], search: string): TranscriptSegment[] {
  const needle = search.trim().toLowerCase();
  return segments.filter(
    (segment) =>
      !segment.deleted &&
      (needle === "" ||
        segment.editedText.toLowerCase().includes(needle) ||
        (segment.speakerLabel ?? "").toLowerCase().includes(needle)),
  );
}

/** The colour class of a speaker label "Speaker 1" to "Speaker 10", written exactly so. */
export function speakerClass(label: string | null): string | null {
  const match = /^Speaker ([1-9]|10)$/.exec(label ?? "");
  return match ? `speaker-${match[1]}` : null;
}

/** Rows of a segment's text area: one per 92 code points, at least two. */
export function textRows(text: string): number {
  return Math.max(2, Math.ceil(codePointLength(text) / 92));
}

/** Where the split button cuts a segment: the middle of its time and of its text; null below two code points. */
export function splitValues(segment: TranscriptSegment): { splitMs: number; splitIndex: number } | null {
  const length = codePointLength(segment.editedText);
  if (length < 2) return null;
  return { splitMs: Math.floor((segment.startMs + segment.endMs) / 2), splitIndex: Math.floor(length / 2) };
}

/** A committed segment of the live session: appended once, and it ends the interim line. */
export function applySegmentEvent(
  workspace: Workspace,
  interim: InterimLine | null,
  segment: TranscriptSegment,
): { workspace: Workspace; interim: InterimLine | null } {
  if (!workspace.session || segment.sessionId !== workspace.session.id) return { workspace, interim };
  const loaded = workspace.segments.some((entry) => entry.id === segment.id);
  return {
    workspace: loaded ? workspace : { ...workspace, segments: [...workspace.segments, segment] },
    interim: null,
  };
}

/** An interim line of the live session; one of another session is ignored. */
export function applyInterimEvent(workspace: Workspace, interim: InterimLine | null, line: InterimLine): InterimLine | null {
  return workspace.session && line.sessionId === workspace.session.id ? line : interim;
}

/** What the view keeps through a reload: segments being edited and notes not yet saved. */
export interface LocalEdits {
  segmentIds: ReadonlySet<string>;
  notes: boolean;
}

/**
 * Merges a reloaded workspace into the one on screen. A reload answers the first page only, so segments of
 * later pages and those that arrived as events stay, and so does the later cursor; segments being edited
 * keep their typed text and loaded revision (a save then meets a change made meanwhile as a revision
 * conflict instead of overwriting it), and unsaved notes stay. Another session replaces everything.
 */
export function mergeWorkspace(current: Workspace, answer: Workspace, local: LocalEdits): Workspace {
  const notes = local.notes ? current.notes : answer.notes;
  if (!current.session || !answer.session || current.session.id !== answer.session.id) {
    return { ...answer, notes };
  }
  const loaded = new Map(current.segments.map((segment) => [segment.id, segment]));
  const answered = new Set(answer.segments.map((segment) => segment.id));
  const updated = answer.segments.map((segment) => {
    const mine = loaded.get(segment.id);
    return mine && local.segmentIds.has(segment.id) ? mine : segment;
  });
  // what the answer's page covers it answers for: a loaded segment missing there is gone (a merge absorbed it)
  const covered = answer.segments.reduce((max, segment) => Math.max(max, segment.position), -1);
  const kept = current.segments.filter((segment) => !answered.has(segment.id) && segment.position > covered);
  // a stable sort keeps the loaded order where positions tie
  const segments = [...updated, ...kept].sort((a, b) => a.position - b.position);
  return { ...answer, segments, notes, segmentsNextAfterPosition: laterCursor(current, answer) };
}

/** The cursor that lies further along; null (everything loaded) when the view holds more than the answer. */
function laterCursor(current: Workspace, answer: Workspace): number | null {
  const theirs = answer.segmentsNextAfterPosition;
  const mine = current.segmentsNextAfterPosition;
  if (theirs === null) return null;
  if (mine === null) {
    const furthest = current.segments.reduce((max, segment) => Math.max(max, segment.position), -1);
    return furthest > theirs ? null : theirs;
  }
  return Math.max(mine, theirs);
}

/** Replaces loaded segments by id with the ones a command answered. */
export function replaceSegments(workspace: Workspace, answered: TranscriptSegment[]): Workspace {
  const byId = new Map(answered.map((segment) => [segment.id, segment]));
  return { ...workspace, segments: workspace.segments.map((segment) => byId.get(segment.id) ?? segment) };
}
