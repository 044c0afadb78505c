// One thin wrapper per core command: the command name and the exact argument keys are fixed here, the answer
// and any failure are handed back unchanged. Without a bridge (a page opened by itself) each wrapper answers
// from the built-in sample, fails with its own English text, or calls anyway and fails there.

import { invokeCommand, isDesktopRuntime } from "./runtime";
import {
  copyOf,
  emptyRetentionPreview,
  emptySttWorkspace,
  sampleCapabilities,
  sampleDiagnosticsPreview,
  sampleEngines,
  sampleLiveProjectId,
  sampleModels,
  sampleSnapshot,
  sampleSttCapability,
  sampleSttWorkspace,
  sampleUpdateStatus,
  sampleVoices,
} from "./sample";
import type {
  AppSettings,
  BootstrapSnapshot,
  ExportAnswer,
  HistoryPage,
  JobRecord,
  PronunciationEntry,
  PronunciationRequest,
  ProjectStatus,
  ProjectSummary,
  ProjectType,
  ProviderId,
  RequestRecord,
  RetentionPreview,
  SttModelEntry,
  SttWorkspaceData,
  TtsEngineSummary,
  UpdateStatus,
} from "./types";

/** Every project the page creates carries this locale, whatever the interface language. */
const PROJECT_LOCALE = "en-US";
/** Page size of the transcript segment list. */
const SEGMENT_PAGE = 250;
/** Page size of the activity history. */
const HISTORY_PAGE = 50;

const inShell = isDesktopRuntime;

function run<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return invokeCommand<T>(command, args);
}

async function runQuietly(command: string, args: Record<string, unknown> = {}): Promise<void> {
  await invokeCommand(command, args);
}

function refuse(message: string): Promise<never> {
  return Promise.reject(new Error(message));
}

function newUuid(): string {
  return crypto.randomUUID();
}

// ---- projects, documents, settings ------------------------------------------------------------------

export function bootstrapApp(): Promise<BootstrapSnapshot> {
  if (!inShell()) return Promise.resolve(copyOf(sampleSnapshot));
  return run("bootstrap_app");
}

export function createProject(projectType: ProjectType, title: string): Promise<ProjectSummary | null> {
  if (!inShell()) return Promise.resolve(null);
  return run("create_project", { request: { projectType, title, locale: PROJECT_LOCALE } });
}

export function loadProject(id: string): Promise<unknown> {
  if (!inShell()) {
    const project = sampleSnapshot.projects.find((entry) => entry.id === id);
    return Promise.resolve(project ? { project: copyOf(project), document: null, ttsSettings: null } : null);
  }
  return run("load_project", { request: { id } });
}

export function duplicateProject(id: string): Promise<ProjectSummary | null> {
  if (!inShell()) return Promise.resolve(null);
  return run("duplicate_project", { request: { id } });
}

export function updateProjectStatus(id: string, status: ProjectStatus): Promise<void> {
  if (!inShell()) return Promise.resolve();
  return runQuietly("update_project_status", { request: { id, status } });
}

export function renameProject(id: string, title: string): Promise<void> {
  if (!inShell()) return Promise.resolve();
  return runQuietly("rename_project", { request: { id, title } });
}

export function permanentlyDeleteProject(id: string): Promise<void> {
  if (!inShell()) return Promise.resolve();
  return runQuietly("permanently_delete_project", { request: { id } });
}

export function saveSettings(settings: AppSettings): Promise<void> {
  if (!inShell()) return Promise.resolve();
  const request = {
    locale: settings.locale,
    theme: settings.theme,
    rawRecordingEnabled: settings.rawRecordingEnabled,
    historyRetentionDays: settings.historyRetentionDays,
    logsRetentionDays: settings.logsRetentionDays,
    rawRecordingsRetentionDays: settings.rawRecordingsRetentionDays,
    recoveryRetentionDays: settings.recoveryRetentionDays,
    generatedAudioRetentionDays: settings.generatedAudioRetentionDays,
    cacheRetentionDays: settings.cacheRetentionDays,
  };
  return runQuietly("save_settings", { request });
}

// ---- voices, previews, audio --------------------------------------------------------------------------

export function listTtsEngines(): Promise<TtsEngineSummary[]> {
  if (!inShell()) return Promise.resolve(sampleEngines());
  return run("list_tts_engines");
}

export function listVoices(engineId: string): Promise<unknown[]> {
  if (!inShell()) return Promise.resolve(sampleVoices());
  return run("list_voices", { request: { engineId } });
}

/** With a voice, the engine's capabilities narrowed to what that voice accepts. */
export function getTtsCapabilities(engineId: string, voiceId?: string): Promise<unknown> {
  if (!inShell()) return Promise.resolve(sampleCapabilities());
  return run("get_tts_capabilities", { request: voiceId ? { engineId, voiceId } : { engineId } });
}

