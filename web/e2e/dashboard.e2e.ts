// The dashboard against the real program in every combination of the bench: the projects made before start
// and through the quick action (at most six active, in the core's order), a long synthesis with real espeak-ng
// listed first with its progress, and the retry of a job the program left running, after a refused retry
// whose translated failure the dashboard shows.

import type { Locator } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  benchBinary,
  COMBINATIONS,
  longSynthesis,
  nativeSynthesis,
  navButton,
  openBench,
  untilIdle,
  type Bench,
} from "./bench";

if (!benchBinary) console.warn("Skipping the dashboard tests: no program to run (see e2e/support.ts).");

interface Project {
  id: string;
  title: string;
  status: string;
}

/** Active projects made before start: one more than the dashboard lists. */
const PREPARED = Array.from({ length: 7 }, (_, i) => `Prepared narration ${i + 1}`);

describe.skipIf(!benchBinary)("dashboard", () => {
  let bench: Bench;
  let longProject: string;

  beforeAll(async () => {
    bench = await openBench({
      async prepare(prep) {
        for (const title of PREPARED) {
          await prep.invoke("create_project", { request: { projectType: "tts_document", title, locale: "en-US" } });
        }
        const archived = await prep.invoke<Project>("create_project", {
          request: { projectType: "tts_document", title: "Archived narration", locale: "en-US" },
        });
        await prep.invoke("update_project_status", { request: { id: archived.id, status: "archived" } });
        // one short job per combination, each left "running" when the program stops
        const short = await prep.invoke<Project>("create_project", {
          request: { projectType: "tts_document", title: "Interrupted reading", locale: "en-US" },
        });
        for (let i = 0; i < COMBINATIONS.length; i += 1) {
          await prep.invoke("synthesize", nativeSynthesis(short.id, `Short reading number ${i + 1}.`));
        }
        await untilIdle(prep.invoke);
      },
      sql: () => "UPDATE jobs SET status = 'running', completed_units = 0;",
    });
    const long = await bench.invoke<Project>("create_project", {
      request: { projectType: "tts_document", title: "Long reading", locale: "en-US" },
    });
    longProject = long.id;
  });

  afterAll(async () => {
    await bench?.close();
  });

  const rowTitles = (rows: Locator) => rows.locator("strong").allTextContents();

  it.each(COMBINATIONS.map((combination) => [combination.name, combination] as const))("%s", async (_name, combination) => {
    await bench.use(combination);
    const { page, t } = bench;
    const recent = page.locator(".recent-panel .project-row");

    // made before start, and listed as the core orders them
    const listed = async () => {
      const { projects } = await bench.invoke<{ projects: Project[] }>("bootstrap_app");
      return projects.filter((project) => project.status === "active").slice(0, 6).map((project) => project.title);
    };
    await expect.poll(() => rowTitles(recent)).toEqual(await listed());
    expect(await recent.count()).toBe(6);
    expect(await rowTitles(recent)).not.toContain("Archived narration");

    // the quick action opens the workspace; the typed document makes the project
    await page.locator(".quick-action").first().click();
    const created = await bench.answerOf("create_project", () =>
      page.getByRole("textbox", { name: t("tts.document") }).fill("A document begun from the dashboard."),
    );
    expect(created.status()).toBe(200);
    const made = (await created.json()) as Project;
    await navButton(bench, "nav.dashboard").click();
    await expect.poll(() => rowTitles(recent)).toEqual(await listed());
    expect((await rowTitles(recent))[0]).toBe(made.title);

    // a long synthesis announced by "job-progress" comes first, with its bar while it runs
    const { jobId } = await bench.invoke<{ jobId: string }>("synthesize", longSynthesis(longProject));
    const jobs = page.locator(".queue-panel .queue-row");
    const bar = page.getByRole("progressbar", { name: "Long reading" });
    await bar.waitFor();
    expect(await jobs.first().locator("strong").textContent()).toBe("Long reading");
    expect(await jobs.count()).toBeLessThanOrEqual(5);
    await bench.look("dashboard");
    await bench.invoke("cancel_job", { request: { id: jobId } });
    await bar.waitFor({ state: "detached" });

    // a refused retry shows the core's message in this language; the next press retries for real
    const retry = page.locator(".queue-panel .row-action").first();
    await bench.alterNext("retry_job", (request) => ({ ...request, id: "00000000-0000-4000-8000-000000000000" }));
    const refused = await bench.answerOf("retry_job", () => retry.click());
    const failure = await refused.json();
    expect(refused.status()).toBe(400);
    const alert = page.locator(".dashboard-page .error-copy[role=alert]");
    await expect.poll(() => alert.textContent()).toBe(t(failure.messageKey));
    expect(t(failure.messageKey)).not.toBe(failure.messageKey);

    const retried = await bench.answerOf("retry_job", () => retry.click());
    expect(retried.status()).toBe(200);
    expect(await retried.json()).toMatchObject({ status: "queued", errorCode: null, retryCount: 1 });
    expect(await alert.count()).toBe(0);
    await untilIdle(bench.invoke);
    expect(bench.problems).toEqual([]);
  });
});
