// @vitest-environment jsdom
// The queue view over a recording bridge: a queued job with no units yet, the error lines, and when the
// history's load-more button shows (also after the last page, where it changes nothing).

import { cleanup, fireEvent, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { HistoryEvent, JobRecord } from "../bridge/types";
import { dictionaries } from "../i18n/dictionaries";
import { createRecordingBridge, installBridge, type RecordingBridge } from "../test/recordingBridge";
import { bridgeForEachTest, openView, settle } from "../test/renderApp";
import { JOB_ERROR_MESSAGES } from "./jobErrors";

let bridge: RecordingBridge;

bridgeForEachTest((fresh) => (bridge = fresh));

const job = (id: string, patch: Partial<JobRecord>): JobRecord => ({
  id, projectId: "p", label: `Job ${id}`, kind: "tts_synthesis", status: "queued", engineLocation: "local",
  completedUnits: 0, totalUnits: 0, errorCode: null, retryable: false, retryCount: 0, queuePosition: 0, updatedAt: 1,
  ...patch,
});

const events = (count: number, from = 0): HistoryEvent[] =>
  Array.from({ length: count }, (_, i) => ({
    id: `e${from + i}`, eventType: "job_queued", entityId: null, safeMetadata: {}, createdAt: 1_000_000 - from - i,
  }));

async function openQueue(jobs: JobRecord[], firstPage: HistoryEvent[] | "fails") {
  bridge.answers.set(
    "list_history",
    firstPage === "fails"
      ? { value: { code: "command_not_available", messageKey: "error.generic", retryable: false }, fail: true }
      : { value: { items: firstPage, nextBefore: firstPage.length === 50 ? firstPage[49].createdAt : null } },
  );
  await openView(bridge, "queue", { jobs });
}

const rowOf = (label: string) => screen.getByText(label).closest(".job-detail-row") as HTMLElement;

describe("queue view", () => {
  it("shows a queued job without units as an empty bar and 0/0, and names an interruption", async () => {
    await openQueue(
      [
        job("a", {}),
        job("b", { status: "failed", errorCode: "app_interrupted", retryable: true, queuePosition: null }),
        job("c", { status: "failed", errorCode: "native_device_disconnected", queuePosition: null }),
      ],
      [],
    );
    const bar = rowOf("Job a").querySelector("progress")!;
    expect([bar.value, bar.max, rowOf("Job a").querySelector(".job-detail-row__count")?.textContent]).toEqual([0, 1, "0/0"]);
    expect(rowOf("Job b").querySelector(".error-copy")?.textContent).toBe("The app closed while this job was running. You can retry it.");
    expect(rowOf("Job c").querySelector(".error-copy")?.textContent).toBe(
      "This job failed. Retry it; if it fails again, check the voice and its settings.",
    );
    expect(rowOf("Job b").querySelector("progress")).toBeNull();
  });

  it("says what to do for every code a job can fail with, in every language", async () => {
    const codes = Object.keys(JOB_ERROR_MESSAGES);
    for (const locale of Object.keys(dictionaries) as (keyof typeof dictionaries)[]) {
      for (const code of codes) {
        const text = (dictionaries[locale] as Record<string, string>)[JOB_ERROR_MESSAGES[code]];
        expect(text, `${locale} ${code}`).toBeTruthy();
      }
    }
    await openQueue(
      codes.map((code, i) => job(code, { status: "failed", errorCode: code, queuePosition: null, updatedAt: i })),
      [],
    );
    for (const code of codes) {
      const line = rowOf(`Job ${code}`).querySelector(".error-copy")?.textContent ?? "";
      expect(line, code).toBe(dictionaries.en[JOB_ERROR_MESSAGES[code]]);
      expect(line, code).not.toContain("_");
    }
    // the codes the queue showed raw before
    expect(rowOf("Job provider_authentication_failed").querySelector(".error-copy")?.textContent).toBe(
      "The provider rejected the credential or region. Replace the credential and test again.",
    );
  });

  it("shows load more while a full page or more is listed, also after the last page", async () => {
    const cases: { page: number; shows: boolean }[] = [
      { page: 0, shows: false },
      { page: 49, shows: false },
      { page: 50, shows: true },
    ];
    for (const c of cases) {
      bridge = createRecordingBridge();
      installBridge(bridge);
      await openQueue([], events(c.page));
      expect(screen.queryByRole("button", { name: "Load more" }) !== null, `${c.page} events`).toBe(c.shows);
      cleanup();
    }

    await openQueue([], events(50));
    bridge.answers.set("list_history", { value: { items: events(20, 50), nextBefore: null } });
    fireEvent.click(screen.getByRole("button", { name: "Load more" }));
    await settle();
    expect(document.querySelectorAll(".history-row").length).toBe(70);
    // the last page was read: the button stays and a press asks the core nothing
    const asked = bridge.calls.length;
    fireEvent.click(screen.getByRole("button", { name: "Load more" }));
    await settle();
    expect([document.querySelectorAll(".history-row").length, bridge.calls.length]).toEqual([70, asked]);
  });

  it("shows a failed first history load on the queue's failure line", async () => {
    await openQueue([], "fails");
    expect(screen.getByRole("alert").textContent).toBe("The queue action could not be completed.");
    expect(screen.getByText("No activity recorded.")).toBeTruthy();
  });
});
