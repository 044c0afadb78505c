// @vitest-environment jsdom
// The speech-to-text workspace inside the store over a recording bridge, with fake timers: the live session
// (start, the clock and the reload every second, pause, the source switch, the three events and their
// end), and the merge rules of the reload (typed text, loaded pages, notes typed before a session).

import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { copyOf, sampleSnapshot } from "../../bridge/sample";
import type { ProjectSummary } from "../../bridge/types";
import type { AppStateValue } from "../../state/AppStateProvider";
import { createRecordingBridge, installBridge, type RecordingBridge } from "../../test/recordingBridge";
import { renderApp, settle, wait } from "../../test/renderApp";
import type { SttSession, TranscriptSegment } from "./model";

let store: () => AppStateValue;

let bridge: RecordingBridge;
/** What load_stt_workspace answers at each call. */
let stored: {
  session: SttSession | null;
  segments: TranscriptSegment[];
  segmentsNextAfterPosition: number | null;
  notes: string;
  transcribing?: boolean;
  waitingForModel?: boolean;
  chunkNotWritten?: boolean;
};

const NOW = 1_000_000;
const project: ProjectSummary = { id: "p1", title: "Standup", projectType: "stt_live", status: "active", locale: "en-US", updatedAt: 1 };

const session = (patch: Partial<SttSession> = {}): SttSession => ({
  id: "s1", projectId: "p1", sourceKind: "live", locale: "en-US", state: "recording", engineId: "whisper.cpp:base",
  inputDeviceId: "system-default", elapsedMs: 2_000, rawRecordingEnabled: false, lastErrorCode: null,
  requestedSpeakerCount: 1, detectedSpeakerCount: 0, diarizationState: "not_requested", diarizationErrorCode: null,
  createdAt: NOW, updatedAt: NOW, ...patch,
});

const segment = (position: number, patch: Partial<TranscriptSegment> = {}): TranscriptSegment => ({
  id: `g${position}`, sessionId: "s1", position, startMs: position * 1000, endMs: position * 1000 + 900,
  originalText: `said ${position}`, editedText: `said ${position}`, confidence: 0.8, speakerLabel: null,
  uncertain: false, revision: 1, deleted: false, ...patch,
});

const capability = {
  engineId: "whisper.cpp:base", available: true, offlineGuaranteed: true, locales: ["en-US"], reasonCode: null,
  supportsLive: true, supportsDesktopAudio: true, supportsImport: true, supportsInterimResults: true,
  supportsConfidence: true, supportsWordTimestamps: false,
};

const calls = (command: string) => bridge.calls.filter((call) => call.command === command);
const requestOf = (command: string, index = 0) => calls(command)[index]?.args.request as Record<string, unknown>;

const defaultDevices = { value: [{ id: "system-default", label: "Default", isDefault: true, channels: 1, sampleRate: 16000 }] };

async function openWorkspace(devices: { value: unknown; fail?: boolean } = defaultDevices) {
  bridge.answers.set("bootstrap_app", { value: { ...copyOf(sampleSnapshot), projects: [project], jobs: [], recentHistory: [] } });
  bridge.answers.set("get_stt_capability", { value: capability });
  bridge.answers.set("list_audio_input_devices", devices);
  ({ store } = await renderApp());
  await act(async () => store().openProject(project));
  await settle();
}

const elapsedShown = () => document.querySelector(".elapsed strong")?.textContent;
const saveState = () => document.querySelector(".stt-save-state")?.textContent;
const segmentText = (number: number) => screen.getByRole("textbox", { name: `Segment ${number}` }) as HTMLTextAreaElement;

