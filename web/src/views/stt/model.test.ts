import { describe, expect, it } from "vitest";
import {
  advanceCaptureClock,
  clockReading,
  NO_CAPTURE_CLOCK,
  applyInterimEvent,
  applyMerge,
  applySegmentEvent,
  elapsedOf,
  emptyWorkspace,
  formatClock,
  importPercent,
  importStageKey,
  isStillTranscribing,
  mergeWorkspace,
  workspaceOf,
  restorableSegments,
  sessionSource,
  speakerClass,
  splitValues,
  textRows,
  visibleSegments,
  type SttSession,
  type TranscriptSegment,
  type Workspace,
} from "./model";

const session = (patch: Partial<SttSession> = {}): SttSession => ({
  id: "s1", projectId: "p1", sourceKind: "live", locale: "en-US", state: "completed", engineId: null,
  inputDeviceId: "system-default", elapsedMs: 5_000, rawRecordingEnabled: false, lastErrorCode: null,
  requestedSpeakerCount: 1, detectedSpeakerCount: 0, diarizationState: "not_requested", diarizationErrorCode: null,
  createdAt: 0, updatedAt: 10_000, ...patch,
});

const segment = (position: number, patch: Partial<TranscriptSegment> = {}): TranscriptSegment => ({
  id: `g${position}`, sessionId: "s1", position, startMs: position * 1000, endMs: position * 1000 + 900,
  originalText: `text ${position}`, editedText: `text ${position}`, confidence: 0.9, speakerLabel: null,
  uncertain: false, revision: 1, deleted: false, ...patch,
});

const workspace = (segments: TranscriptSegment[], patch: Partial<Workspace> = {}): Workspace => ({
  ...emptyWorkspace(), session: session(), segments, ...patch,
});

const range = (from: number, to: number, patch: Partial<TranscriptSegment> = {}) =>
  Array.from({ length: to - from }, (_, i) => segment(from + i, patch));

describe("formatClock", () => {
  it.each([
    [0, "00:00:00"],
    [59_999, "00:00:59"],
    [61_000, "00:01:01"],
    [3_600_000, "01:00:00"],
    [100 * 3_600_000 + 5_000, "100:00:05"],
    [-4_000, "00:00:00"],
  ])("%d ms is %s", (ms, shown) => {
    expect(formatClock(ms)).toBe(shown);
  });
});

describe("elapsed time", () => {
  it.each([
    ["recording: the stored time plus the time since the last change", session({ state: "recording" }), 13_500, 8_500],
    ["recording, clock behind the last change: never less than stored", session({ state: "recording" }), 9_000, 5_000],
    ["paused: stands still", session({ state: "paused" }), 60_000, 5_000],
    ["no session", null, 60_000, 0],
  ])("%s", (_name, shown, now, elapsed) => {
    expect(elapsedOf(shown, now)).toBe(elapsed);
  });
});

describe("a stopped session still being transcribed", () => {
  it.each([
    ["completed, its audio still recognised", "completed", true, true],
    ["paused, its audio still recognised", "paused", true, true],
    ["recording: the recording itself is shown", "recording", true, false],
    ["completed and whole", "completed", false, false],
  ])("%s", (_, state, transcribing, shown) => {
    expect(isStillTranscribing(workspace([], { session: session({ state }), transcribing }))).toBe(shown);
  });

  it("reads the answer's flag, absent as false", () => {
    const answer = { ...emptyWorkspace(), session: session() } as unknown as Parameters<typeof workspaceOf>[0];
    expect(workspaceOf(answer).transcribing).toBe(false);
    expect(workspaceOf({ ...answer, transcribing: true }).transcribing).toBe(true);
  });
});

describe("visible segments", () => {
  const segments = [
    segment(0, { editedText: "Hello World" }),
    segment(1, { editedText: "nothing here", speakerLabel: "Ana" }),
    segment(2, { editedText: "world again", deleted: true }),
    segment(3, { editedText: "Another WORLD" }),
  ];
  it.each([
    ["", ["g0", "g1", "g3"]],
    ["   ", ["g0", "g1", "g3"]],
    [" world ", ["g0", "g3"]],
    ["ana", ["g1"]],
    ["absent", []],
  ])("search %j shows %j", (search, ids) => {
    expect(visibleSegments(segments, search).map((entry) => entry.id)).toEqual(ids);
  });
});

