// The rules the dashboard, projects and queue views share and that read without the page around them:
// the type and kind labels, the project filter, the move buttons, the progress bar and the history texts.

import type { IconName } from "../shell/Icon";
import type { JobRecord, ProjectStatus, ProjectSummary } from "../bridge/types";

export type ProjectTypeFilter = "all" | "tts" | "stt";

export function isTtsProject(project: Pick<ProjectSummary, "projectType">): boolean {
  return project.projectType === "tts_document";
}

/** The short label and icon of a project's type; both speech-to-text types read the same. */
export function projectTypeLook(project: Pick<ProjectSummary, "projectType">): { label: string; icon: IconName } {
  return isTtsProject(project) ? { label: "TTS", icon: "fileText" } : { label: "STT", icon: "mic" };
}

/** The short label and icon of a job's kind; every kind but transcription is speech synthesis. */
export function jobKindLook(job: Pick<JobRecord, "kind">): { label: string; icon: IconName } {
  return job.kind === "stt_transcription" ? { label: "STT", icon: "mic" } : { label: "TTS", icon: "fileAudio" };
}

/** The projects the library lists: by status, by type, and by a title search compared in lower case, untrimmed. */
export function filterProjects(
  projects: readonly ProjectSummary[],
  status: ProjectStatus,
  type: ProjectTypeFilter,
  search: string,
): ProjectSummary[] {
  const needle = search.toLowerCase();
  return projects.filter(
    (project) =>
      project.status === status &&
      (type === "all" || (type === "tts") === isTtsProject(project)) &&
      project.title.toLowerCase().includes(needle),
  );
}

/** Which move buttons a queued job may use: the first queued job cannot go up, the last cannot go down. */
export function moveButtons(jobs: readonly JobRecord[]): Map<string, { up: boolean; down: boolean }> {
  const queued = jobs.filter((job) => job.status === "queued");
  return new Map(queued.map((job, index) => [job.id, { up: index > 0, down: index < queued.length - 1 }]));
}

/** The queue view's bar: a job with no units yet shows an empty bar rather than an undefined one. */
export function progressOf(job: Pick<JobRecord, "completedUnits" | "totalUnits">): { value: number; max: number } {
  return { value: job.completedUnits, max: job.totalUnits === 0 ? 1 : job.totalUnits };
}

const historyKeys: Record<string, string> = {
  project_created: "history.projectCreated",
  project_duplicated: "history.projectDuplicated",
  project_renamed: "history.projectRenamed",
  project_status_changed: "history.projectStatusChanged",
  project_deleted: "history.projectDeleted",
  job_queued: "history.jobQueued",
  job_started: "history.jobStarted",
  job_completed: "history.jobCompleted",
  job_failed: "history.jobFailed",
  job_cancelled: "history.jobCancelled",
  job_retried: "history.jobRetried",
  job_reordered: "history.jobReordered",
  job_recovered_as_failed: "history.jobRecovered",
  completed_jobs_cleared: "history.completedCleared",
};

export function historyKey(eventType: string): string {
  return Object.prototype.hasOwnProperty.call(historyKeys, eventType) ? historyKeys[eventType] : "history.activity";
}

/** A page of the activity history; the load-more button shows while at least one page is listed. */
export const HISTORY_PAGE = 50;

export function showsLoadMore(listed: number): boolean {
  return listed >= HISTORY_PAGE;
}
