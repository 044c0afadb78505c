// The built-in sample workspace that the page shows when it runs without a bridge (a page opened by itself).
// Every value here is illustrative; nothing is stored.

import type {
  AppSettings,
  BootstrapSnapshot,
  HistoryEvent,
  JobRecord,
  ProjectSummary,
  ProviderProfile,
  PronunciationEntry,
  RetentionPreview,
  SttModelEntry,
  SttWorkspaceData,
  TtsEngineSummary,
  UpdateStatus,
} from "./types";

/** A fixed reference time so the sample reads the same in every run (2026-09-20 09:00 UTC). */
const SAMPLE_NOW = Date.UTC(2026, 8, 20, 9, 0, 0);
const MINUTE = 60_000;

export const defaultSettings: AppSettings = {
  locale: "en",
  theme: "system",
  rawRecordingEnabled: false,
  historyRetentionDays: 90,
  logsRetentionDays: 30,
  rawRecordingsRetentionDays: 90,
  recoveryRetentionDays: 14,
  generatedAudioRetentionDays: 90,
  cacheRetentionDays: 30,
};

export const sampleLiveProjectId = "5a0d2c84-3f6e-4b7a-9d1e-2c8b4f6a7e01";

const sampleProjects: ProjectSummary[] = [
  { id: "0f6c1f8e-7b2a-4c3d-8e5f-1a2b3c4d5e01", title: "Product walkthrough narration", projectType: "tts_document", status: "active", locale: "en-US", updatedAt: SAMPLE_NOW - 12 * MINUTE },
  { id: "0f6c1f8e-7b2a-4c3d-8e5f-1a2b3c4d5e02", title: "Weekly podcast intro", projectType: "tts_document", status: "active", locale: "en-US", updatedAt: SAMPLE_NOW - 3 * 60 * MINUTE },
  { id: sampleLiveProjectId, title: "Team meeting notes", projectType: "stt_live", status: "active", locale: "en-US", updatedAt: SAMPLE_NOW - 26 * 60 * MINUTE },
  { id: "5a0d2c84-3f6e-4b7a-9d1e-2c8b4f6a7e02", title: "Customer interview", projectType: "stt_live", status: "archived", locale: "en-US", updatedAt: SAMPLE_NOW - 9 * 24 * 60 * MINUTE },
];

const sampleJobs: JobRecord[] = [
  { id: "9b1e0c3a-1111-4a6b-8c2d-3e4f5a6b7c01", projectId: sampleProjects[0].id, label: "Product walkthrough narration", kind: "tts_synthesis", status: "running", engineLocation: "local", completedUnits: 3, totalUnits: 8, errorCode: null, retryable: false, retryCount: 0, queuePosition: 0, updatedAt: SAMPLE_NOW - 1 * MINUTE },
  { id: "9b1e0c3a-1111-4a6b-8c2d-3e4f5a6b7c02", projectId: sampleProjects[1].id, label: "Weekly podcast intro", kind: "tts_synthesis", status: "queued", engineLocation: "cloud", completedUnits: 0, totalUnits: 4, errorCode: null, retryable: false, retryCount: 0, queuePosition: 1, updatedAt: SAMPLE_NOW - 2 * MINUTE },
  { id: "9b1e0c3a-1111-4a6b-8c2d-3e4f5a6b7c03", projectId: sampleProjects[1].id, label: "Weekly podcast outro", kind: "tts_synthesis", status: "completed", engineLocation: "local", completedUnits: 2, totalUnits: 2, errorCode: null, retryable: false, retryCount: 0, queuePosition: null, updatedAt: SAMPLE_NOW - 40 * MINUTE },
  { id: "9b1e0c3a-1111-4a6b-8c2d-3e4f5a6b7c04", projectId: sampleProjects[0].id, label: "Product walkthrough, chapter 2", kind: "tts_synthesis", status: "failed", engineLocation: "local", completedUnits: 1, totalUnits: 5, errorCode: "native_device_disconnected", retryable: true, retryCount: 1, queuePosition: null, updatedAt: SAMPLE_NOW - 55 * MINUTE },
];

const sampleProviders: ProviderProfile[] = (
  [
    ["azure", "Azure AI Speech"],
    ["amazon", "Amazon Polly"],
    ["openai", "OpenAI Text to Speech"],
    ["google", "Google Cloud Text-to-Speech"],
    ["ibm", "IBM Watson Text to Speech"],
  ] as const
).map(([provider, label]) => ({
  id: provider,
  provider,
  label,
  region: null,
  connected: false,
  lastTestedAt: null,
  credentialHint: null,
  endpoint: null,
  routingProject: null,
  routingOrganization: null,
  acknowledged: false,
}));

const samplePronunciations: PronunciationEntry[] = [
  { id: "3c2b1a09-2222-4d5e-9f60-718293a4b501", source: "Taliven", replacement: "Tal-ih-ven", scope: "global", projectId: null, locale: null, engineId: null, caseSensitive: false },
];

const sampleHistory: HistoryEvent[] = [
  { id: "7d6e5f40-3333-4a1b-8c9d-0e1f2a3b4c01", eventType: "job_completed", entityId: sampleJobs[2].id, safeMetadata: {}, createdAt: SAMPLE_NOW - 40 * MINUTE },
];

export const sampleSnapshot: BootstrapSnapshot = {
  dataRoot: "TalivenData",
  settings: defaultSettings,
  projects: sampleProjects,
  jobs: sampleJobs,
  providers: sampleProviders,
  pronunciations: samplePronunciations,
  recoveryCount: 1,
  recentHistory: sampleHistory,
  nextBefore: null,
};

