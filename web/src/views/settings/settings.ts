// The settings view's rules: the retention fields with their bounds, which typed value is taken, and the
// megabyte size of the data-care dialogs.

import type { AppSettings } from "../../bridge/types";

export type RetentionField =
  | "historyRetentionDays"
  | "logsRetentionDays"
  | "rawRecordingsRetentionDays"
  | "recoveryRetentionDays"
  | "generatedAudioRetentionDays"
  | "cacheRetentionDays";

export const RETENTION_FIELDS: { field: RetentionField; labelKey: string; max: number }[] = [
  { field: "historyRetentionDays", labelKey: "settings.historyDays", max: 3650 },
  { field: "logsRetentionDays", labelKey: "settings.logsDays", max: 3650 },
  { field: "rawRecordingsRetentionDays", labelKey: "settings.rawRecordingsDays", max: 3650 },
  { field: "recoveryRetentionDays", labelKey: "settings.recoveryDays", max: 365 },
  { field: "generatedAudioRetentionDays", labelKey: "settings.generatedAudioDays", max: 3650 },
  { field: "cacheRetentionDays", labelKey: "settings.cacheDays", max: 3650 },
];

export const CATEGORY_KEYS: Record<string, string> = {
  history: "settings.categoryHistory",
  logs: "settings.categoryLogs",
  raw_recordings: "settings.categoryRawRecordings",
  recovery: "settings.categoryRecovery",
  generated_audio: "settings.categoryGeneratedAudio",
  cache: "settings.categoryCache",
};

/** The settings with a typed retention value, or null when the value is not a whole number within bounds. */
export function withRetention(settings: AppSettings, field: RetentionField, typed: string): AppSettings | null {
  const bound = RETENTION_FIELDS.find((entry) => entry.field === field)!.max;
  if (typed.trim() === "") return null;
  const value = Number(typed);
  if (!Number.isInteger(value) || value < 1 || value > bound) return null;
  return { ...settings, [field]: value };
}

/** Bytes as megabytes with at most two decimals, in the locale's unit format. */
export function megabytes(locale: string, bytes: number): string {
  return new Intl.NumberFormat(locale, { style: "unit", unit: "megabyte", unitDisplay: "short", maximumFractionDigits: 2 }).format(
    bytes / 1_048_576,
  );
}
