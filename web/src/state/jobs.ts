// Pure updates of the store's lists: the "job-progress" merge and the job actions that the page applies
// to the sample list when it runs without a bridge.

import type { JobRecord } from "../bridge/types";

/** A known job is replaced where it stands; a new one goes first. */
export function mergeJobProgress(jobs: JobRecord[], payload: JobRecord): JobRecord[] {
  const index = jobs.findIndex((job) => job.id === payload.id);
  if (index < 0) return [payload, ...jobs];
  const next = jobs.slice();
  next[index] = payload;
  return next;
}

/** Replaces the job with the record's id; the list keeps its order. */
export function replaceJob(jobs: JobRecord[], record: JobRecord): JobRecord[] {
  return jobs.map((job) => (job.id === record.id ? record : job));
}

function patchJob(jobs: JobRecord[], id: string, patch: (job: JobRecord) => JobRecord): JobRecord[] {
  return jobs.map((job) => (job.id === id ? patch(job) : job));
}

export function retryJobLocally(jobs: JobRecord[], id: string): JobRecord[] {
  return patchJob(jobs, id, (job) => ({
    ...job,
    status: "queued",
    completedUnits: 0,
    errorCode: null,
    retryable: false,
    retryCount: job.retryCount + 1,
  }));
}

export function cancelJobLocally(jobs: JobRecord[], id: string): JobRecord[] {
  return patchJob(jobs, id, (job) => ({ ...job, status: "cancelled", retryable: false }));
}

/** Swaps the job with its neighbour in the direction, only when both are queued. */
export function moveJobLocally(jobs: JobRecord[], id: string, direction: "up" | "down"): JobRecord[] {
  const index = jobs.findIndex((job) => job.id === id);
  const other = direction === "up" ? index - 1 : index + 1;
  if (index < 0 || other < 0 || other >= jobs.length) return jobs;
  if (jobs[index].status !== "queued" || jobs[other].status !== "queued") return jobs;
  const next = jobs.slice();
  [next[index], next[other]] = [next[other], next[index]];
  return next;
}

export function clearCompletedLocally(jobs: JobRecord[]): JobRecord[] {
  return jobs.filter((job) => job.status !== "completed" && job.status !== "cancelled");
}