export function previewVoice(request: RequestRecord): Promise<{ id: string; absolutePath: string } | null> {
  if (!inShell()) return Promise.resolve(null);
  return run("preview_voice", { request });
}

export function discardPreview(id: string): Promise<void> {
  if (!inShell()) return Promise.resolve();
  return runQuietly("discard_preview", { request: { id } });
}

export function getProjectAudio(id: string): Promise<unknown> {
  if (!inShell()) return Promise.resolve(null);
  return run("get_project_audio", { request: { id } });
}

export function getJobAudio(id: string): Promise<unknown> {
  if (!inShell()) return Promise.resolve(null);
  return run("get_job_audio", { request: { id } });
}

export function beginAudioExport(artifactId: string, suggestedName: string, targetFormat: string): Promise<ExportAnswer> {
  if (!inShell()) return refuse("Audio export requires the desktop runtime.");
  return run("begin_audio_export", { request: { artifactId, suggestedName, targetFormat } });
}

export function resolveAudioExport(conflictToken: string, choice: string): Promise<ExportAnswer> {
  if (!inShell()) return refuse("Audio export requires the desktop runtime.");
  return run("resolve_audio_export", { request: { conflictToken, choice } });
}

// ---- pronunciations ----------------------------------------------------------------------------------

export function addPronunciation(request: PronunciationRequest): Promise<PronunciationEntry> {
  if (!inShell()) return Promise.resolve({ ...request, id: newUuid() });
  const { source, replacement, scope, projectId, locale, engineId, caseSensitive } = request;
  return run("add_pronunciation", { request: { source, replacement, scope, projectId, locale, engineId, caseSensitive } });
}

export function updatePronunciation(request: PronunciationEntry): Promise<PronunciationEntry> {
  if (!inShell()) return Promise.resolve(request);
  const { id, source, replacement, scope, projectId, locale, engineId, caseSensitive } = request;
  return run("update_pronunciation", {
    request: { id, source, replacement, scope, projectId, locale, engineId, caseSensitive },
  });
}

export function deletePronunciation(id: string): Promise<void> {
  if (!inShell()) return Promise.resolve();
  return runQuietly("delete_pronunciation", { request: { id } });
}

// ---- text-to-speech documents and synthesis -----------------------------------------------------------

export function saveDocument(projectId: string, originalText: string, normalizedText: string): Promise<void> {
  if (!inShell()) return Promise.resolve();
  return runQuietly("save_document", { request: { projectId, originalText, normalizedText } });
}

export function saveTtsProjectSettings(projectId: string, text: string, settings: RequestRecord): Promise<void> {
  if (!inShell()) return Promise.resolve();
  return runQuietly("save_tts_project_settings", { request: { projectId, text, settings } });
}

export function synthesize(request: RequestRecord): Promise<{ jobId: string }> {
  if (!inShell()) return refuse("Native synthesis is available only in the installed desktop app.");
  return run("synthesize", { request });
}

// ---- speech to text ----------------------------------------------------------------------------------

export function getSttCapability(locale: string): Promise<unknown> {
  if (!inShell()) return Promise.resolve(sampleSttCapability());
  return run("get_stt_capability", { request: { locale } });
}

export function listAudioInputDevices(locale: string): Promise<unknown[]> {
  if (!inShell()) return Promise.resolve([]);
  return run("list_audio_input_devices", { locale });
}

export function testAudioInput(locale: string): Promise<unknown> {
  return run("test_audio_input", { locale });
}

/** The project's workspace: the named session of it, or its latest without one. */
export function loadSttWorkspace(projectId: string, sessionId: string | null = null): Promise<SttWorkspaceData> {
  if (!inShell()) {
    return Promise.resolve(projectId === sampleLiveProjectId ? sampleSttWorkspace() : emptySttWorkspace());
  }
  return run("load_stt_workspace", { request: sessionId ? { projectId, sessionId } : { projectId } });
}

export function listTranscriptSegments(
  sessionId: string,
  afterPosition: number | null,
  limit: number = SEGMENT_PAGE,
): Promise<{ items: unknown[]; nextAfterPosition: number | null }> {
  if (!inShell()) return Promise.resolve({ items: [], nextAfterPosition: null });
  return run("list_transcript_segments", { request: { sessionId, afterPosition, limit } });
}

export function startLiveStt(request: {
  projectId: string;
  locale: string;
  inputDeviceId: string;
  rawRecordingEnabled: boolean;
  speakerCount: number;
}): Promise<unknown> {
  const { projectId, locale, inputDeviceId, rawRecordingEnabled, speakerCount } = request;
  return run("start_live_stt", { request: { projectId, locale, inputDeviceId, rawRecordingEnabled, speakerCount } });
}

