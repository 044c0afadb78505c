// The job list updates of the store: the progress merge and the local actions of the sample workspace.

import { describe, expect, it } from "vitest";
import type { JobRecord } from "../bridge/types";
import { formatAge } from "../shell/shared";
import { clearCompletedLocally, mergeJobProgress, moveJobLocally } from "./jobs";

const job = (id: string, status: JobRecord["status"]): JobRecord => ({
  id, projectId: "p", label: id, kind: "tts_synthesis", status, engineLocation: "local", completedUnits: 0, totalUnits: 1,
  errorCode: null, retryable: false, retryCount: 0, queuePosition: null, updatedAt: 0,
});
const ids = (jobs: JobRecord[]) => jobs.map((entry) => entry.id).join(",");

describe("job lists", () => {
  it("merge progress in place or at the front", () => {
    const jobs = [job("a", "queued"), job("b", "queued")];
    const merged = mergeJobProgress(jobs, { ...job("b", "running"), completedUnits: 1 });
    expect(merged.map((entry) => [entry.id, entry.status])).toEqual([["a", "queued"], ["b", "running"]]);
    expect(jobs[1].status).toBe("queued");
    expect(ids(mergeJobProgress(jobs, job("c", "queued")))).toBe("c,a,b");
  });

  it("move a queued job only past a queued neighbour", () => {
    const jobs = [job("r", "running"), job("a", "queued"), job("b", "queued"), job("f", "failed")];
    const cases: [string, "up" | "down", string][] = [
      ["a", "down", "r,b,a,f"],
      ["b", "up", "r,b,a,f"],
      ["a", "up", "r,a,b,f"],
      ["b", "down", "r,a,b,f"],
      ["r", "down", "r,a,b,f"],
      ["missing", "up", "r,a,b,f"],
      ["f", "down", "r,a,b,f"],
    ];
    for (const [id, direction, expected] of cases) expect(ids(moveJobLocally(jobs, id, direction)), `${id} ${direction}`).toBe(expected);
  });

  it("clear keeps the jobs that are neither completed nor cancelled", () => {
    const jobs = ["queued", "running", "completed", "failed", "cancelled"].map((status) => job(status, status as JobRecord["status"]));
    expect(ids(clearCompletedLocally(jobs))).toBe("queued,running,failed");
  });
});

describe("formatAge", () => {
  const now = 10_000_000_000;
  const cases: [number, string][] = [
    [30 * 1000, "1 min"],
    [59 * 60_000, "59 min"],
    [90 * 60_000, "1 hr"],
    [23 * 3_600_000 + 59 * 60_000, "23 hr"],
    [49 * 3_600_000, "2 d"],
    [-5_000, "1 min"],
  ];
  it.each(cases)("%i ms ago reads %s", (ago, expected) => {
    expect(formatAge(now - ago, now)).toBe(expected);
  });
});
