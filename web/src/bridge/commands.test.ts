// Every wrapper sends exactly its command name and argument keys, hands answers and failures back
// unchanged, and without a bridge answers from the sample or fails with its own text.

import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createRecordingBridge, installBridge, type RecordingBridge } from "../test/recordingBridge";
import * as c from "./commands";
import { isDesktopRuntime, listenEvent, toAssetUrl } from "./runtime";
import { sampleSnapshot } from "./sample";
import type { AppSettings, PronunciationEntry } from "./types";

const settings: AppSettings = {
  locale: "zh-CN",
  theme: "dark",
  rawRecordingEnabled: true,
  historyRetentionDays: 1,
  logsRetentionDays: 2,
  rawRecordingsRetentionDays: 3,
  recoveryRetentionDays: 4,
  generatedAudioRetentionDays: 5,
  cacheRetentionDays: 6,
};
const rule: PronunciationEntry = {
  id: "r1", source: "SQL", replacement: "sequel", scope: "project", projectId: "p1", locale: "en-US", engineId: null, caseSensitive: true,
};
const { id: _ruleId, ...ruleRequest } = rule;
const synthesis = { projectId: "p1", text: "Hi", voiceId: "v", engineId: "e", selectionMode: "entire_document" };

// [wrapper call, command, arguments sent]
const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ["bootstrapApp", () => c.bootstrapApp(), "bootstrap_app", {}],
  ["createProject", () => c.createProject("stt_live", "Talk"), "create_project", { request: { projectType: "stt_live", title: "Talk", locale: "en-US" } }],
  ["loadProject", () => c.loadProject("p1"), "load_project", { request: { id: "p1" } }],
  ["duplicateProject", () => c.duplicateProject("p1"), "duplicate_project", { request: { id: "p1" } }],
  ["updateProjectStatus", () => c.updateProjectStatus("p1", "archived"), "update_project_status", { request: { id: "p1", status: "archived" } }],
  ["renameProject", () => c.renameProject("p1", "New"), "rename_project", { request: { id: "p1", title: "New" } }],
  ["permanentlyDeleteProject", () => c.permanentlyDeleteProject("p1"), "permanently_delete_project", { request: { id: "p1" } }],
  ["saveSettings", () => c.saveSettings({ ...settings, extra: 1 } as AppSettings), "save_settings", { request: settings }],
  ["listTtsEngines", () => c.listTtsEngines(), "list_tts_engines", {}],
  ["listVoices", () => c.listVoices("azure"), "list_voices", { request: { engineId: "azure" } }],
  ["getTtsCapabilities", () => c.getTtsCapabilities("azure"), "get_tts_capabilities", { request: { engineId: "azure" } }],
  ["previewVoice", () => c.previewVoice({ text: "Hi", voiceId: "v" }), "preview_voice", { request: { text: "Hi", voiceId: "v" } }],
  ["discardPreview", () => c.discardPreview("pv"), "discard_preview", { request: { id: "pv" } }],
  ["getProjectAudio", () => c.getProjectAudio("p1"), "get_project_audio", { request: { id: "p1" } }],
  ["getJobAudio", () => c.getJobAudio("j1"), "get_job_audio", { request: { id: "j1" } }],
  ["beginAudioExport", () => c.beginAudioExport("a1", "Doc.ogg", "ogg"), "begin_audio_export", { request: { artifactId: "a1", suggestedName: "Doc.ogg", targetFormat: "ogg" } }],
  ["resolveAudioExport", () => c.resolveAudioExport("tok", "keep_both"), "resolve_audio_export", { request: { conflictToken: "tok", choice: "keep_both" } }],
  ["addPronunciation", () => c.addPronunciation(ruleRequest), "add_pronunciation", { request: ruleRequest }],
  ["updatePronunciation", () => c.updatePronunciation(rule), "update_pronunciation", { request: rule }],
  ["deletePronunciation", () => c.deletePronunciation("r1"), "delete_pronunciation", { request: { id: "r1" } }],
  ["saveDocument", () => c.saveDocument("p1", "orig", "norm"), "save_document", { request: { projectId: "p1", originalText: "orig", normalizedText: "norm" } }],
  ["saveTtsProjectSettings", () => c.saveTtsProjectSettings("p1", "txt", { rate: 1 }), "save_tts_project_settings", { request: { projectId: "p1", text: "txt", settings: { rate: 1 } } }],
  ["synthesize", () => c.synthesize(synthesis), "synthesize", { request: synthesis }],
  ["getSttCapability", () => c.getSttCapability("en-US"), "get_stt_capability", { request: { locale: "en-US" } }],
  ["listAudioInputDevices", () => c.listAudioInputDevices("en-US"), "list_audio_input_devices", { locale: "en-US" }],
  ["testAudioInput", () => c.testAudioInput("en-US"), "test_audio_input", { locale: "en-US" }],
  ["loadSttWorkspace", () => c.loadSttWorkspace("p1"), "load_stt_workspace", { request: { projectId: "p1" } }],
  ["loadSttWorkspace of one session", () => c.loadSttWorkspace("p1", "s1"), "load_stt_workspace", { request: { projectId: "p1", sessionId: "s1" } }],
  ["cancelMediaImport", () => c.cancelMediaImport("p1"), "cancel_media_import", { request: { projectId: "p1" } }],
  ["listTranscriptSegments default limit", () => c.listTranscriptSegments("s1", 7), "list_transcript_segments", { request: { sessionId: "s1", afterPosition: 7, limit: 250 } }],
  ["listTranscriptSegments", () => c.listTranscriptSegments("s1", null, 10), "list_transcript_segments", { request: { sessionId: "s1", afterPosition: null, limit: 10 } }],
  ["startLiveStt", () => c.startLiveStt({ projectId: "p1", locale: "en-US", inputDeviceId: "desktop-default", rawRecordingEnabled: false, speakerCount: 2 }), "start_live_stt", { request: { projectId: "p1", locale: "en-US", inputDeviceId: "desktop-default", rawRecordingEnabled: false, speakerCount: 2 } }],
  ["pauseLiveStt", () => c.pauseLiveStt("s1"), "pause_live_stt", { request: { sessionId: "s1" } }],
  ["resumeLiveStt", () => c.resumeLiveStt("s1"), "resume_live_stt", { request: { sessionId: "s1" } }],
  ["switchLiveSttSource", () => c.switchLiveSttSource("s1", "system-default"), "switch_live_stt_source", { request: { sessionId: "s1", inputDeviceId: "system-default" } }],
  ["listSttModels", () => c.listSttModels(), "list_stt_models", {}],
  ["downloadSttModel", () => c.downloadSttModel("m"), "download_stt_model", { request: { modelId: "m" } }],
  ["cancelSttModelDownload", () => c.cancelSttModelDownload("m"), "cancel_stt_model_download", { request: { modelId: "m" } }],
  ["selectSttModel", () => c.selectSttModel("m"), "select_stt_model", { request: { modelId: "m" } }],
  ["removeSttModel", () => c.removeSttModel("m"), "remove_stt_model", { request: { modelId: "m" } }],
  ["stopLiveStt", () => c.stopLiveStt("s1"), "stop_live_stt", { request: { sessionId: "s1" } }],
  ["cancelLiveStt", () => c.cancelLiveStt("s1"), "cancel_live_stt", { request: { sessionId: "s1" } }],
  ["importMediaForTranscription", () => c.importMediaForTranscription("p1", "en-US", 3), "import_media_for_transcription", { request: { projectId: "p1" }, locale: "en-US", speakerCount: 3 }],
  ["updateTranscriptSegment", () => c.updateTranscriptSegment({ id: "g", editedText: "t", speakerLabel: null, uncertain: true, expectedRevision: 4 }), "update_transcript_segment", { request: { id: "g", editedText: "t", speakerLabel: null, uncertain: true, expectedRevision: 4 } }],
  ["splitTranscriptSegment", () => c.splitTranscriptSegment("g", 1500, 3, 2), "split_transcript_segment", { request: { id: "g", splitMs: 1500, splitIndex: 3, expectedRevision: 2 } }],
  ["mergeTranscriptSegment", () => c.mergeTranscriptSegment("g", 5), "merge_transcript_segment", { request: { id: "g" }, expectedRevision: 5 }],
  ["delete segment", () => c.setTranscriptSegmentDeleted("g", true), "delete_transcript_segment", { request: { id: "g" } }],
  ["restore segment", () => c.setTranscriptSegmentDeleted("g", false), "restore_transcript_segment", { request: { id: "g" } }],
  ["saveSttNotes", () => c.saveSttNotes("s1", "n"), "save_stt_notes", { request: { sessionId: "s1", notes: "n" } }],
  ["addSttBookmark", () => c.addSttBookmark("s1", 900, "Bookmark"), "add_stt_bookmark", { request: { sessionId: "s1", positionMs: 900, label: "Bookmark" } }],
  ["recoverSttSession", () => c.recoverSttSession("s1"), "recover_stt_session", { request: { sessionId: "s1" } }],
  ["deleteSttRecovery", () => c.deleteSttRecovery("s1"), "delete_stt_recovery", { request: { sessionId: "s1" } }],
  ["beginTranscriptExport", () => c.beginTranscriptExport("s1", "srt", "Talk.srt"), "begin_transcript_export", { request: { sessionId: "s1", format: "srt", suggestedName: "Talk.srt" } }],
  ["resolveTranscriptExport", () => c.resolveTranscriptExport("tok", "replace"), "resolve_transcript_export", { request: { conflictToken: "tok", choice: "replace" } }],
  ["retryJob", () => c.retryJob("j1"), "retry_job", { request: { id: "j1" } }],
  ["cancelJob", () => c.cancelJob("j1"), "cancel_job", { request: { id: "j1" } }],
  ["moveJob", () => c.moveJob("j1", "down"), "move_job", { request: { id: "j1", direction: "down" } }],
  ["clearCompletedJobs", () => c.clearCompletedJobs(), "clear_completed_jobs", {}],
  ["listHistory newest", () => c.listHistory(null), "list_history", { request: { before: null, limit: 50 } }],
  ["listHistory older", () => c.listHistory(1700, 10), "list_history", { request: { before: 1700, limit: 10 } }],
  ["clearHistory", () => c.clearHistory(), "clear_history", {}],
  ["connectProvider with empty optional fields", () => c.connectProvider({ provider: "azure", credential: "k", acknowledged: true, secret: "", region: "", endpoint: "", sessionToken: "", routingProject: "", routingOrganization: "" }), "connect_provider", { request: { provider: "azure", credential: "k", acknowledged: true } }],
  ["connectProvider with every field", () => c.connectProvider({ provider: "amazon", credential: "k", acknowledged: true, secret: "s", region: "eu", endpoint: "https://e", sessionToken: "t", routingProject: "p", routingOrganization: "o" }), "connect_provider", { request: { provider: "amazon", credential: "k", acknowledged: true, secret: "s", region: "eu", endpoint: "https://e", sessionToken: "t", routingProject: "p", routingOrganization: "o" } }],
  ["disconnectProvider", () => c.disconnectProvider("ibm"), "disconnect_provider", { request: { provider: "ibm" } }],
  ["testProvider", () => c.testProvider("ibm"), "test_provider", { request: { provider: "ibm" } }],
  ["createBackup", () => c.createBackup(), "create_backup", {}],
  ["previewRetention", () => c.previewRetention(), "preview_retention", {}],
  ["applyRetention", () => c.applyRetention("pt"), "apply_retention", { request: { previewToken: "pt" } }],
  ["inspectRestoreBackup", () => c.inspectRestoreBackup(), "inspect_restore_backup", {}],
  ["stageRestoreBackup", () => c.stageRestoreBackup("rt"), "stage_restore_backup", { request: { token: "rt" } }],
  ["previewDiagnostics", () => c.previewDiagnostics(), "preview_diagnostics", {}],
  ["exportDiagnostics", () => c.exportDiagnostics(), "export_diagnostics", {}],
  ["getUpdateStatus", () => c.getUpdateStatus(), "get_update_status", {}],
  ["checkForUpdates automatic", () => c.checkForUpdates(false), "check_for_updates", { manual: false }],
  ["openUpdateDownload", () => c.openUpdateDownload(), "open_update_download", {}],
  ["openAboutLink", () => c.openAboutLink("guide"), "open_about_link", { kind: "guide" }],
];

