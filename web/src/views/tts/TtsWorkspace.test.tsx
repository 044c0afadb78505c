// @vitest-environment jsdom
// The text-to-speech workspace inside the store over a recording bridge, with fake timers: project creation
// per typing burst, the debounced and chained saves, the flush when the view closes or the page goes,
// synthesis with automatic playback and request-key reuse, the start watchdog, the cloud confirmation and
// the export with its conflict dialog.

import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { copyOf, sampleSnapshot } from "../../bridge/sample";
import { dictionaries } from "../../i18n/dictionaries";
import type { BootstrapSnapshot, JobRecord, ProjectSummary } from "../../bridge/types";
import type { AppStateValue } from "../../state/AppStateProvider";
import { createRecordingBridge, installBridge, type RecordingBridge } from "../../test/recordingBridge";
import { renderApp, settle, wait } from "../../test/renderApp";

let store: () => AppStateValue;

let bridge: RecordingBridge;
/** Commands held open until the test settles them. */
const held = new Map<string, { resolve: (value: unknown) => void; reject: (failure: unknown) => void }[]>();
const holding = new Set<string>();

function hold(command: string) {
  holding.add(command);
}

async function release(command: string, value: unknown, fail = false) {
  const waiting = held.get(command)?.shift();
  if (!waiting) throw new Error(`no held call of ${command}`);
  await act(async () => {
    if (fail) waiting.reject(value);
    else waiting.resolve(value);
  });
  await settle();
}

const calls = (command: string) => bridge.calls.filter((call) => call.command === command);
const requestOf = (command: string, index = 0) => calls(command)[index]?.args.request as Record<string, unknown>;

const project = (id: string, title = "My doc"): ProjectSummary => ({
  id, title, projectType: "tts_document", status: "active", locale: "en-US", updatedAt: 1,
});

const engines = [
  { id: "native", label: "System", location: "local", connected: true, provider: null, acknowledged: true },
  { id: "azure", label: "Azure engine", location: "cloud", connected: true, provider: "azure", acknowledged: true },
  { id: "openai", label: "OpenAI engine", location: "cloud", connected: true, provider: "openai", acknowledged: true },
  { id: "google", label: "Google", location: "cloud", connected: false, provider: "google", acknowledged: false },
];

const voices = [
  { id: "v1", displayName: "Anna", language: "en-GB", languages: ["en-GB"], styles: [], effects: [], supportsEmphasis: false, supportsSayAs: false, supportsTextEffects: false },
  { id: "v2", displayName: "Boris", language: "de-DE", languages: ["de-DE"], styles: [], effects: [], supportsEmphasis: false, supportsSayAs: false, supportsTextEffects: false },
];

const capabilities = {
  engineId: "native", location: "local", supportsRate: true, supportsPitch: true, supportsVolume: true, supportsSsml: false,
  supportsTiming: false, supportsStyles: false, supportsEmphasis: false, supportsSayAs: false, supportsTextEffects: false,
  supportsVoiceEffects: false, outputFormats: ["wav"], maxInputChars: 1_000_000,
};

const storedSettings = {
  engineId: "native", voiceId: "v2", localeFilter: "all", rate: 1, pitch: 0, volume: 100, wordPauseMs: 0,
  exportFormat: "ogg", style: null, styleDegree: 1, emphasis: "none", voiceEffect: null, sayAs: "digits", textEffects: [],
};

const jobRecord = (id: string, status: JobRecord["status"]): JobRecord => ({
  id, projectId: "p1", label: "My doc", kind: "tts_synthesis", status, engineLocation: "local", completedUnits: 1,
  totalUnits: 1, errorCode: null, retryable: false, retryCount: 0, queuePosition: null, updatedAt: 2,
});

const audioOf = (id: string, jobId: string) => ({
  id, projectId: "p1", jobId, format: "wav", byteSize: 10, createdAt: 3, absolutePath: `/data/projects/p1/generated/${id}.wav`,
  waveformPeaks: [0.2, 0.9, 0.5],
});