describe("speaker colour classes", () => {
  it.each([
    ["Speaker 1", "speaker-1"],
    ["Speaker 10", "speaker-10"],
    ["Speaker 11", null],
    ["Speaker 0", null],
    ["speaker 2", null],
    ["Speaker 2 ", null],
    [null, null],
  ])("%j gets %j", (label, shown) => {
    expect(speakerClass(label)).toBe(shown);
  });
});

describe("text rows and split values", () => {
  it.each([
    ["", 2],
    ["x".repeat(184), 2],
    ["x".repeat(185), 3],
    ["😀".repeat(185), 3],
  ])("text of %#: %d rows", (text, rows) => {
    expect(textRows(text)).toBe(rows);
  });

  it.each([
    ["one code point", "a", null],
    ["one astral code point", "😀", null],
    ["two astral code points", "😀😀", { splitMs: 1_450, splitIndex: 1 }],
    ["five", "abcde", { splitMs: 1_450, splitIndex: 2 }],
  ])("%s", (_name, editedText, values) => {
    expect(splitValues(segment(1, { editedText, endMs: 1_900 }))).toEqual(values);
  });
});

describe("live events", () => {
  const interim = { sessionId: "s1", text: "hel", startMs: 2_000 };
  it.each([
    ["a new segment of the session is appended and ends the interim line", segment(2), ["g0", "g1", "g2"], null],
    ["a segment already loaded changes nothing but the interim line", segment(1, { editedText: "other" }), ["g0", "g1"], null],
    ["a segment of another session changes nothing", segment(2, { sessionId: "s2" }), ["g0", "g1"], interim],
  ])("%s", (_name, arrived, ids, line) => {
    const before = workspace(range(0, 2));
    const after = applySegmentEvent(before, interim, arrived);
    expect(after.workspace.segments.map((entry) => entry.id)).toEqual(ids);
    expect(after.workspace.segments[1].editedText).toBe("text 1");
    expect(after.interim).toEqual(line);
  });

  it("takes interim lines of the session only", () => {
    const shown = workspace([]);
    expect(applyInterimEvent(shown, null, { sessionId: "s1", text: "a", startMs: 0 })).toEqual({ sessionId: "s1", text: "a", startMs: 0 });
    expect(applyInterimEvent(shown, interim, { sessionId: "s9", text: "b", startMs: 0 })).toBe(interim);
    expect(applyInterimEvent(emptyWorkspace(), null, interim)).toBeNull();
  });
});