export function pauseLiveStt(sessionId: string): Promise<unknown> {
  return run("pause_live_stt", { request: { sessionId } });
}

export function resumeLiveStt(sessionId: string): Promise<unknown> {
  return run("resume_live_stt", { request: { sessionId } });
}

export function switchLiveSttSource(sessionId: string, inputDeviceId: string): Promise<unknown> {
  return run("switch_live_stt_source", { request: { sessionId, inputDeviceId } });
}

export function listSttModels(): Promise<SttModelEntry[]> {
  if (!inShell()) return Promise.resolve(copyOf(sampleModels));
  return run("list_stt_models");
}

export function downloadSttModel(modelId: string): Promise<SttModelEntry[]> {
  return run("download_stt_model", { request: { modelId } });
}

export function cancelSttModelDownload(modelId: string): Promise<void> {
  return runQuietly("cancel_stt_model_download", { request: { modelId } });
}

export function selectSttModel(modelId: string): Promise<SttModelEntry[]> {
  return run("select_stt_model", { request: { modelId } });
}

export function removeSttModel(modelId: string): Promise<SttModelEntry[]> {
  return run("remove_stt_model", { request: { modelId } });
}

export function stopLiveStt(sessionId: string): Promise<unknown> {
  return run("stop_live_stt", { request: { sessionId } });
}

export function cancelLiveStt(sessionId: string): Promise<unknown> {
  return run("cancel_live_stt", { request: { sessionId } });
}

export function importMediaForTranscription(projectId: string, locale: string, speakerCount: number): Promise<unknown> {
  if (!inShell()) return Promise.resolve(null);
  return run("import_media_for_transcription", { request: { projectId }, locale, speakerCount });
}

/**
 * Imports a recording picked in the file dialog into a project the core makes only once the recording is in
 * (a cancelled pick, a refusal or a stop leave none); null when the pick was cancelled.
 */
export function importMediaIntoNewProject(
  projectTitle: string,
  locale: string,
  speakerCount: number,
): Promise<{ projectId: string; sessionId: string } | null> {
  if (!inShell()) return Promise.resolve(null);
  return run("import_media_for_transcription", { projectTitle, locale, speakerCount });
}

/** Stops the project's running import; `cancelled` tells whether one was stopped. */
export function cancelMediaImport(projectId: string): Promise<{ cancelled: boolean }> {
  if (!inShell()) return Promise.resolve({ cancelled: false });
  return run("cancel_media_import", { request: { projectId } });
}

export function updateTranscriptSegment(request: {
  id: string;
  editedText: string;
  speakerLabel: string | null;
  uncertain: boolean;
  expectedRevision: number;
}): Promise<unknown> {
  const { id, editedText, speakerLabel, uncertain, expectedRevision } = request;
  return run("update_transcript_segment", { request: { id, editedText, speakerLabel, uncertain, expectedRevision } });
}

export function splitTranscriptSegment(id: string, splitMs: number, splitIndex: number, expectedRevision: number): Promise<unknown> {
  return run("split_transcript_segment", { request: { id, splitMs, splitIndex, expectedRevision } });
}

export function mergeTranscriptSegment(id: string, expectedRevision: number): Promise<unknown> {
  return run("merge_transcript_segment", { request: { id }, expectedRevision });
}

/** Deletes (true) or restores (false) one segment. */
export function setTranscriptSegmentDeleted(id: string, deleted: boolean): Promise<unknown> {
  return run(deleted ? "delete_transcript_segment" : "restore_transcript_segment", { request: { id } });
}

export function saveSttNotes(sessionId: string, notes: string): Promise<void> {
  if (!inShell()) return Promise.resolve();
  return runQuietly("save_stt_notes", { request: { sessionId, notes } });
}

export function addSttBookmark(sessionId: string, positionMs: number, label: string): Promise<unknown> {
  return run("add_stt_bookmark", { request: { sessionId, positionMs, label } });
}

export function recoverSttSession(sessionId: string): Promise<unknown> {
  return run("recover_stt_session", { request: { sessionId } });
}

export function deleteSttRecovery(sessionId: string): Promise<void> {
  return runQuietly("delete_stt_recovery", { request: { sessionId } });
}

export function beginTranscriptExport(sessionId: string, format: string, suggestedName: string): Promise<ExportAnswer> {
  return run("begin_transcript_export", { request: { sessionId, format, suggestedName } });
}

export function resolveTranscriptExport(conflictToken: string, choice: string): Promise<ExportAnswer> {
  return run("resolve_transcript_export", { request: { conflictToken, choice } });
}

// ---- queue and history -------------------------------------------------------------------------------

export function retryJob(id: string): Promise<JobRecord> {
  if (!inShell()) return refuse("Job retry requires the desktop runtime.");
  return run("retry_job", { request: { id } });
}

