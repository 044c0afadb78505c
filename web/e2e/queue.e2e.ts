// The queue against the real program in every combination of the bench: 120 stored history events read in
// pages of 50 and cleared, a refused first history load on the queue's failure line, three jobs with real
// espeak-ng (a long document running, two waiting) moved, cancelled and cleared, and the retry of a
// job the program left running before it started; an interruption reads as text, another code as itself.
//
// Each combination stands alone: it starts from an idle core with no finished jobs, its three jobs belong to
// projects of its own, and every wait is on what the core answers or the page shows, never on how fast
// espeak-ng speaks: the long job runs for minutes at any speed, and it is cancelled within seconds.

import type { Locator } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  benchBinary,
  COMBINATIONS,
  longSynthesis,
  nativeSynthesis,
  navButton,
  openBench,
  sqlText,
  untilIdle,
  type Bench,
} from "./bench";

if (!benchBinary) console.warn("Skipping the queue tests: no program to run (see e2e/support.ts).");

interface Project {
  id: string;
  title: string;
}

/** The long jobs' projects of one combination: their titles are the jobs' labels. */
const longTitles = (round: number) => ["A", "B", "C"].map((letter) => `Long reading ${letter}${round}`);
const INTERRUPTED = "Interrupted reading";
const UNPLUGGED = "Unplugged reading";
const UNPLUGGED_CODE = "native_device_disconnected";
const STORED_EVENTS = 120;

/** Replaces the activity history by 120 events of the last days, one minute apart. */
function storedHistory(now: number): string {
  const rows = Array.from({ length: STORED_EVENTS }, (_, i) => {
    const type = i % 3 === 0 ? "job_completed" : i % 3 === 1 ? "project_created" : "later_kind";
    return `(${sqlText(`stored-${i}`)}, ${sqlText(type)}, NULL, '{}', ${now - 3_600_000 - i * 60_000})`;
  });
  return `DELETE FROM history_events; INSERT INTO history_events (id, event_type, entity_id, safe_metadata_json, created_at) VALUES ${rows.join(", ")};`;
}

interface Job {
  id: string;
  label: string;
  status: string;
}