describe("merging a reloaded workspace", () => {
  const none = { segmentIds: new Set<string>(), notes: false };

  it("keeps the pages loaded after the first and the later cursor", () => {
    const shown = workspace(range(0, 300), { segmentsNextAfterPosition: null });
    const answer = workspace(range(0, 250, { revision: 2 }), { segmentsNextAfterPosition: 249 });
    const merged = mergeWorkspace(shown, answer, none);
    expect(merged.segments).toHaveLength(300);
    expect(merged.segments[0].revision).toBe(2);
    expect(merged.segments[299].id).toBe("g299");
    expect(merged.segmentsNextAfterPosition).toBeNull();
  });

  it.each([
    ["one page loaded of two", 250, 249, 249, 249],
    ["two pages loaded of three", 500, 499, 249, 499],
    ["a short session grown past a page", 3, null, 249, 249],
    ["everything in the answer", 10, 249, null, null],
  ])("cursor: %s", (_name, loaded, mine, theirs, kept) => {
    const shown = workspace(range(0, loaded), { segmentsNextAfterPosition: mine });
    const answer = workspace(range(0, Math.min(loaded, 250)), { segmentsNextAfterPosition: theirs });
    expect(mergeWorkspace(shown, answer, none).segmentsNextAfterPosition).toBe(kept);
  });

  it("keeps typed text and its loaded revision for a segment being edited, and unsaved notes", () => {
    const shown = workspace([segment(0), segment(1, { editedText: "typed by me" })], { notes: "my notes" });
    const answer = workspace([segment(0, { revision: 2, editedText: "theirs" }), segment(1, { revision: 3, editedText: "theirs" })], { notes: "" });
    const merged = mergeWorkspace(shown, answer, { segmentIds: new Set(["g1"]), notes: true });
    expect(merged.segments.map((entry) => [entry.editedText, entry.revision])).toEqual([["theirs", 2], ["typed by me", 1]]);
    expect(merged.notes).toBe("my notes");
    expect(mergeWorkspace(shown, answer, none).notes).toBe("");
  });

  it("keeps segments that arrived as events, in position order with the answer's", () => {
    const shown = workspace([segment(0), segment(1), segment(2)]);
    const answer = workspace([segment(0), segment(1)]);
    expect(mergeWorkspace(shown, answer, none).segments.map((entry) => entry.id)).toEqual(["g0", "g1", "g2"]);
  });

  it("drops a loaded segment the answer's page no longer holds, as a merge elsewhere leaves it", () => {
    const shown = workspace([segment(0), segment(1), segment(2), segment(3)]);
    const answer = workspace([segment(0), segment(1, { editedText: "text 1 text 2", revision: 2 }), segment(3)]);
    expect(mergeWorkspace(shown, answer, none).segments.map((entry) => entry.id)).toEqual(["g0", "g1", "g3"]);
  });

  it("replaces everything when the answer holds another session or none", () => {
    const shown = workspace(range(0, 300));
    const other = workspace(range(0, 2, { sessionId: "s2" }), { session: session({ id: "s2" }) });
    expect(mergeWorkspace(shown, other, none).segments).toHaveLength(2);
    expect(mergeWorkspace(shown, emptyWorkspace(), none).segments).toEqual([]);
  });
});

describe("merges, restores and sources", () => {
  it.each([
    ["the next segment", [segment(0), segment(1), segment(2)], ["g0", "g2"]],
    ["over a deletion to the next live one", [segment(0), segment(1, { deleted: true }), segment(2), segment(3)], ["g0", "g1", "g3"]],
    ["in position order, not list order", [segment(0), segment(3), segment(2)], ["g0", "g3"]],
  ])("a merge drops what it absorbed: %s", (_name, segments, ids) => {
    const merged = segment(0, { editedText: "joined", revision: 2 });
    const after = applyMerge(workspace(segments), merged);
    expect(after.segments.map((entry) => entry.id)).toEqual(ids);
    expect(after.segments[0]).toEqual(merged);
  });

  it("offers real deletions for restore, never a segment a merge absorbed", () => {
    const segments = [segment(0), segment(1, { deleted: true }), segment(2, { deleted: true, editedText: "" })];
    expect(restorableSegments(segments).map((entry) => entry.id)).toEqual(["g1"]);
  });

  it.each([
    [{ sourceKind: "import", inputDeviceId: null }, "file"],
    [{ sourceKind: "live", inputDeviceId: "desktop-default" }, "desktop"],
    [{ sourceKind: "live", inputDeviceId: "system-default" }, "microphone"],
    [null, null],
  ])("the source of %j is %s", (given, source) => {
    expect(sessionSource(given)).toBe(source);
  });

  it.each([
    [null, 0],
    [{ projectId: "p", processedMs: 0, totalMs: 0 }, 0],
    [{ projectId: "p", processedMs: 42_000, totalMs: 84_000 }, 50],
    [{ projectId: "p", processedMs: 90_000, totalMs: 84_000 }, 100],
  ])("import progress %j is %i %", (progress, percent) => {
    expect(importPercent(progress)).toBe(percent);
  });

  it.each([
    [null, "stt.importing"],
    [{ projectId: "p", stage: "copy" as const, processedMs: 1, totalMs: 2 }, "stt.importCopying"],
    [{ projectId: "p", stage: "digest" as const, processedMs: 1, totalMs: 2 }, "stt.importHashing"],
    [{ projectId: "p", stage: "recognition" as const, processedMs: 1, totalMs: 2 }, "stt.importing"],
  ])("the import stage of %j reads %s", (progress, key) => {
    expect(importStageKey(progress)).toBe(key);
  });
});

