// The library's rules as one table: which projects a filter and a search list, and which move buttons a
// queue offers; then the history texts.

import { describe, expect, it } from "vitest";
import type { JobRecord, ProjectSummary } from "../bridge/types";
import { filterProjects, historyKey, moveButtons, type ProjectTypeFilter } from "./library";

const project = (id: string, title: string, projectType: ProjectSummary["projectType"], status: ProjectSummary["status"] = "active"): ProjectSummary => ({
  id, title, projectType, status, locale: "en-US", updatedAt: 1,
});

const projects = [
  project("a", "weekly podcast", "tts_document"),
  project("b", "Podcast notes", "stt_live"),
  project("c", "podcast", "stt_import"),
  project("d", "Old podcast", "tts_document", "archived"),
  project("e", "binned", "stt_live", "trashed"),
];

const job = (id: string, status: JobRecord["status"]): JobRecord => ({
  id, projectId: "p", label: id, kind: "tts_synthesis", status, engineLocation: "local", completedUnits: 0, totalUnits: 0,
  errorCode: null, retryable: false, retryCount: 0, queuePosition: null, updatedAt: 1,
});

describe("library rules", () => {
  it("filter projects by status, type and an untrimmed lower-case title search", () => {
    const cases: { status: ProjectSummary["status"]; type: ProjectTypeFilter; search: string; ids: string[] }[] = [
      { status: "active", type: "all", search: "", ids: ["a", "b", "c"] },
      { status: "active", type: "tts", search: "", ids: ["a"] },
      // both speech-to-text types
      { status: "active", type: "stt", search: "", ids: ["b", "c"] },
      { status: "active", type: "all", search: "PODCAST", ids: ["a", "b", "c"] },
      // a trailing blank finds only titles with a blank after the word
      { status: "active", type: "all", search: "podcast ", ids: ["b"] },
      { status: "active", type: "stt", search: "Notes", ids: ["b"] },
      { status: "archived", type: "all", search: "", ids: ["d"] },
      { status: "archived", type: "stt", search: "", ids: [] },
      { status: "trashed", type: "all", search: "", ids: ["e"] },
    ];
    for (const c of cases) {
      expect(filterProjects(projects, c.status, c.type, c.search).map((entry) => entry.id), JSON.stringify(c)).toEqual(c.ids);
    }
  });

  it("offer move buttons to queued jobs only, none up for the first and none down for the last", () => {
    const cases: { jobs: JobRecord[]; buttons: Record<string, { up: boolean; down: boolean }> }[] = [
      { jobs: [job("r", "running"), job("f", "failed")], buttons: {} },
      { jobs: [job("r", "running"), job("q", "queued")], buttons: { q: { up: false, down: false } } },
      {
        // a finished job between queued ones does not count as a neighbour
        jobs: [job("r", "running"), job("q1", "queued"), job("c", "completed"), job("q2", "queued"), job("q3", "queued")],
        buttons: { q1: { up: false, down: true }, q2: { up: true, down: true }, q3: { up: true, down: false } },
      },
    ];
    for (const c of cases) {
      expect(Object.fromEntries(moveButtons(c.jobs))).toEqual(c.buttons);
    }
  });

  it("name each known history event and read any other as an activity", () => {
    expect(["project_deleted", "job_recovered_as_failed", "completed_jobs_cleared", "toString", "later_kind"].map(historyKey)).toEqual([
      "history.projectDeleted",
      "history.jobRecovered",
      "history.completedCleared",
      "history.activity",
      "history.activity",
    ]);
  });
});