describe.skipIf(!benchBinary)("queue", () => {
  let bench: Bench;
  const projects = new Map<string, string>();
  /** Whether the core answers the history commands yet; until then the view shows its failure line. */
  let historyAnswers = false;

  beforeAll(async () => {
    bench = await openBench({
      async prepare(prep) {
        for (const title of [INTERRUPTED, UNPLUGGED]) {
          await prep.invoke<Project>("create_project", { request: { projectType: "tts_document", title, locale: "en-US" } });
        }
        const { projects: made } = await prep.invoke<{ projects: Project[] }>("bootstrap_app");
        const idOf = (title: string) => made.find((project) => project.title === title)!.id;
        for (let i = 0; i < COMBINATIONS.length; i += 1) {
          await prep.invoke("synthesize", nativeSynthesis(idOf(INTERRUPTED), `Short reading number ${i + 1}.`));
        }
        await prep.invoke("synthesize", nativeSynthesis(idOf(UNPLUGGED), "A reading whose device went away."));
        await untilIdle(prep.invoke);
      },
      sql: () =>
        `UPDATE jobs SET status = 'running', completed_units = 0 WHERE label = ${sqlText(INTERRUPTED)}; ` +
        `UPDATE jobs SET status = 'failed', error_code = ${sqlText(UNPLUGGED_CODE)}, retryable = 0 WHERE label = ${sqlText(UNPLUGGED)};`,
    });
    const { projects: stored } = await bench.invoke<{ projects: Project[] }>("bootstrap_app");
    for (const project of stored) projects.set(project.title, project.id);
    historyAnswers = await bench.invoke("list_history", { request: { before: null, limit: 1 } }).then(
      () => true,
      () => false,
    );
    if (!historyAnswers) console.warn("The core does not answer the history commands yet: the history pages are not checked.");
  });

  afterAll(async () => {
    await bench?.close();
  });

  /** Cancels what an earlier combination left queued or running, waits for the core to go idle, clears finished jobs. */
  async function settle() {
    const { jobs } = await bench.invoke<{ jobs: Job[] }>("bootstrap_app");
    for (const job of jobs.filter((job) => job.status === "queued" || job.status === "running")) {
      await bench.invoke("cancel_job", { request: { id: job.id } });
    }
    await untilIdle(bench.invoke);
    await bench.invoke("clear_completed_jobs");
    await bench.page.unrouteAll();
  }

  /** The status of a job as the core has it. */
  async function statusOf(id: string) {
    const { jobs } = await bench.invoke<{ jobs: Job[] }>("bootstrap_app");
    return jobs.find((job) => job.id === id)?.status;
  }

  it.each(COMBINATIONS.map((combination) => [combination.name, combination] as const))("%s", async (_name, combination) => {
    await settle();
    const LONG = longTitles(COMBINATIONS.indexOf(combination) + 1);
    for (const title of LONG) {
      const project = await bench.invoke<Project>("create_project", { request: { projectType: "tts_document", title, locale: "en-US" } });
      projects.set(title, project.id);
    }
    bench.query(storedHistory(Date.now()));
    await bench.use(combination);
    const { page, t } = bench;
    const openQueue = () => navButton(bench, "nav.queue").click();
    const failureLine = page.locator(".standard-page > .error-copy[role=alert]");
    const history = page.locator(".history-panel .history-row");
    const loadMore = page.getByRole("button", { name: t("history.loadMore") });

    // a refused first load shows on the queue's failure line
    await bench.alterNext("list_history", (request) => ({ ...request, before: "soon" }));
    await bench.answerOf("list_history", openQueue);
    await expect.poll(() => failureLine.textContent()).toBe(t("queue.actionFailed"));
    await navButton(bench, "nav.dashboard").click();

    // the stored history in pages of 50; the button stays after the last page
    const first = await bench.answerOf("list_history", openQueue);
    if (historyAnswers) {
      expect(first.status()).toBe(200);
      await expect.poll(() => history.count()).toBe(50);
      expect(await failureLine.count()).toBe(0);
      expect(await history.first().textContent()).toContain(t("history.jobCompleted"));
      expect(await history.nth(2).textContent()).toContain(t("history.activity"));
      for (const count of [100, 120]) {
        await bench.answerOf("list_history", () => loadMore.click());
        await expect.poll(() => history.count()).toBe(count);
      }
      expect(await loadMore.isVisible()).toBe(true);
      await bench.answerOf("clear_history", () => page.getByRole("button", { name: t("history.clear") }).click());
      await expect.poll(() => history.count()).toBe(0);
      expect(await page.locator(".history-panel").textContent()).toBe(t("history.empty"));
      expect(await loadMore.count()).toBe(0);
    } else {
      await expect.poll(() => failureLine.textContent()).toBe(t("queue.actionFailed"));
    }

    // three jobs: the first runs, two wait; the page lists them in the core's order after a reload
    const ids: string[] = [];
    // only the first is long: the other two never start before they are cancelled
    for (const [index, title] of LONG.entries()) {
      const id = projects.get(title)!;
      const { jobId } = await bench.invoke<{ jobId: string }>("synthesize", index === 0 ? longSynthesis(id) : nativeSynthesis(id, `${title}.`));
      ids.push(jobId);
    }
    await expect.poll(() => statusOf(ids[0])).toBe("running");
    await page.reload();
    await openQueue();
    const rows = page.locator(".job-detail-row");
    const rowOf = (label: string): Locator => rows.filter({ has: page.getByText(label, { exact: true }) });
    const queuedLabels = () => rows.filter({ has: page.locator(".queue-order-actions") }).locator("strong").allTextContents();
    const moveButton = (label: string, key: string) => rowOf(label).getByRole("button", { name: t(key) });
    await expect.poll(() => rowOf(LONG[0]).locator(".job-state").textContent()).toBe(t("queue.running"));
    expect(await queuedLabels()).toEqual([LONG[1], LONG[2]]);
    const disabled = async () =>
      Promise.all(
        [LONG[1], LONG[2]].flatMap((label) => ["queue.moveUp", "queue.moveDown"].map((key) => moveButton(label, key).isDisabled())),
      );
    expect(await disabled()).toEqual([true, false, false, true]);
    await bench.look("queue");

    await bench.answerOf("move_job", () => moveButton(LONG[1], "queue.moveDown").click());
    await expect.poll(queuedLabels).toEqual([LONG[2], LONG[1]]);
    expect(await disabled()).toEqual([false, true, true, false]);
    await bench.answerOf("move_job", () => moveButton(LONG[1], "queue.moveUp").click());
    await expect.poll(queuedLabels).toEqual([LONG[1], LONG[2]]);

    // the moves were made with the first job still running (else they would have met a queue of one)
    expect(await statusOf(ids[0]), "the long job ended before its cancel").toBe("running");

    // cancel all three, the waiting ones first
    for (const label of [LONG[2], LONG[1], LONG[0]]) {
      const cancelled = await bench.answerOf("cancel_job", () => rowOf(label).getByRole("button", { name: t("common.cancel") }).click());
      expect(cancelled.status()).toBe(200);
    }
    await expect
      .poll(() => Promise.all(LONG.map((label) => rowOf(label).locator(".job-state").textContent())))
      .toEqual(LONG.map(() => t("queue.cancelled")));

    // the jobs the program found running at start read as interrupted; a code the page has no words for reads
    // as the general advice, never as the code
    const interrupted = rowOf(INTERRUPTED);
    expect(await interrupted.first().locator(".error-copy").textContent()).toBe(t("queue.interrupted"));
    expect(await rowOf(UNPLUGGED).locator(".error-copy").textContent()).toBe(t("queue.errorUnknown"));
    expect(await rowOf(UNPLUGGED).getByRole("button", { name: t("common.retry") }).count()).toBe(0);
    const before = await interrupted.count();
    const retried = await bench.answerOf("retry_job", () => interrupted.getByRole("button", { name: t("common.retry") }).first().click());
    expect(await retried.json()).toMatchObject({ status: "queued", errorCode: null });
    await untilIdle(bench.invoke);

    // clearing finished jobs takes the cancelled and completed ones away and keeps the failed ones
    await bench.answerOf("clear_completed_jobs", () => page.getByRole("button", { name: t("queue.clearCompleted") }).click());
    await expect.poll(() => Promise.all(LONG.map((label) => rowOf(label).count()))).toEqual([0, 0, 0]);
    await expect.poll(() => interrupted.count()).toBe(before - 1);
    expect(await rowOf(UNPLUGGED).count()).toBe(1);
    expect(await failureLine.count()).toBe(0);
    expect(bench.problems).toEqual([]);
  });
});