function snapshotWith(projects: ProjectSummary[]): BootstrapSnapshot {
  const providers = copyOf(sampleSnapshot.providers).map((profile) =>
    profile.provider === "azure" ? { ...profile, connected: true, region: "westeurope" } : profile,
  );
  return { ...copyOf(sampleSnapshot), projects, jobs: [], providers, recentHistory: [] };
}

interface Options {
  projects?: ProjectSummary[];
  open?: string;
  document?: { originalText: string; normalizedText: string } | null;
  settings?: Record<string, unknown> | null;
  projectAudio?: unknown;
  caps?: Record<string, unknown>;
  voiceList?: unknown[];
}

async function openWorkspace(options: Options = {}) {
  const projects = options.projects ?? [];
  bridge.answers.set("bootstrap_app", { value: snapshotWith(projects) });
  bridge.answers.set("list_tts_engines", { value: engines });
  bridge.answers.set("list_voices", { value: options.voiceList ?? voices });
  bridge.answers.set("get_tts_capabilities", { value: options.caps ?? capabilities });
  bridge.answers.set("get_project_audio", { value: options.projectAudio ?? null });
  const opened = projects.find((entry) => entry.id === options.open);
  if (opened) {
    bridge.answers.set("load_project", {
      value: { project: opened, document: options.document ?? null, ttsSettings: options.settings ?? null },
    });
  }
  ({ store } = await renderApp());
  await act(async () => {
    if (opened) store().openProject(opened);
    else store().setView("tts");
  });
  await settle();
}

const editor = () => screen.getByRole("textbox", { name: "Document" }) as HTMLTextAreaElement;
const type = (text: string) => fireEvent.change(editor(), { target: { value: text } });
const slider = (name: string) => screen.getByRole("slider", { name: new RegExp(`^${name}`) });
const playButton = () => screen.getByRole("button", { name: /^(Play document|Pause|Preparing voice…)$/ });
const documentAudio = () => document.querySelector(".transport audio") as HTMLAudioElement;
const notice = () => document.querySelector(".inspector-panel .inline-notice")?.textContent ?? "";