describe("inside the shell", () => {
  let bridge: RecordingBridge;
  beforeEach(() => {
    bridge = createRecordingBridge();
    installBridge(bridge);
  });
  afterEach(() => installBridge(undefined));

  it.each(cases)("%s sends its command and argument keys", async (_name, call, command, args) => {
    await call();
    expect(bridge.calls).toEqual([{ command, args }]);
  });

  it("hands answers and failures back unchanged", async () => {
    const snapshot = { ...sampleSnapshot, dataRoot: "/data" };
    bridge.answers.set("bootstrap_app", { value: snapshot });
    expect(await c.bootstrapApp()).toEqual(snapshot);
    const appError = { code: "validation_failed", messageKey: "error.validation", retryable: false, safeDetails: { field: "title" }, remediation: null };
    bridge.answers.set("rename_project", { value: appError, fail: true });
    await expect(c.renameProject("p1", "")).rejects.toEqual(appError);
    bridge.answers.set("open_about_link", { value: "ABOUT_LINK_INVALID", fail: true });
    await expect(c.openAboutLink("nope")).rejects.toBe("ABOUT_LINK_INVALID");
    bridge.answers.set("update_project_status", { value: { ignored: true } });
    expect(await c.updateProjectStatus("p1", "active")).toBeUndefined();
  });

  it("subscribes with the handler's id and unsubscribes locally first", async () => {
    const seen: unknown[] = [];
    const stop = await listenEvent("job-progress", (event) => seen.push(event.payload));
    expect(bridge.subscriptions).toEqual([{ event: "job-progress", target: { kind: "Any" }, handler: 1 }]);
    bridge.emit("job-progress", { id: "j1" });
    await stop();
    bridge.emit("job-progress", { id: "j2" });
    expect(seen).toEqual([{ id: "j1" }]);
    expect(bridge.log).toEqual(["unregister 1", "unsubscribe 101"]);
    expect(bridge.unsubscriptions).toEqual([{ event: "job-progress", eventId: 101 }]);
  });

  it("reads the bridge on every call and converts asset paths through it", () => {
    expect(isDesktopRuntime()).toBe(true);
    expect(toAssetUrl("/a b.wav")).toBe("test-asset:/a b.wav");
    installBridge(undefined);
    expect(isDesktopRuntime()).toBe(false);
  });
});

