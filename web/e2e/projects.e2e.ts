// The project library against the real program in every combination of the bench: both new-project buttons,
// the type and status tabs, the search, duplication, and a project's way from archive through trash to its
// permanent deletion through the dialog, which ignores Escape and the backdrop while the deletion runs. A
// project the database refuses to delete keeps the dialog open with its alert, and refused create,
// duplicate, archive and restore requests show the core's message in the current language.

import { existsSync } from "node:fs";
import { join } from "node:path";
import type { Locator, Response } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { benchBinary, COMBINATIONS, navButton, openBench, sqlText, type Bench } from "./bench";

if (!benchBinary) console.warn("Skipping the projects tests: no program to run (see e2e/support.ts).");

interface Project {
  id: string;
  title: string;
  projectType: string;
  status: string;
}

/** The project the database refuses to delete, through a trigger put in before start. */
const KEPT = "Kept by a rule";
/** The project each combination duplicates; its copies carry its title. */
const COPIED = "Copied draft";
const pieceOf = (name: string) => `Piece ${name}`;
const MISSING_ID = "00000000-0000-4000-8000-000000000000";

describe.skipIf(!benchBinary)("projects", () => {
  let bench: Bench;

  beforeAll(async () => {
    bench = await openBench({
      async prepare(prep) {
        const make = (title: string, projectType = "tts_document") =>
          prep.invoke<Project>("create_project", { request: { projectType, title, locale: "en-US" } });
        await make("weekly podcast");
        await make("podcast notes", "stt_live");
        await make(COPIED);
        for (const combination of COMBINATIONS) await make(pieceOf(combination.name));
        const kept = await make(KEPT);
        await prep.invoke("update_project_status", { request: { id: kept.id, status: "trashed" } });
      },
      sql: () =>
        `CREATE TRIGGER keep_project BEFORE DELETE ON projects WHEN old.title = ${sqlText(KEPT)} ` +
        "BEGIN SELECT RAISE(ABORT, 'kept'); END;",
    });
  });

  afterAll(async () => {
    await bench?.close();
  });

  const projectsOf = async () => (await bench.invoke<{ projects: Project[] }>("bootstrap_app")).projects;

  it.each(COMBINATIONS.map((combination) => [combination.name, combination] as const))("%s", async (_name, combination) => {
    await bench.use(combination);
    const { page, t } = bench;
    const openProjects = () => navButton(bench, "nav.projects").click();
    const rows = page.locator(".table-panel .data-row");
    const titles = () => rows.locator(".data-row__title strong").allTextContents();
    const rowOf = (title: string): Locator => rows.filter({ has: page.getByText(title, { exact: true }) });
    const button = (name: string) => page.getByRole("button", { name, exact: true });
    const statusTab = (key: string) => page.locator(".segmented").getByRole("button", { name: t(key), exact: true });
    const search = page.getByRole("searchbox", { name: t("projects.search"), exact: true });
    const alert = page.locator(".standard-page > .error-copy[role=alert]");

    /** A refused request shows the translation of the core's message key; the answer is the core's own. */
    async function refusedShows(answer: Response) {
      expect(answer.status()).toBe(400);
      const failure = await answer.json();
      expect(t(failure.messageKey)).not.toBe(failure.messageKey);
      await expect.poll(() => alert.textContent()).toBe(t(failure.messageKey));
    }

    // both new-project buttons make their project and open it
    await openProjects();
    const tts = await bench.answerOf("create_project", () => button(t("projects.newTts")).click());
    expect(await tts.json()).toMatchObject({ projectType: "tts_document", title: t("dashboard.newTts"), locale: "en-US" });
    await expect.poll(() => page.getByRole("textbox", { name: t("tts.projectTitle") }).inputValue()).toBe(t("dashboard.newTts"));
    await openProjects();
    const stt = await bench.answerOf("create_project", () => button(t("projects.newStt")).click());
    expect(await stt.json()).toMatchObject({ projectType: "stt_live", title: t("stt.newLiveProjectTitle") });
    await expect.poll(() => page.locator(".nav-item[aria-current=page]").textContent()).toBe(t("nav.stt"));
    await openProjects();

    // type tabs
    const tab = (key: string) => page.getByRole("tablist", { name: t("projects.projectType") }).getByRole("tab", { name: t(key) });
    await tab("nav.tts").click();
    expect(await tab("nav.tts").getAttribute("aria-selected")).toBe("true");
    expect(await titles()).toContain("weekly podcast");
    expect(await titles()).not.toContain("podcast notes");
    await tab("nav.stt").click();
    expect(await titles()).toContain("podcast notes");
    expect(await titles()).not.toContain("weekly podcast");
    await tab("projects.all").click();

    // the search compares in lower case and keeps a trailing blank
    await search.fill("PODCAST");
    const found = await titles();
    expect(found).toEqual(expect.arrayContaining(["weekly podcast", "podcast notes"]));
    expect(found.every((title) => title.toLowerCase().includes("podcast"))).toBe(true);
    await search.fill("podcast ");
    expect(await titles()).toEqual(["podcast notes"]);
    await search.fill("");

    const piece = pieceOf(combination.name);

    // duplicate: the copy comes first, under the same title
    const copied = () => rowOf(COPIED).first().getByRole("button", { name: t("projects.duplicate") });
    const before = await rowOf(COPIED).count();
    const duplicated = await bench.answerOf("duplicate_project", () => copied().click());
    expect(duplicated.status(), await duplicated.text()).toBe(200);
    expect(await duplicated.json()).toMatchObject({ title: COPIED, status: "active" });
    await expect.poll(() => rowOf(COPIED).count()).toBe(before + 1);

    // refused create, duplicate, archive and restore each say why, in this language
    await bench.alterNext("create_project", (request) => ({ ...request, title: "" }));
    await refusedShows(await bench.answerOf("create_project", () => button(t("projects.newTts")).click()));
    await bench.alterNext("duplicate_project", (request) => ({ ...request, id: MISSING_ID }));
    await refusedShows(await bench.answerOf("duplicate_project", () => copied().click()));
    await bench.alterNext("update_project_status", (request) => ({ ...request, id: MISSING_ID }));
    await refusedShows(await bench.answerOf("update_project_status", () => rowOf(piece).getByRole("button", { name: t("common.archive") }).click()));

    // archive, then restore (first refused), then delete to the trash through the dialog
    await bench.answerOf("update_project_status", () => rowOf(piece).getByRole("button", { name: t("common.archive") }).click());
    expect(await alert.count()).toBe(0);
    await statusTab("projects.archived").click();
    await bench.alterNext("update_project_status", (request) => ({ ...request, id: MISSING_ID }));
    await refusedShows(await bench.answerOf("update_project_status", () => rowOf(piece).getByRole("button", { name: t("common.restore") }).click()));
    await bench.answerOf("update_project_status", () => rowOf(piece).getByRole("button", { name: t("common.restore") }).click());
    await statusTab("projects.active").click();
    expect(await rowOf(piece).count()).toBe(1);

    await rowOf(piece).getByRole("button", { name: t("common.delete") }).click();
    let dialog = page.getByRole("dialog", { name: t("projects.deleteTitle") });
    await dialog.waitFor();
    expect(await dialog.textContent()).toContain(t("projects.trashWarning"));
    await bench.look("projects-trash-dialog");
    await bench.answerOf("update_project_status", () => dialog.getByRole("button", { name: t("common.delete"), exact: true }).click());
    await dialog.waitFor({ state: "detached" });
    await statusTab("projects.trash").click();
    expect(await rowOf(piece).count()).toBe(1);

    // the permanent deletion: held on its way so Escape and the backdrop meet a running deletion
    const stored = (await projectsOf()).find((project) => project.title === piece)!;
    const folder = join(bench.dataRoot, "projects", stored.id);
    expect(existsSync(folder)).toBe(true);
    await rowOf(piece).getByRole("button", { name: t("projects.permanentDelete") }).click();
    dialog = page.getByRole("dialog", { name: t("projects.permanentDelete") });
    await dialog.waitFor();
    expect(await dialog.textContent()).toContain(t("projects.deleteWarning"));
    let release = () => {};
    const held = new Promise<void>((done) => (release = done));
    await page.route((url) => url.pathname === "/ipc/permanently_delete_project", async (route) => {
      await held;
      await route.continue();
    }, { times: 1 });
    const danger = dialog.getByRole("button", { name: t("projects.permanentDelete"), exact: true });
    const deleted = bench.answerOf("permanently_delete_project", () => danger.click());
    await expect.poll(() => danger.getAttribute("aria-busy")).toBe("true");
    await page.keyboard.press("Escape");
    await page.mouse.click(4, combination.height - 4);
    expect(await dialog.isVisible()).toBe(true);
    expect(await dialog.getByRole("button", { name: t("common.cancel") }).isDisabled()).toBe(true);
    release();
    expect((await deleted).status()).toBe(200);
    await dialog.waitFor({ state: "detached" });
    expect(await rowOf(piece).count()).toBe(0);
    expect(existsSync(folder)).toBe(false);

    // the database refuses: the dialog stays with its alert
    await rowOf(KEPT).getByRole("button", { name: t("projects.permanentDelete") }).click();
    dialog = page.getByRole("dialog", { name: t("projects.permanentDelete") });
    const refused = await bench.answerOf("permanently_delete_project", () =>
      dialog.getByRole("button", { name: t("projects.permanentDelete"), exact: true }).click(),
    );
    expect(refused.status()).toBeGreaterThanOrEqual(400);
    await expect.poll(() => dialog.getByRole("alert").textContent()).toBe(t("projects.deleteFailed"));
    await bench.look("projects-refused-dialog");
    await dialog.getByRole("button", { name: t("common.cancel") }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await rowOf(KEPT).count()).toBe(1);

    await statusTab("projects.active").click();
    await bench.look("projects");
    expect(bench.problems).toEqual([]);
  });
});
