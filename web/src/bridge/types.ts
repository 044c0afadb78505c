// The core's records as the page receives them (camelCase JSON, enumerations as snake_case texts).
// Only the fields the page reads are typed strictly; the rest travel through unchanged.

export type Locale = "en" | "zh-CN" | "ms-MY";
export type Theme = "system" | "light" | "dark";

export interface AppError {
  code: string;
  messageKey: string;
  retryable: boolean;
  safeDetails?: Record<string, string> | null;
  remediation?: string | null;
}

export interface AppSettings {
  locale: Locale;
  theme: Theme;
  rawRecordingEnabled: boolean;
  historyRetentionDays: number;
  logsRetentionDays: number;
  rawRecordingsRetentionDays: number;
  recoveryRetentionDays: number;
  generatedAudioRetentionDays: number;
  cacheRetentionDays: number;
}

export type ProjectType = "tts_document" | "stt_live" | "stt_import";
export type ProjectStatus = "active" | "archived" | "trashed";

export interface ProjectSummary {
  id: string;
  title: string;
  projectType: ProjectType;
  status: ProjectStatus;
  locale: string;
  updatedAt: number;
}

export type JobStatus = "queued" | "running" | "completed" | "failed" | "cancelled";
export type EngineLocation = "local" | "cloud";

export interface JobRecord {
  id: string;
  projectId: string;
  label: string;
  kind: string;
  status: JobStatus;
  engineLocation: EngineLocation;
  completedUnits: number;
  totalUnits: number;
  errorCode: string | null;
  retryable: boolean;
  retryCount: number;
  queuePosition: number | null;
  updatedAt: number;
}

export interface PronunciationEntry {
  id: string;
  source: string;
  replacement: string;
  scope: "global" | "project";
  projectId: string | null;
  locale: string | null;
  engineId: string | null;
  caseSensitive: boolean;
}

export type PronunciationRequest = Omit<PronunciationEntry, "id">;

export interface HistoryEvent {
  id: string;
  eventType: string;
  entityId: string | null;
  safeMetadata: Record<string, string>;
  createdAt: number;
}

export type ProviderId = "azure" | "amazon" | "openai" | "google" | "ibm";

export interface ProviderProfile {
  id: string;
  provider: ProviderId;
  label: string;
  region: string | null;
  connected: boolean;
  lastTestedAt: number | null;
  credentialHint: string | null;
  endpoint: string | null;
  routingProject: string | null;
  routingOrganization: string | null;
  acknowledged: boolean;
}

export interface BootstrapSnapshot {
  dataRoot: string;
  settings: AppSettings;
  projects: ProjectSummary[];
  jobs: JobRecord[];
  providers: ProviderProfile[];
  pronunciations: PronunciationEntry[];
  recoveryCount: number;
  recentHistory: HistoryEvent[];
  nextBefore: number | null;
}

export interface HistoryPage {
  items: HistoryEvent[];
  nextBefore: number | null;
}

export interface UpdateStatus {
  state: string;
  currentVersion: string;
  latestVersion: string | null;
  updateAvailable: boolean;
  publishedAt: string | null;
  lastCheckedAt: string | null;
  notes: string | null;
  errorCode: string | null;
  [key: string]: unknown;
}

export interface TtsEngineSummary {
  id: string;
  label: string;
  location: EngineLocation;
  connected: boolean;
  provider: ProviderId | null;
  acknowledged: boolean;
}

export interface SttModelEntry {
  id: string;
  fileName: string;
  byteSize: number;
  installed: boolean;
  active: boolean;
  multilingual: boolean;
}

export interface RetentionPreview {
  categories: { category: string; itemCount: number; byteSize: number }[];
  totalItems: number;
  totalBytes: number;
  externalFilesAffected: boolean;
  previewToken?: string; // a preview's answer only: what applyRetention takes
}

export interface SttWorkspaceData {
  session: Record<string, unknown> | null;
  segments: Record<string, unknown>[];
  segmentsNextAfterPosition: number | null;
  notes: string;
  bookmarks: { id: string; label: string; positionMs: number }[];
  recoveries: { sessionId: string; segmentCount: number }[];
  /** The project's sessions, newest first. */
  sessions?: SttSessionSummary[];
  /** The session is stopped or paused and what it captured is still being recognised. */
  transcribing?: boolean;
  /** Captured chunks wait that nothing can recognise (the session's model is gone). */
  waitingForModel?: boolean;
  /** A chunk of the recording could not be written. */
  chunkNotWritten?: boolean;
}

/** One line of a speech-to-text project's session list. */
export interface SttSessionSummary {
  id: string;
  sourceKind: string;
  inputDeviceId: string | null;
  fileName: string | null;
  state: string;
  createdAt: number;
  durationMs: number;
  segmentCount: number;
}

/** Export answer of the audio and transcript exports. */
export interface ExportAnswer {
  status: string;
  conflictToken?: string | null;
  fileName?: string | null;
}

/** A request record the view builds; the wrapper passes it on as it is. */
export type RequestRecord = Record<string, unknown>;