describe("outside the shell", () => {
  beforeEach(() => installBridge(undefined));

  it("answers from the sample", async () => {
    const snapshot = await c.bootstrapApp();
    expect(snapshot.projects).toHaveLength(4);
    expect(snapshot.jobs.map((job) => job.status)).toEqual(["running", "queued", "completed", "failed"]);
    expect(snapshot.providers.map((p) => [p.provider, p.connected, p.acknowledged])).toEqual([
      ["azure", false, false], ["amazon", false, false], ["openai", false, false], ["google", false, false], ["ibm", false, false],
    ]);
    expect(snapshot.settings).toEqual({
      locale: "en", theme: "system", rawRecordingEnabled: false, historyRetentionDays: 90, logsRetentionDays: 30,
      rawRecordingsRetentionDays: 90, recoveryRetentionDays: 14, generatedAudioRetentionDays: 90, cacheRetentionDays: 30,
    });
    snapshot.projects.length = 0;
    expect((await c.bootstrapApp()).projects).toHaveLength(4);
    expect(await c.createProject("tts_document", "x")).toBeNull();
    expect(await c.loadProject(sampleSnapshot.projects[0].id)).toEqual({ project: sampleSnapshot.projects[0], document: null, ttsSettings: null });
    expect(await c.loadProject("missing")).toBeNull();
    expect((await c.listTtsEngines()).map((engine) => engine.id)).toEqual(["browser-preview", "azure", "amazon", "openai", "google", "ibm"]);
    expect((await c.listSttModels()).map((model) => [model.id, model.byteSize])).toEqual([
      ["base-en-q5", 59_721_011], ["small-multilingual-q5", 190_085_487], ["medium-multilingual-q5", 539_212_467],
    ]);
    expect((await c.clearCompletedJobs()).map((job) => job.status)).toEqual(["running", "queued", "failed"]);
    expect(await c.listHistory(null)).toEqual({ items: sampleSnapshot.recentHistory, nextBefore: null });
    const added = await c.addPronunciation(ruleRequest);
    expect(added).toMatchObject(ruleRequest);
    expect(added.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(await c.updatePronunciation(rule)).toEqual(rule);
    expect((await c.getUpdateStatus()).state).toBe("up_to_date");
    expect((await c.previewRetention()).categories.map((entry) => entry.category)).toEqual([
      "history", "logs", "raw_recordings", "recovery", "generated_audio", "cache",
    ]);
  });

  const refusals: [string, () => Promise<unknown>, string][] = [
    ["beginAudioExport", () => c.beginAudioExport("a", "b", "wav"), "Audio export requires the desktop runtime."],
    ["resolveAudioExport", () => c.resolveAudioExport("a", "replace"), "Audio export requires the desktop runtime."],
    ["synthesize", () => c.synthesize({}), "Native synthesis is available only in the installed desktop app."],
    ["retryJob", () => c.retryJob("j"), "Job retry requires the desktop runtime."],
    ["cancelJob", () => c.cancelJob("j"), "Job cancellation requires the desktop runtime."],
    ["connectProvider", () => c.connectProvider({ provider: "azure", credential: "k", acknowledged: true }), "Secure provider connections require the desktop runtime."],
    ["testProvider", () => c.testProvider("azure"), "Provider tests require the desktop runtime."],
    ["createBackup", () => c.createBackup(), "Backups require the desktop runtime."],
    ["stageRestoreBackup", () => c.stageRestoreBackup("t"), "Restore requires the desktop runtime."],
    ["exportDiagnostics", () => c.exportDiagnostics(), "Diagnostics export requires the desktop runtime."],
    ["testAudioInput calls anyway", () => c.testAudioInput("en-US"), "The Taliven desktop bridge is not available."],
    ["pauseLiveStt calls anyway", () => c.pauseLiveStt("s"), "The Taliven desktop bridge is not available."],
  ];
  it.each(refusals)("%s fails with its own text", async (_name, call, message) => {
    await expect(call()).rejects.toThrow(message);
  });
});