export const sampleUpdateStatus: UpdateStatus = {
  state: "up_to_date",
  currentVersion: "0.1.0",
  latestVersion: "0.1.0",
  updateAvailable: false,
  publishedAt: null,
  lastCheckedAt: null,
  notes: null,
  errorCode: null,
};

export const sampleModels: SttModelEntry[] = [
  { id: "base-en-q5", fileName: "ggml-base.en-q5_1.bin", byteSize: 59_721_011, installed: false, active: false, multilingual: false },
  { id: "small-multilingual-q5", fileName: "ggml-small-q5_1.bin", byteSize: 190_085_487, installed: false, active: false, multilingual: true },
  { id: "medium-multilingual-q5", fileName: "ggml-medium-q5_0.bin", byteSize: 539_212_467, installed: false, active: false, multilingual: true },
];

export const sampleEngines = (): TtsEngineSummary[] => [
  { id: "browser-preview", label: "browser-preview", location: "local", connected: true, provider: null, acknowledged: true },
  ...sampleProviders.map((profile) => ({
    id: profile.provider,
    label: profile.label,
    location: "cloud" as const,
    connected: profile.connected,
    provider: profile.provider,
    acknowledged: profile.acknowledged,
  })),
];

const localVoice = (id: string, displayName: string) => ({
  id,
  displayName,
  engineId: "browser-preview",
  language: "en-US",
  languages: ["en-US"],
  styles: [],
  effects: [],
  supportsEmphasis: false,
  supportsSayAs: false,
  supportsTextEffects: false,
});

export const sampleVoices = () => [
  localVoice("browser-preview:local", "System default voice"),
  localVoice("browser-preview:alternate", "System alternate voice"),
];

export const sampleCapabilities = () => ({
  engineId: "browser-preview",
  location: "local",
  supportsRate: true,
  supportsPitch: true,
  supportsVolume: true,
  supportsSsml: false,
  supportsTiming: false,
  supportsStyles: false,
  supportsEmphasis: false,
  supportsSayAs: false,
  supportsTextEffects: false,
  supportsVoiceEffects: false,
  outputFormats: ["wav"],
  maxInputChars: 1_000_000,
});

export const sampleSttCapability = () => ({
  engineId: "browser-preview",
  available: false,
  offlineGuaranteed: false,
  locales: [],
  reasonCode: "desktop_runtime_required",
  supportsDesktopAudio: false,
  supportsInterim: false,
  supportsImport: false,
  supportsDiarization: false,
});

export const emptySttWorkspace = (): SttWorkspaceData => ({
  session: null,
  segments: [],
  segmentsNextAfterPosition: null,
  notes: "",
  bookmarks: [],
  recoveries: [],
  sessions: [],
});

const sampleSessionId = "b4c3d2e1-4444-4f5a-8b6c-7d8e9f0a1b01";

export const sampleSttWorkspace = (): SttWorkspaceData => ({
  session: {
    id: sampleSessionId,
    projectId: sampleLiveProjectId,
    source: "live",
    locale: "en-US",
    state: "completed",
    engineId: "browser-preview",
    inputDeviceId: "system-default",
    elapsedMs: 18_400,
    rawRecordingEnabled: false,
    requestedSpeakerCount: 2,
    detectedSpeakerCount: 2,
    diarizationState: "completed",
    diarizationErrorCode: null,
    updatedAt: SAMPLE_NOW - 26 * 60 * MINUTE,
  },
  segments: [
    { id: "c5d4e3f2-5555-4a6b-9c7d-8e9f0a1b2c01", sessionId: sampleSessionId, position: 0, startMs: 0, endMs: 6200, originalText: "Good morning, everyone. Let's start with the release plan.", editedText: "Good morning, everyone. Let's start with the release plan.", confidence: 0.93, speakerLabel: "Speaker 1", uncertain: false, revision: 1, deleted: false },
    { id: "c5d4e3f2-5555-4a6b-9c7d-8e9f0a1b2c02", sessionId: sampleSessionId, position: 1, startMs: 6200, endMs: 12_900, originalText: "The voice preview work is finished and ready for review.", editedText: "The voice preview work is finished and ready for review.", confidence: 0.88, speakerLabel: "Speaker 2", uncertain: false, revision: 1, deleted: false },
    { id: "c5d4e3f2-5555-4a6b-9c7d-8e9f0a1b2c03", sessionId: sampleSessionId, position: 2, startMs: 12_900, endMs: 18_400, originalText: "Great. Next, the export formats.", editedText: "Great. Next, the export formats.", confidence: 0.71, speakerLabel: "Speaker 1", uncertain: true, revision: 1, deleted: false },
  ],
  segmentsNextAfterPosition: null,
  notes: "",
  bookmarks: [],
  recoveries: [{ sessionId: sampleSessionId, segmentCount: 3 }],
});

export const emptyRetentionPreview = (): RetentionPreview => ({
  categories: ["history", "logs", "raw_recordings", "recovery", "generated_audio", "cache"].map((category) => ({
    category,
    itemCount: 0,
    byteSize: 0,
  })),
  totalItems: 0,
  totalBytes: 0,
  externalFilesAffected: false,
});

export const sampleDiagnosticsPreview = () => ({
  includedFields: ["app", "version", "platform", "generatedAt", "privacy"],
  excludedCategories: ["content", "filenames", "personalPaths", "credentials"],
});

/** A deep copy, so callers can never change the built-in sample. */
export function copyOf<T>(value: T): T {
  return structuredClone(value);
}