beforeEach(() => {
  vi.useFakeTimers();
  bridge = createRecordingBridge();
  const answer = bridge.invoke.bind(bridge);
  bridge.invoke = (command, args) => {
    if (!holding.has(command)) return answer(command, args);
    bridge.calls.push({ command, args });
    return new Promise((resolve, reject) => {
      held.set(command, [...(held.get(command) ?? []), { resolve, reject }]);
    });
  };
  installBridge(bridge);
  // jsdom has no media playback: play and pause only flip the state and send their events
  const playing = new WeakSet<HTMLMediaElement>();
  vi.spyOn(HTMLMediaElement.prototype, "paused", "get").mockImplementation(function (this: HTMLMediaElement) {
    return !playing.has(this);
  });
  vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(function (this: HTMLMediaElement) {
    playing.add(this);
    this.dispatchEvent(new Event("play"));
    return Promise.resolve();
  });
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(function (this: HTMLMediaElement) {
    if (!playing.delete(this)) return;
    this.dispatchEvent(new Event("pause"));
  });
  vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  installBridge(undefined);
  held.clear();
  holding.clear();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("saving", () => {
  it("creates one project per typing burst, 650 ms after the last key, and then saves the typed text", async () => {
    await openWorkspace();
    hold("create_project");
    type("Hel");
    await wait(400);
    type("Hello");
    await wait(649);
    expect(calls("create_project")).toHaveLength(0);
    await wait(1);
    expect(requestOf("create_project")).toEqual({ projectType: "tts_document", title: "Text to Speech", locale: "en-US" });

    type("Hello world");
    await wait(2000);
    expect(calls("create_project")).toHaveLength(1);

    await release("create_project", project("p1", "Text to Speech"));
    await wait(650);
    expect(calls("load_project")).toHaveLength(0);
    expect(requestOf("save_document")).toEqual({ projectId: "p1", originalText: "", normalizedText: "Hello world" });
    expect(editor().value).toBe("Hello world");
    expect(screen.getByText("Saved")).toBeTruthy();
  });

  it("saves the document 650 ms after the last change and chains the settings saves", async () => {
    await openWorkspace({
      projects: [project("p1")], open: "p1", document: { originalText: "Stored", normalizedText: "Stored text" },
      settings: storedSettings,
    });

    expect(editor().value).toBe("Stored text");
    expect((screen.getByRole("combobox", { name: "Voice" }) as HTMLSelectElement).value).toBe("v2");
    await wait(2000);
    expect(calls("save_document")).toHaveLength(0);
    expect(calls("save_tts_project_settings")).toHaveLength(0);

    type("Stored text, edited");
    await wait(649);
    expect(calls("save_document")).toHaveLength(0);
    await wait(1);
    expect(requestOf("save_document")).toEqual({ projectId: "p1", originalText: "Stored", normalizedText: "Stored text, edited" });

    hold("save_tts_project_settings");
    fireEvent.change(slider("Speed"), { target: { value: "1.5" } });
    await wait(650);
    expect(calls("save_tts_project_settings")).toHaveLength(1);
    expect(requestOf("save_tts_project_settings")).toMatchObject({ projectId: "p1", settings: { rate: 1.5, voiceId: "v2" } });

    fireEvent.change(slider("Speed"), { target: { value: "1.25" } });
    await wait(650);
    // the second save waits for the first
    expect(calls("save_tts_project_settings")).toHaveLength(1);
    expect(screen.getByText("Loading…")).toBeTruthy();
    await release("save_tts_project_settings", null);
    expect(calls("save_tts_project_settings")).toHaveLength(2);
    expect(requestOf("save_tts_project_settings", 1)).toMatchObject({ settings: { rate: 1.25 } });
    await release("save_tts_project_settings", null);
    expect(screen.getByText("Saved")).toBeTruthy();
  });

  it("shows a stored export format outside the four as WAV and saves it so", async () => {
    await openWorkspace({
      projects: [project("p1")], open: "p1", document: { originalText: "", normalizedText: "Text" },
      settings: { ...storedSettings, exportFormat: "flac" },
    });
    expect((screen.getByRole("combobox", { name: "Export format" }) as HTMLSelectElement).value).toBe("wav");
    await wait(650);
    expect(requestOf("save_tts_project_settings")).toMatchObject({ settings: { exportFormat: "wav" } });
  });

  it("sends pending saves at once when the view closes", async () => {
    await openWorkspace({
      projects: [project("p1")], open: "p1", document: { originalText: "", normalizedText: "Old" }, settings: storedSettings,
    });
    type("Old and new");
    fireEvent.change(slider("Speed"), { target: { value: "0.75" } });
    await wait(100);
    await act(async () => store().setView("dashboard"));
    await settle();
    expect(requestOf("save_document")).toEqual({ projectId: "p1", originalText: "", normalizedText: "Old and new" });
    expect(requestOf("save_tts_project_settings")).toMatchObject({ projectId: "p1", settings: { rate: 0.75 } });
    await wait(2000);
    expect(calls("save_document")).toHaveLength(1);
    expect(calls("save_tts_project_settings")).toHaveLength(1);
  });

  it("creates the project and saves the text when the view closes before the first save", async () => {
    await openWorkspace();
    bridge.answers.set("create_project", { value: project("p9", "Text to Speech") });
    type("Typed just now");
    await wait(100);
    await act(async () => store().setView("queue"));
    await settle();
    expect(calls("create_project")).toHaveLength(1);
    expect(requestOf("save_document")).toEqual({ projectId: "p9", originalText: "", normalizedText: "Typed just now" });
    expect(requestOf("save_tts_project_settings")).toMatchObject({ projectId: "p9", text: "Typed just now" });
    expect(store().selectedProjectId).toBe("p9");
  });

  it.each([
    ["pagehide", "beforeunload"],
    ["beforeunload", "pagehide"],
  ])("sends the pending document save once on %s, then %s", async (...events) => {
    await openWorkspace({
      projects: [project("p1")], open: "p1", document: { originalText: "", normalizedText: "Old" }, settings: storedSettings,
    });
    type("Old, then closed");
    await act(async () => {
      for (const event of events) window.dispatchEvent(new Event(event));
    });
    await settle();
    expect(requestOf("save_document")).toEqual({ projectId: "p1", originalText: "", normalizedText: "Old, then closed" });
    await wait(2000);
    expect(calls("save_document")).toHaveLength(1);
  });
});

describe("synthesis and playback", () => {
  async function openLoaded(options: Options = {}) {
    await openWorkspace({
      projects: [project("p1")], open: "p1", document: { originalText: "", normalizedText: "Read this aloud." },
      settings: storedSettings, ...options,
    });
  }

  async function synthesizeAndComplete(jobId: string, audioId: string) {
    bridge.answers.set("synthesize", { value: { jobId } });
    bridge.answers.set("get_job_audio", { value: audioOf(audioId, jobId) });
    fireEvent.click(playButton());
    await settle();
    await act(async () => bridge.emit("job-progress", jobRecord(jobId, "completed")));
    await settle();
  }

  it("plays a finished job's audio, toggles it on the next press and synthesizes anew after a change", async () => {
    await openLoaded({ projectAudio: audioOf("old", "j0") });
    expect(documentAudio().getAttribute("src")).toBe("test-asset:/data/projects/p1/generated/old.wav");
    // audio loaded with the project has no key: play makes new audio
    await synthesizeAndComplete("j1", "a1");
    expect(requestOf("synthesize")).toMatchObject({
      projectId: "p1", text: "Read this aloud.", voiceId: "v2", engineId: "native", cloudAcknowledged: false,
      locale: "de-DE", selectionMode: "entire_document", rate: 1, pitch: 0, volume: 1, outputFormat: "wav",
    });
    expect(calls("get_job_audio").map((call) => call.args)).toEqual([{ request: { id: "j1" } }]);
    expect(documentAudio().getAttribute("src")).toBe("test-asset:/data/projects/p1/generated/a1.wav");
    expect(playButton().getAttribute("aria-label")).toBe("Preparing voice…");
    expect(document.querySelectorAll(".playback-waveform__bars--remaining span")).toHaveLength(3);

    await act(async () => {
      documentAudio().dispatchEvent(new Event("canplay"));
    });
    await settle();
    expect(HTMLMediaElement.prototype.play).toHaveBeenCalledTimes(1);
    expect(playButton().getAttribute("aria-label")).toBe("Pause");

    fireEvent.click(playButton());
    await settle();
    expect(playButton().getAttribute("aria-label")).toBe("Play document");
    fireEvent.click(playButton());
    await settle();
    expect(calls("synthesize")).toHaveLength(1);
    expect(playButton().getAttribute("aria-label")).toBe("Pause");

    fireEvent.change(slider("Pause between words"), { target: { value: "200" } });
    await settle();
    expect(documentAudio().getAttribute("src")).toBeNull();
    await synthesizeAndComplete("j2", "a2");
    expect(calls("synthesize")).toHaveLength(2);
    expect(requestOf("synthesize", 1)).toMatchObject({ wordPauseMs: 200 });
  });

  it("outlines the controls a refusal names until the status line changes", async () => {
    const effects = [
      { start: 0, end: 4, kind: "emphasis", value: "strong", voiceLocale: null },
      { start: 5, end: 9, kind: "mute", value: null, voiceLocale: null },
    ];
    await openLoaded({ settings: { ...storedSettings, rate: 1.5, pitch: 0.5, volume: 100, textEffects: effects } });
    const legend = () =>
      Array.from(document.querySelectorAll(".document-effect-indicators__list button")).map(
        (entry) => entry.getAttribute("aria-invalid") === "true",
      );
    const marked = () => ({
      speed: slider("Speed").getAttribute("aria-invalid") === "true",
      pitch: slider("Pitch").getAttribute("aria-invalid") === "true",
      loudness: slider("Loudness").getAttribute("aria-invalid") === "true",
      effects: legend(),
    });
    const refusal = (field: string, messageKey = "error.validation") => ({
      value: { code: "validation_failed", messageKey, retryable: false, safeDetails: { field }, remediation: null },
      fail: true,
    });
    const cases = [
      // the controls away from their defaults are the ones a voice can refuse
      { field: "unsupported_tts_control", speed: true, pitch: true, loudness: false, effects: [false, false] },
      { field: "tts_text_effect", speed: false, pitch: false, loudness: false, effects: [true, true] },
      // a word emphasis the voice cannot imitate: only the emphasis, with its own words
      { field: "emphasis", messageKey: "error.emphasisUnsupported", speed: false, pitch: false, loudness: false,
        effects: [true, false] },
      { field: "project", speed: false, pitch: false, loudness: false, effects: [false, false] },
    ];
    for (const { field, messageKey, ...expected } of cases) {
      bridge.answers.set("synthesize", refusal(field, messageKey));
      fireEvent.click(playButton());
      await settle();
      expect(notice(), field).toBe(
        messageKey ? dictionaries.en["error.emphasisUnsupported"] : "Check the highlighted values and try again.",
      );
      expect(marked(), field).toEqual(expected);
    }

    // any other line ends the outline
    bridge.answers.set("synthesize", refusal("unsupported_tts_control"));
    fireEvent.click(playButton());
    await settle();
    bridge.answers.set("synthesize", { value: { jobId: "j9" } });
    fireEvent.click(playButton());
    await settle();
    expect(marked()).toEqual({ speed: false, pitch: false, loudness: false, effects: [false, false] });
  });

  it("drops the wait when the text changes, and returns quietly to idle when the job fails", async () => {
    await openLoaded();
    bridge.answers.set("synthesize", { value: { jobId: "j1" } });
    fireEvent.click(playButton());
    await settle();
    type("Read this aloud, please.");
    await act(async () => bridge.emit("job-progress", jobRecord("j1", "completed")));
    await settle();
    expect(calls("get_job_audio")).toHaveLength(0);
    expect(playButton().getAttribute("aria-label")).toBe("Play document");

    bridge.answers.set("synthesize", { value: { jobId: "j2" } });
    fireEvent.click(playButton());
    await settle();
    expect(playButton().getAttribute("aria-label")).toBe("Preparing voice…");
    await act(async () => bridge.emit("job-progress", jobRecord("j2", "failed")));
    await settle();
    expect(playButton().getAttribute("aria-label")).toBe("Play document");
    expect((playButton() as HTMLButtonElement).disabled).toBe(false);
    expect(notice()).toBe("Queued · j2");
  });

  it("gives up waiting 15 s after the audio loaded without starting", async () => {
    await openLoaded();
    await synthesizeAndComplete("j1", "a1");
    await wait(14_999);
    expect(playButton().getAttribute("aria-label")).toBe("Preparing voice…");
    await wait(1);
    expect(playButton().getAttribute("aria-label")).toBe("Play document");
    expect(notice()).toBe("Something went wrong. Your data was not discarded.");
  });

  it("stops the watchdog when the audio starts in time", async () => {
    await openLoaded();
    await synthesizeAndComplete("j1", "a1");
    await wait(5_000);
    await act(async () => {
      documentAudio().dispatchEvent(new Event("canplay"));
    });
    await wait(20_000);
    expect(notice()).toBe("Queued · j1");
  });

  it("sends 1, 0 and 1 and hides the ranges for an engine without rate, pitch and volume", async () => {
    const plain = { ...capabilities, supportsRate: false, supportsPitch: false, supportsVolume: false };
    await openLoaded({ caps: plain, settings: { ...storedSettings, rate: 1.5, pitch: 0.5, volume: 40 } });
    expect(screen.queryByRole("slider", { name: "Speed" })).toBeNull();
    expect(screen.queryByRole("slider", { name: "Pitch" })).toBeNull();
    expect(screen.queryByRole("slider", { name: "Loudness" })).toBeNull();
    bridge.answers.set("synthesize", { value: { jobId: "j1" } });
    fireEvent.click(playButton());
    await settle();
    expect(requestOf("synthesize")).toMatchObject({ rate: 1, pitch: 0, volume: 1 });
    await wait(650);
    expect(requestOf("save_tts_project_settings")).toMatchObject({ settings: { rate: 1.5, pitch: 0, volume: 100 } });
  });

  it("asks the capabilities of the chosen voice and hides a control that voice refuses", async () => {
    await openLoaded();
    expect(screen.getByRole("slider", { name: "Pitch" })).toBeTruthy();
    expect(calls("get_tts_capabilities").map((call) => call.args)).toContainEqual({
      request: { engineId: "native", voiceId: "v2" },
    });
    bridge.answers.set("get_tts_capabilities", { value: { ...capabilities, supportsPitch: false } });
    fireEvent.change(screen.getByRole("combobox", { name: "Voice" }), { target: { value: "v1" } });
    await settle();
    expect(calls("get_tts_capabilities").at(-1)?.args).toEqual({ request: { engineId: "native", voiceId: "v1" } });
    expect(screen.queryByRole("slider", { name: "Pitch" })).toBeNull();
  });

  it.each([
    ["without a voice", [], "Read this aloud.", "No compatible voice is available. Check the selected engine connection or install a system speech language, then refresh."],
    ["without text", voices, "  \n ", "Write or paste some text first."],
  ])("refuses to synthesize %s", async (_name, voiceList, text, expected) => {
    await openLoaded({ voiceList });
    type(text);
    fireEvent.keyDown(editor(), { key: "Enter", ctrlKey: true });
    await settle();
    expect(notice()).toBe(expected);
    expect(calls("synthesize")).toHaveLength(0);
  });

  it("previews the voice on the sample sentence and discards the file when it ends", async () => {
    await openLoaded();
    bridge.answers.set("preview_voice", { value: { id: "pv1", absolutePath: "/data/temp/previews/pv1.wav" } });
    fireEvent.click(screen.getByRole("button", { name: "Preview voice" }));
    await settle();
    expect(requestOf("preview_voice")).toMatchObject({
      projectId: "p1", text: "Hello from Taliven. This is a short voice preview.", voiceId: "v2", cloudAcknowledged: false,
      locale: "de-DE", textEffects: [],
    });
    const preview = document.querySelector(".tts-page > audio") as HTMLAudioElement;
    expect(preview.getAttribute("src")).toBe("test-asset:/data/temp/previews/pv1.wav");
    await act(async () => {
      preview.dispatchEvent(new Event("canplay"));
    });
    await act(async () => {
      preview.dispatchEvent(new Event("ended"));
    });
    await settle();
    expect(requestOf("discard_preview")).toEqual({ id: "pv1" });
    expect(preview.getAttribute("src")).toBeNull();
  });
});

describe("cloud engines", () => {
  async function openOn(engine: string) {
    await openWorkspace({
      projects: [project("p1")], open: "p1", document: { originalText: "", normalizedText: "Cloud words." },
      settings: { ...storedSettings, engineId: engine },
    });
  }

  it("asks before a synthesis; cancel sends nothing, confirm sends with the acknowledgement", async () => {
    await openOn("azure");
    expect(screen.getByText("Cloud engine selected")).toBeTruthy();
    fireEvent.click(playButton());
    await settle();
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("Azure AI Speech will process the selected text in westeurope.");
    expect(dialog.textContent).not.toContain("AI-generated");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(calls("synthesize")).toHaveLength(0);

    bridge.answers.set("synthesize", { value: { jobId: "j1" } });
    fireEvent.click(playButton());
    fireEvent.click(screen.getByRole("button", { name: "Send and synthesize" }));
    await settle();
    expect(requestOf("synthesize")).toMatchObject({ engineId: "azure", cloudAcknowledged: true });
    expect(playButton().getAttribute("aria-label")).toBe("Preparing voice…");
  });

  it("asks before a voice preview and names the AI voice for the openai provider", async () => {
    await openOn("openai");
    fireEvent.click(screen.getByRole("button", { name: "Preview voice" }));
    await settle();
    const dialog = screen.getByRole("dialog");
    // no profile region for this provider: the provider's global service
    expect(dialog.textContent).toContain("will process the selected text in the provider global service.");
    expect(dialog.textContent).toContain("The resulting voice is AI-generated and is not a human voice.");
    expect(calls("preview_voice")).toHaveLength(0);
    bridge.answers.set("preview_voice", { value: { id: "pv1", absolutePath: "/data/temp/previews/pv1.wav" } });
    fireEvent.click(screen.getByRole("button", { name: "Send and preview" }));
    await settle();
    expect(requestOf("preview_voice")).toMatchObject({ engineId: "openai", cloudAcknowledged: true });
  });
});

describe("export", () => {
  it("exports the audio, resolves a name conflict with keep both and reports the file", async () => {
    await openWorkspace({
      projects: [project("p1")], open: "p1", document: { originalText: "", normalizedText: "Exported words." },
      settings: storedSettings, projectAudio: audioOf("a0", "j0"),
    });
    bridge.answers.set("begin_audio_export", { value: { status: "conflict", conflictToken: "tok-1", fileName: null } });
    bridge.answers.set("resolve_audio_export", { value: { status: "completed", conflictToken: null, fileName: "My doc (1).ogg" } });
    fireEvent.click(screen.getByRole("button", { name: "Export audio" }));
    await settle();
    expect(requestOf("begin_audio_export")).toEqual({ artifactId: "a0", suggestedName: "My doc.ogg", targetFormat: "ogg" });
    expect(screen.getByRole("dialog").textContent).toContain("A file with this name already exists");
    fireEvent.click(screen.getByRole("button", { name: "Keep both" }));
    await settle();
    expect(requestOf("resolve_audio_export")).toEqual({ conflictToken: "tok-1", choice: "keep_both" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(notice()).toBe("Exported My doc (1).ogg");
  });

  it("closes the conflict dialog and reports an expired token", async () => {
    await openWorkspace({
      projects: [project("p1")], open: "p1", document: { originalText: "", normalizedText: "Words." },
      settings: storedSettings, projectAudio: audioOf("a0", "j0"),
    });
    bridge.answers.set("begin_audio_export", { value: { status: "conflict", conflictToken: "tok-1" } });
    bridge.answers.set("resolve_audio_export", {
      value: { code: "export_conflict", messageKey: "tts.exportConflict", retryable: false, safeDetails: null, remediation: null },
      fail: true,
    });
    fireEvent.click(screen.getByRole("button", { name: "Export audio" }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Replace file" }));
    await settle();
    expect(requestOf("resolve_audio_export")).toEqual({ conflictToken: "tok-1", choice: "replace" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(notice()).toBe("Choose whether to replace it, keep both files, or cancel.");
  });
});

describe("engines and voices", () => {
  it("follows the voice list: the filter returns to all, a search picks the first visible voice, an engine change starts over", async () => {
    await openWorkspace({
      projects: [project("p1")], open: "p1", document: { originalText: "", normalizedText: "Words." },
      settings: { ...storedSettings, localeFilter: "fr-FR", textEffects: [{ start: 0, end: 5, kind: "mute", value: null, voiceLocale: null }] },
    });
    const voice = () => screen.getByRole("combobox", { name: "Voice" }) as HTMLSelectElement;
    expect((screen.getByRole("combobox", { name: "Filter by language" }) as HTMLSelectElement).value).toBe("all");
    expect(voice().value).toBe("v2");
    fireEvent.change(screen.getByRole("searchbox", { name: "Search voices" }), { target: { value: "en-gb" } });
    await settle();
    expect(voice().value).toBe("v1");
    expect([...voice().options].map((option) => option.textContent)).toEqual(["Anna — en-GB"]);

    bridge.answers.set("list_voices", { value: [{ ...voices[1], id: "azure-1", displayName: "Cloud Clara" }] });
    fireEvent.change(screen.getByRole("combobox", { name: "Engine" }), { target: { value: "azure" } });
    await settle();
    expect(calls("list_voices").at(-1)?.args).toEqual({ request: { engineId: "azure" } });
    fireEvent.change(screen.getByRole("searchbox", { name: "Search voices" }), { target: { value: "" } });
    await settle();
    expect(voice().value).toBe("azure-1");
    await wait(650);
    // the text effects belong to the engine that was left
    expect(requestOf("save_tts_project_settings", calls("save_tts_project_settings").length - 1)).toMatchObject({
      settings: { engineId: "azure", voiceId: "azure-1", textEffects: [] },
    });
  });
});

describe("editing", () => {
  it("replaces all matches in one pass and reports when nothing matches", async () => {
    await openWorkspace({
      projects: [project("p1")], open: "p1", document: { originalText: "", normalizedText: "a b a" }, settings: storedSettings,
    });
    fireEvent.click(screen.getByRole("button", { name: "Find and replace" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Find" }), { target: { value: "a" } });
    fireEvent.change(screen.getByRole("textbox", { name: "Replace with" }), { target: { value: "aa" } });
    fireEvent.click(screen.getByRole("button", { name: "Replace all" }));
    await settle();
    expect(editor().value).toBe("aa b aa");
    fireEvent.change(screen.getByRole("textbox", { name: "Find" }), { target: { value: "zzz" } });
    fireEvent.click(screen.getByRole("button", { name: "Replace next" }));
    await settle();
    expect(notice()).toBe("No matching text was found.");
    expect(editor().value).toBe("aa b aa");
  });

  it("renames on leaving the title and puts the old title back when the rename fails", async () => {
    await openWorkspace({
      projects: [project("p1")], open: "p1", document: { originalText: "", normalizedText: "Words." }, settings: storedSettings,
    });
    const titleInput = screen.getByRole("textbox", { name: "Project title" }) as HTMLInputElement;
    expect(titleInput.value).toBe("My doc");
    fireEvent.change(titleInput, { target: { value: "  Renamed  " } });
    fireEvent.blur(titleInput);
    await settle();
    expect(requestOf("rename_project")).toEqual({ id: "p1", title: "Renamed" });
    expect(titleInput.value).toBe("Renamed");

    bridge.answers.set("rename_project", {
      value: { code: "validation_failed", messageKey: "error.validation", retryable: false, safeDetails: { field: "title" }, remediation: null },
      fail: true,
    });
    fireEvent.change(titleInput, { target: { value: "Again" } });
    fireEvent.blur(titleInput);
    await settle();
    expect(titleInput.value).toBe("Renamed");

    fireEvent.change(titleInput, { target: { value: "Dropped" } });
    fireEvent.keyDown(titleInput, { key: "Escape" });
    fireEvent.blur(titleInput);
    await settle();
    expect(titleInput.value).toBe("Renamed");
    expect(calls("rename_project")).toHaveLength(2);
  });
});