describe("the live clock", () => {
  // One session seen by the page at each step (its state, what the core stored, when; a stop sent at), and
  // the clock read then. The core's elapsed time follows the recogniser: it lags behind what was captured
  // when the recogniser is slower than real time, and the clock does not.
  type Step = { at: number; state: string; elapsedMs: number; updatedAt: number; stopAt?: number; transcribing?: boolean; shows: number };
  const cases: [string, Step[]][] = [
    ["a recogniser at half speed, then Stop", [
      { at: 0, state: "recording", elapsedMs: 0, updatedAt: 0, shows: 0 },
      { at: 4_000, state: "recording", elapsedMs: 2_000, updatedAt: 4_000, shows: 4_000 },
      { at: 8_000, state: "recording", elapsedMs: 4_000, updatedAt: 8_000, shows: 8_000 },
      { at: 9_500, state: "recording", elapsedMs: 4_000, updatedAt: 8_000, stopAt: 9_000, shows: 9_000 },
      { at: 12_000, state: "completed", elapsedMs: 6_000, updatedAt: 12_000, transcribing: true, shows: 9_000 },
      { at: 20_000, state: "completed", elapsedMs: 9_100, updatedAt: 20_000, shows: 9_100 },
    ]],
    ["a recogniser at twice the speed, paused and resumed", [
      { at: 0, state: "recording", elapsedMs: 0, updatedAt: 0, shows: 0 },
      { at: 3_000, state: "recording", elapsedMs: 3_000, updatedAt: 3_000, shows: 3_000 },
      { at: 5_000, state: "paused", elapsedMs: 5_000, updatedAt: 5_000, shows: 5_000 },
      { at: 9_000, state: "paused", elapsedMs: 5_000, updatedAt: 5_000, shows: 5_000 },
      { at: 10_000, state: "recording", elapsedMs: 5_000, updatedAt: 10_000, shows: 5_000 },
      { at: 12_000, state: "recording", elapsedMs: 7_000, updatedAt: 12_000, shows: 7_000 },
      { at: 13_000, state: "recording", elapsedMs: 7_000, updatedAt: 12_000, stopAt: 13_000, shows: 8_000 },
      { at: 14_000, state: "completed", elapsedMs: 8_000, updatedAt: 14_000, shows: 8_000 },
    ]],
    ["a session opened while it records: what the core stored and the time since", [
      { at: 10_000, state: "recording", elapsedMs: 6_000, updatedAt: 9_000, shows: 7_000 },
      { at: 11_000, state: "recording", elapsedMs: 6_500, updatedAt: 11_000, shows: 8_000 },
    ]],
    ["an ended session opened: what the core stored", [{ at: 50_000, state: "completed", elapsedMs: 3_000, updatedAt: 1_000, shows: 3_000 }]],
  ];
  it.each(cases)("%s", (_name, steps) => {
    let clock = NO_CAPTURE_CLOCK;
    const shown = steps.map((step) => {
      const seen = session({ state: step.state, elapsedMs: step.elapsedMs, updatedAt: step.updatedAt });
      clock = advanceCaptureClock(clock, seen, step.at, step.stopAt ?? null);
      const workspace: Workspace = { ...emptyWorkspace(), session: seen, transcribing: step.transcribing ?? false };
      return clockReading(clock, workspace, step.at, step.stopAt !== undefined);
    });
    expect(shown).toEqual(steps.map((step) => step.shows));
  });

  it("starts afresh for another session", () => {
    let clock = advanceCaptureClock(NO_CAPTURE_CLOCK, session({ state: "recording", elapsedMs: 0, updatedAt: 0 }), 0, 5_000);
    clock = advanceCaptureClock(clock, session({ id: "s2", state: "recording", elapsedMs: 0, updatedAt: 6_000 }), 7_000, null);
    const workspace: Workspace = { ...emptyWorkspace(), session: session({ id: "s2", state: "recording", elapsedMs: 0, updatedAt: 6_000 }) };
    expect(clockReading(clock, workspace, 8_000, false)).toBe(2_000);
  });
});