export function cancelJob(id: string): Promise<JobRecord> {
  if (!inShell()) return refuse("Job cancellation requires the desktop runtime.");
  return run("cancel_job", { request: { id } });
}

export function moveJob(id: string, direction: "up" | "down"): Promise<JobRecord[]> {
  if (!inShell()) return Promise.resolve(copyOf(sampleSnapshot.jobs));
  return run("move_job", { request: { id, direction } });
}

export function clearCompletedJobs(): Promise<JobRecord[]> {
  if (!inShell()) {
    return Promise.resolve(copyOf(sampleSnapshot.jobs.filter((job) => job.status !== "completed" && job.status !== "cancelled")));
  }
  return run("clear_completed_jobs");
}

export function listHistory(before: number | null, limit: number = HISTORY_PAGE): Promise<HistoryPage> {
  if (!inShell()) return Promise.resolve({ items: copyOf(sampleSnapshot.recentHistory), nextBefore: null });
  return run("list_history", { request: { before, limit } });
}

export function clearHistory(): Promise<void> {
  if (!inShell()) return Promise.resolve();
  return runQuietly("clear_history");
}

// ---- providers ---------------------------------------------------------------------------------------

export interface ConnectProviderInput {
  provider: ProviderId;
  credential: string;
  acknowledged: boolean;
  secret?: string;
  region?: string;
  endpoint?: string;
  sessionToken?: string;
  routingProject?: string;
  routingOrganization?: string;
}

/** The optional fields travel only when filled, so the core never sees an empty secret or region. */
const OPTIONAL_PROVIDER_FIELDS = ["secret", "region", "endpoint", "sessionToken", "routingProject", "routingOrganization"] as const;

export function connectProvider(input: ConnectProviderInput): Promise<unknown> {
  if (!inShell()) return refuse("Secure provider connections require the desktop runtime.");
  const request: Record<string, unknown> = {
    provider: input.provider,
    credential: input.credential,
    acknowledged: input.acknowledged,
  };
  for (const field of OPTIONAL_PROVIDER_FIELDS) {
    const value = input[field];
    if (value !== undefined && value !== "") request[field] = value;
  }
  return run("connect_provider", { request });
}

export function disconnectProvider(provider: ProviderId): Promise<void> {
  if (!inShell()) return Promise.resolve();
  return runQuietly("disconnect_provider", { request: { provider } });
}

export function testProvider(provider: ProviderId): Promise<unknown> {
  if (!inShell()) return refuse("Provider tests require the desktop runtime.");
  return run("test_provider", { request: { provider } });
}

// ---- data care ---------------------------------------------------------------------------------------

export function createBackup(): Promise<string> {
  if (!inShell()) return refuse("Backups require the desktop runtime.");
  return run("create_backup");
}

export function previewRetention(): Promise<RetentionPreview> {
  if (!inShell()) return Promise.resolve(emptyRetentionPreview());
  return run("preview_retention");
}

// Removes exactly what the preview under previewToken found.
export function applyRetention(previewToken: string): Promise<RetentionPreview> {
  if (!inShell()) return Promise.resolve(emptyRetentionPreview());
  return run("apply_retention", { request: { previewToken } });
}

export function inspectRestoreBackup(): Promise<unknown> {
  if (!inShell()) return Promise.resolve(null);
  return run("inspect_restore_backup");
}

export function stageRestoreBackup(token: string): Promise<unknown> {
  if (!inShell()) return refuse("Restore requires the desktop runtime.");
  return run("stage_restore_backup", { request: { token } });
}

export function previewDiagnostics(): Promise<{ includedFields: string[]; excludedCategories: string[] }> {
  if (!inShell()) return Promise.resolve(sampleDiagnosticsPreview());
  return run("preview_diagnostics");
}

export function exportDiagnostics(): Promise<string> {
  if (!inShell()) return refuse("Diagnostics export requires the desktop runtime.");
  return run("export_diagnostics");
}

// ---- updates and help --------------------------------------------------------------------------------

export function getUpdateStatus(): Promise<UpdateStatus> {
  if (!inShell()) return Promise.resolve(copyOf(sampleUpdateStatus));
  return run("get_update_status");
}

export function checkForUpdates(manual: boolean): Promise<UpdateStatus> {
  if (!inShell()) return Promise.resolve(copyOf(sampleUpdateStatus));
  return run("check_for_updates", { manual });
}

export function openUpdateDownload(): Promise<void> {
  if (!inShell()) return Promise.resolve();
  return runQuietly("open_update_download");
}

export function openAboutLink(kind: string): Promise<void> {
  if (!inShell()) return Promise.resolve();
  return runQuietly("open_about_link", { kind });
}