beforeEach(() => {
  vi.useFakeTimers({ now: NOW, toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  bridge = createRecordingBridge();
  stored = { session: null, segments: [], segmentsNextAfterPosition: null, notes: "" };
  const answer = bridge.invoke.bind(bridge);
  bridge.invoke = async (command, args) => {
    if (command !== "load_stt_workspace") return answer(command, args);
    bridge.calls.push({ command, args });
    return structuredClone({ ...stored, bookmarks: [], recoveries: [] });
  };
  installBridge(bridge);
});

afterEach(() => {
  cleanup();
  installBridge(undefined);
  vi.useRealTimers();
});

describe("a live session", () => {
  it("records, moves the clock between reloads, stands it still while paused, and switches the source", async () => {
    await openWorkspace();
    bridge.answers.set("start_live_stt", { value: session() });
    stored.session = session();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Record" })));
    await settle();
    expect(requestOf("start_live_stt")).toEqual({
      projectId: "p1", locale: "en-US", inputDeviceId: "system-default", rawRecordingEnabled: false, speakerCount: 1,
    });
    const reloads = calls("load_stt_workspace").length;
    await wait(3_000);
    expect(calls("load_stt_workspace").length).toBeGreaterThanOrEqual(reloads + 3);
    expect(elapsedShown()).toBe("00:00:05");

    // choosing the desktop source while recording asks the core; the shown source follows the session
    stored.session = session({ inputDeviceId: "desktop-default" });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Desktop audio" })));
    await settle();
    expect(requestOf("switch_live_stt_source")).toEqual({ sessionId: "s1", inputDeviceId: "desktop-default" });
    expect(screen.getByRole("button", { name: "Desktop audio" }).getAttribute("aria-pressed")).toBe("true");

    stored.session = session({ state: "paused", elapsedMs: 5_000, updatedAt: Date.now(), inputDeviceId: "desktop-default" });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Pause" })));
    await settle();
    expect(requestOf("pause_live_stt")).toEqual({ sessionId: "s1" });
    const paused = calls("load_stt_workspace").length;
    await wait(4_000);
    expect(elapsedShown()).toBe("00:00:05");
    expect(calls("load_stt_workspace").length).toBe(paused);
    expect(screen.getByRole("button", { name: "Resume" })).toBeTruthy();
  });

  it.each([
    ["chunks wait for a missing model", { waitingForModel: true }, "Part of this recording is not transcribed: its speech model is missing."],
    ["a chunk could not be written", { chunkNotWritten: true }, "Part of the recording could not be saved (the disk may be full)."],
  ] as const)("says so when %s", async (_, flags, words) => {
    stored.session = session({ state: "completed" });
    Object.assign(stored, flags);
    await openWorkspace();
    expect(screen.getByText((text) => text.startsWith(words))).toBeTruthy();
  });

  it("says a stopped session is still being transcribed, and reloads until its last chunk is done", async () => {
    stored.session = session({ state: "completed" });
    stored.transcribing = true;
    await openWorkspace();
    expect(screen.getByText("Still transcribing what was recorded…")).toBeTruthy();
    const reloads = calls("load_stt_workspace").length;
    stored.transcribing = false;
    await wait(1_000);
    expect(calls("load_stt_workspace").length).toBeGreaterThan(reloads);
    expect(screen.queryByText("Still transcribing what was recorded…")).toBeNull();
    const done = calls("load_stt_workspace").length;
    await wait(3_000);
    expect(calls("load_stt_workspace").length).toBe(done);
  });

  it("shows a stop under way at once, the clock standing still, until the core answers it", async () => {
    stored.session = session();
    await openWorkspace();
    let answerStop: () => void = () => undefined;
    const answer = bridge.invoke;
    bridge.invoke = (command, args) =>
      command === "stop_live_stt" ? new Promise((done) => (answerStop = () => done(answer(command, args)))) : answer(command, args);
    const status = () => document.querySelector(".recording-status")?.textContent;
    await wait(1_000);
    expect(status()).toBe("RecordingListening");

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Stop" })));
    const clock = elapsedShown();
    // the core keeps the session recording while it waits for the recogniser, and the reloads say so
    await wait(3_000);
    expect(status()).toBe("Stopping…Not capturing audio");
    expect(document.querySelector(".stt-document-status")?.textContent).toContain("Stopping…");
    expect(screen.getByText("Still transcribing what was recorded…")).toBeTruthy();
    expect(elapsedShown()).toBe(clock);
    for (const name of ["Record", "Stop", "Cancel"]) expect((screen.getByRole("button", { name }) as HTMLButtonElement).disabled, name).toBe(true);

    stored.session = session({ state: "completed", elapsedMs: 4_000 });
    stored.transcribing = true;
    await act(async () => answerStop());
    await settle();
    expect(status()).toBe("CompletedNot capturing audio");
    expect(screen.getByText("Still transcribing what was recorded…")).toBeTruthy();
  });

  it("follows the session's events and ends them when the view closes", async () => {
    stored.session = session();
    stored.segments = [segment(0)];
    await openWorkspace();
    const sttEvents = (list: { event: string }[]) => list.map((entry) => entry.event).filter((name) => name.startsWith("stt-")).sort();
    expect(sttEvents(bridge.subscriptions)).toEqual(["stt-interim", "stt-segment", "stt-session"]);

    await act(async () => bridge.emit("stt-interim", { sessionId: "s1", text: "half a sent", startMs: 1_000 }));
    expect(document.querySelector(".transcript-live-line")?.textContent).toContain("half a sent");
    await act(async () => bridge.emit("stt-interim", { sessionId: "other", text: "not ours", startMs: 0 }));
    expect(document.querySelector(".transcript-live-line")?.textContent).toContain("half a sent");

    await act(async () => bridge.emit("stt-segment", segment(1, { editedText: "half a sentence" })));
    expect(document.querySelector(".transcript-live-line")).toBeNull();
    await act(async () => bridge.emit("stt-segment", segment(1, { editedText: "again" })));
    await act(async () => bridge.emit("stt-segment", segment(2, { sessionId: "other" })));
    expect(segmentText(2).value).toBe("half a sentence");
    expect(screen.queryByRole("textbox", { name: "Segment 3" })).toBeNull();

    const before = calls("load_stt_workspace").length;
    await act(async () => bridge.emit("stt-session", {}));
    await settle();
    expect(calls("load_stt_workspace").length).toBe(before + 1);

    await act(async () => store().setView("dashboard"));
    await settle();
    expect(sttEvents(bridge.unsubscriptions)).toEqual(["stt-interim", "stt-segment", "stt-session"]);
  });

  it.each([
    ["its message key's text", { code: "offline_locale_not_installed", messageKey: "stt.localeUnavailable", retryable: false }, /^No offline recognizer is available/],
    ["what an edit refusal refused", { code: "validation_failed", messageKey: "error.validation", retryable: false, safeDetails: { field: "transcript_revision" } }, /^This segment was changed in the meantime/],
    ["a failure without a message key", new Error("bridge closed"), /^bridge closed$/],
  ])("shows a refused action with its reason as visible text: %s", async (_name, failure, reason) => {
    await openWorkspace();
    bridge.answers.set("start_live_stt", { value: failure, fail: true });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Record" })));
    await settle();
    const banner = document.querySelector(".stt-failure");
    expect(banner?.getAttribute("role")).toBe("alert");
    expect(banner?.querySelector("strong")?.textContent).toBe("The speech-to-text action could not be completed.");
    expect(banner?.querySelector(".stt-failure__reason")?.textContent).toMatch(reason);
    expect(banner?.hasAttribute("title")).toBe(false);
  });

  it("says a missing microphone in words before anything is done, and shows no failure", async () => {
    await openWorkspace({
      value: { code: "microphone_permission_or_device_unavailable", messageKey: "error.nativeUnavailable", retryable: false },
      fail: true,
    });
    expect(document.querySelector(".stt-failure")).toBeNull();
    expect(document.querySelector(".stt-device-problem")?.textContent).toMatch(/^No microphone was found\./);
    expect(screen.getByRole("combobox", { name: "Microphone" }).textContent).toBe("No microphone found");
  });
});

describe("sessions of the project", () => {
  it("lists them, opens an earlier one by its id, keeps it through reloads, and drops what a merge absorbed", async () => {
    const summary = (id: string, createdAt: number, sourceKind: string, fileName: string | null) => ({
      id, sourceKind, inputDeviceId: sourceKind === "live" ? "system-default" : null, fileName, state: "completed",
      createdAt, durationMs: 84_000, segmentCount: 2,
    });
    const sessions = [summary("s2", NOW, "import", "second.wav"), summary("s1", NOW - 1000, "live", null)];
    stored.session = session({ id: "s2", sourceKind: "import", inputDeviceId: null, state: "completed" });
    stored.segments = [segment(0, { sessionId: "s2" })];
    const answer = bridge.invoke;
    bridge.invoke = async (command, args) => {
      if (command !== "load_stt_workspace") return answer(command, args);
      const reply = await answer(command, args);
      return { ...(reply as object), sessions };
    };
    await openWorkspace();
    const entries = () => [...document.querySelectorAll(".stt-session-entry")];
    expect(entries().map((entry) => entry.querySelector("strong")?.textContent)).toEqual(["second.wav", "Microphone"]);
    expect(entries()[0].getAttribute("aria-current")).toBe("true");
    expect(document.querySelector(".stt-document-status")?.textContent).toContain("Audio file");
    expect(document.querySelector("#stt-upload-adds-session")?.textContent).toMatch(/^Uploading a recording adds a new session/);

    stored.session = session({ id: "s1", state: "completed" });
    stored.segments = [segment(0), segment(1), segment(2)];
    await act(async () => fireEvent.click(entries()[1]));
    await settle();
    expect(requestOf("load_stt_workspace", calls("load_stt_workspace").length - 1)).toEqual({ projectId: "p1", sessionId: "s1" });
    expect(document.querySelector(".stt-document-status")?.textContent).toContain("Microphone");

    // the merge answer replaces the segment and takes its absorbed neighbour off the screen at once
    bridge.answers.set("merge_transcript_segment", { value: segment(0, { editedText: "said 0 said 1", revision: 2 }) });
    stored.segments = [segment(0, { editedText: "said 0 said 1", revision: 2 }), segment(2)];
    await act(async () => fireEvent.click(screen.getByRole("group", { name: "Segment 1" })));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Merge with next" })));
    await settle();
    expect([segmentText(1).value, segmentText(2).value]).toEqual(["said 0 said 1", "said 2"]);
    expect(screen.queryByRole("textbox", { name: "Segment 3" })).toBeNull();
    expect(document.querySelector(".deleted-segments")).toBeNull();
    expect(requestOf("load_stt_workspace", calls("load_stt_workspace").length - 1)).toEqual({ projectId: "p1", sessionId: "s1" });
  });
});

describe("reloads keep what the user has", () => {
  it("keeps typed text through reloads, saves it once on blur with the loaded revision, and keeps loaded pages", async () => {
    stored.session = session();
    // a short first page keeps the fixture small; the rules do not depend on the page size
    stored.segments = Array.from({ length: 10 }, (_, i) => segment(i));
    stored.segmentsNextAfterPosition = 9;
    await openWorkspace();
    bridge.answers.set("list_transcript_segments", {
      value: { items: Array.from({ length: 5 }, (_, i) => segment(10 + i)), nextAfterPosition: null },
    });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Load more segments" })));
    await settle();
    expect(requestOf("list_transcript_segments")).toEqual({ sessionId: "s1", afterPosition: 9, limit: 250 });

    const box = segmentText(13);
    await act(async () => {
      fireEvent.focus(box);
      fireEvent.change(box, { target: { value: "typed while recording" } });
    });
    // meanwhile the core changed the segment and recording goes on
    stored.segments[0] = segment(0, { revision: 4, editedText: "changed elsewhere" });
    await wait(3_000);
    expect(segmentText(13).value).toBe("typed while recording");
    expect(segmentText(1).value).toBe("changed elsewhere");
    expect(screen.queryByRole("textbox", { name: "Segment 15" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Load more segments" })).toBeNull();
    expect(calls("update_transcript_segment")).toHaveLength(0);

    bridge.answers.set("update_transcript_segment", { value: segment(12, { editedText: "typed while recording", revision: 2 }) });
    await act(async () => fireEvent.blur(segmentText(13)));
    await settle();
    expect(calls("update_transcript_segment")).toHaveLength(1);
    expect(requestOf("update_transcript_segment")).toEqual({
      id: "g12", editedText: "typed while recording", speakerLabel: null, uncertain: false, expectedRevision: 1,
    });
    expect(screen.queryByRole("textbox", { name: "Segment 15" })).toBeTruthy();
    expect(saveState()).toBe("Saved");
  });

  it("hides load more while searching; the count and numbers follow the filter", async () => {
    stored.session = session({ state: "completed" });
    stored.segments = [segment(0, { editedText: "alpha" }), segment(1, { editedText: "beta" }), segment(2, { editedText: "alphabet" })];
    stored.segmentsNextAfterPosition = 2;
    await openWorkspace();
    expect(screen.getByRole("button", { name: "Load more segments" })).toBeTruthy();
    await act(async () => fireEvent.change(screen.getByRole("searchbox", { name: "Search transcript" }), { target: { value: "ALPHA" } }));
    expect(screen.queryByRole("button", { name: "Load more segments" })).toBeNull();
    expect(segmentText(2).value).toBe("alphabet");
    expect(document.querySelector(".transcript-summary")?.textContent).toContain("2 segments");
  });

  it("keeps notes typed before there is a session unsaved, and stores them once recording starts", async () => {
    await openWorkspace();
    const notes = screen.getByRole("textbox", { name: "Notes" });
    await act(async () => fireEvent.change(notes, { target: { value: "agenda first" } }));
    await act(async () => fireEvent.blur(notes));
    await settle();
    expect(calls("save_stt_notes")).toHaveLength(0);
    expect(saveState()).toBe("Unsaved changes");

    bridge.answers.set("start_live_stt", { value: session() });
    stored.session = session();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Record" })));
    await settle();
    expect(calls("save_stt_notes").map((call) => call.args.request)).toEqual([{ sessionId: "s1", notes: "agenda first" }]);
    expect(saveState()).toBe("Saved");
  });

  it("a blank title blocks saving: neither title nor notes go out and the state stays unsaved", async () => {
    stored.session = session({ state: "completed" });
    await openWorkspace();
    const title = screen.getByRole("textbox", { name: "Project title" });
    await act(async () => fireEvent.change(title, { target: { value: "   " } }));
    await act(async () => fireEvent.blur(title));
    await settle();
    expect(calls("rename_project")).toHaveLength(0);
    expect(calls("save_stt_notes")).toHaveLength(0);
    expect(saveState()).toBe("Unsaved changes");
    expect((screen.getByRole("button", { name: "Save project" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("Enter in the title saves it and leaves the focus in the field", async () => {
    stored.session = session({ state: "completed" });
    await openWorkspace();
    const title = screen.getByRole("textbox", { name: "Project title" }) as HTMLInputElement;
    title.focus();
    await act(async () => fireEvent.change(title, { target: { value: "Standup, Monday" } }));
    await act(async () => fireEvent.keyDown(title, { key: "Enter" }));
    await settle();
    expect(calls("rename_project").map((call) => call.args)).toEqual([{ request: { id: "p1", title: "Standup, Monday" } }]);
    expect(document.activeElement).toBe(title);
  });
});

describe("transcribing an audio file", () => {
  it("leaves the making of the project to the core's import, and opens it only once the import is done", async () => {
    const made: ProjectSummary = { id: "p9", title: "Audio transcription", projectType: "stt_import", status: "active", locale: "en-US", updatedAt: 2 };
    const refused = { code: "offline_locale_not_installed", messageKey: "error.offlineLocaleNotInstalled", retryable: false, safeDetails: null, remediation: null };
    const cases: { name: string; answer: { value: unknown; fail?: boolean }; opens: boolean; alerts: number }[] = [
      { name: "the pick cancelled", answer: { value: null }, opens: false, alerts: 0 },
      { name: "refused before any pick", answer: { value: refused, fail: true }, opens: false, alerts: 1 },
      { name: "imported", answer: { value: { sessionId: "s9", fileName: "talk.wav", segmentCount: 0, projectId: "p9" } }, opens: true, alerts: 0 },
    ];
    for (const c of cases) {
      bridge.calls.length = 0;
      bridge.answers.set("bootstrap_app", { value: { ...copyOf(sampleSnapshot), projects: [project, made], jobs: [], recentHistory: [] } });
      bridge.answers.set("get_stt_capability", { value: capability });
      bridge.answers.set("list_audio_input_devices", defaultDevices);
      bridge.answers.set("import_media_for_transcription", c.answer);
      ({ store } = await renderApp());
      await act(async () => store().setView("stt"));
      await settle();
      fireEvent.click(screen.getByRole("button", { name: /^Transcribe an audio file/ }));
      await settle();
      expect(calls("create_project"), c.name).toEqual([]);
      expect(calls("import_media_for_transcription").map((call) => call.args), c.name).toEqual([
        { projectTitle: "Audio transcription", locale: "en-US", speakerCount: 1 },
      ]);
      expect(store().selectedProjectId, c.name).toBe(c.opens ? "p9" : null);
      expect(screen.queryAllByRole("alert").length, c.name).toBe(c.alerts);
      cleanup();
    }
  });

  it("shows the import's progress only once the picked file's first progress arrives, its clock from then", async () => {
    let finish: (answer: unknown) => void = () => undefined;
    bridge.answers.set("bootstrap_app", { value: { ...copyOf(sampleSnapshot), projects: [project], jobs: [], recentHistory: [] } });
    bridge.answers.set("get_stt_capability", { value: capability });
    bridge.answers.set("list_audio_input_devices", defaultDevices);
    const answer = bridge.invoke;
    bridge.invoke = async (command, args) => {
      if (command !== "import_media_for_transcription") return answer(command, args);
      bridge.calls.push({ command, args });
      return new Promise((done) => (finish = done));
    };
    ({ store } = await renderApp());
    await act(async () => store().setView("stt"));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /^Transcribe an audio file/ }));
    await settle();
    // the core's dialog is open: nothing has been picked yet, so there is nothing to show or to stop
    await act(async () => vi.advanceTimersByTime(5_000));
    expect(document.querySelector(".stt-import-progress")).toBeNull();
    await act(async () => bridge.emit("stt-import-progress", { projectId: "p9", stage: "copy", processedMs: 0, totalMs: 60_000 }));
    await act(async () => vi.advanceTimersByTime(2_000));
    const banner = document.querySelector(".stt-import-progress");
    expect(banner?.textContent).toContain("0% · Elapsed 00:00:02");
    expect((screen.getByRole("button", { name: "Stop import" }) as HTMLButtonElement).disabled).toBe(false);
    await act(async () => finish(null));
    await settle();
    expect(document.querySelector(".stt-import-progress")).toBeNull();
  });
});
