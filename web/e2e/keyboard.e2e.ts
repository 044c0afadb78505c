// Keyboard journeys against the real program at 1366 x 768: each action that takes away the control it was
// started from leaves the focus on a named control (the next row, the list, the field), never on the page
// body; the selection menu opened with Shift+F10 takes the focus, keeps Tab inside and gives the focus back;
// the project-type and provider tab lists move with the arrow keys, Home and End.

import type { Locator } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { benchBinary, combinationOf, LAPTOP, longSynthesis, navButton, openBench, sqlText, untilIdle, type Bench } from "./bench";

if (!benchBinary) console.warn("Skipping the keyboard journeys: no program to run (see e2e/support.ts).");

const TITLES = ["Alpha notes", "Beta notes", "Gamma notes"];
const INTERVIEW = "Interview";
const RULES = ["first", "second"];

describe.skipIf(!benchBinary)("keyboard journeys", () => {
  let bench: Bench;
  const ids: Record<string, string> = {};

  beforeAll(async () => {
    bench = await openBench({
      async prepare(prep) {
        for (const title of TITLES) {
          const made = await prep.invoke<{ id: string }>("create_project", { request: { projectType: "tts_document", title, locale: "en-US" } });
          ids[title] = made.id;
        }
        await prep.invoke("save_document", {
          request: { projectId: ids[TITLES[2]], originalText: "One two three four.", normalizedText: "One two three four." },
        });
        ids[INTERVIEW] = (await prep.invoke<{ id: string }>("create_project", { request: { projectType: "stt_live", title: INTERVIEW, locale: "en-US" } })).id;
        for (const source of RULES) {
          await prep.invoke("add_pronunciation", {
            request: { source, replacement: `${source} spoken`, scope: "global", projectId: null, locale: null, engineId: null, caseSensitive: false },
          });
        }
      },
      sql: () =>
        "INSERT INTO stt_sessions (id, project_id, source_kind, locale, state, raw_recording_enabled, created_at, updated_at, " +
        `input_device_id, elapsed_ms) VALUES ('talk', ${sqlText(ids[INTERVIEW])}, 'live', 'en-US', 'completed', 0, 1000, 1000, ` +
        "'system-default', 3000);\n" +
        "INSERT INTO transcript_segments (id, session_id, position, start_ms, end_ms, original_text, edited_text, confidence) VALUES " +
        "('t1', 'talk', 0, 0, 900, 'First line.', 'First line.', 0.9), ('t2', 'talk', 1, 1000, 1900, 'Second line.', 'Second line.', 0.9), " +
        "('t3', 'talk', 2, 2000, 2900, 'Third line.', 'Third line.', 0.9);\n",
    });
    await bench.use(combinationOf(LAPTOP, "light", "en"));
  });

  afterAll(async () => {
    await bench?.close();
  });

  /** What has the focus, for the failure message. */
  const focused = () =>
    bench.page.evaluate(() => {
      const active = document.activeElement;
      if (!active || active === document.body) return "body";
      return `${active.tagName.toLowerCase()} "${active.getAttribute("aria-label") ?? active.textContent?.trim().slice(0, 30)}"`;
    });

  /** Waits until `expected` has the focus. */
  async function focusIsOn(expected: Locator) {
    await expect.poll(async () => ((await expected.evaluate((element) => element === document.activeElement).catch(() => false)) ? "there" : await focused())).toBe("there");
  }

  const row = (title: string) => bench.page.locator(".data-row", { hasText: title });
  const projectTitle = (title: string) => row(title).locator(".data-row__title");

  async function openProjects() {
    await navButton(bench, "nav.projects").click();
    await bench.page.getByRole("heading", { level: 1, name: bench.t("projects.title") }).waitFor();
  }

  async function openProject(title: string) {
    await openProjects();
    await projectTitle(title).click();
    await expect.poll(() => bench.page.locator(".editor-title-input").inputValue()).toBe(title);
  }

  it("archiving a project and confirming its deletion land on the next project", async () => {
    const { page, t } = bench;
    await openProjects();
    await row(TITLES[0]).getByRole("button", { name: t("common.archive") }).press("Enter");
    await focusIsOn(projectTitle(TITLES[1]));

    // Delete, then Tab from Cancel to the confirming button of the dialog
    await row(TITLES[1]).getByRole("button", { name: t("common.delete"), exact: true }).press("Enter");
    const dialog = page.getByRole("dialog", { name: t("projects.deleteTitle") });
    await dialog.waitFor();
    await focusIsOn(dialog.getByRole("button", { name: t("common.close") }));
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    await focusIsOn(dialog.getByRole("button", { name: t("common.delete"), exact: true }));
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached" });
    await focusIsOn(projectTitle(TITLES[2]));

    // the archived project back from its tab: the list is all that is left there
    await page.getByRole("button", { name: t("projects.archived") }).click();
    await row(TITLES[0]).getByRole("button", { name: t("common.restore") }).press("Enter");
    await focusIsOn(page.getByRole("region", { name: t("projects.title") }));
  });

  it("the project-type and provider tabs move with the arrow keys, Home and End", async () => {
    const { page, t } = bench;
    const cases: { open: () => Promise<void>; list: string; tabs: string[] }[] = [
      { open: openProjects, list: t("projects.projectType"), tabs: [t("projects.all"), t("nav.tts"), t("nav.stt")] },
      {
        open: () => navButton(bench, "nav.providers").click(),
        list: t("providers.serviceType"),
        tabs: [t("providers.textToSpeechTab"), t("providers.speechToTextTab")],
      },
    ];
    for (const { open, list, tabs } of cases) {
      await open();
      const tab = (name: string) => page.getByRole("tablist", { name: list }).getByRole("tab", { name, exact: true });
      await tab(tabs[0]).focus();
      const last = tabs.length - 1;
      const steps: [string, number][] = [["ArrowRight", 1], ["End", last], ["ArrowRight", 0], ["ArrowLeft", last], ["Home", 0]];
      for (const [key, index] of steps) {
        await page.keyboard.press(key);
        await focusIsOn(tab(tabs[index]));
        expect(await tab(tabs[index]).getAttribute("aria-selected"), `${list} ${key}`).toBe("true");
        // only the chosen tab is in the Tab order
        expect(await tab(tabs[index]).getAttribute("tabindex")).toBe("0");
      }
    }
  });

  it("cancelling a job lands on the next job's cancel button, then on the list", async () => {
    const { page, t } = bench;
    for (let i = 0; i < 2; i += 1) await bench.invoke("synthesize", longSynthesis(ids[TITLES[2]]));
    await navButton(bench, "nav.queue").click();
    const cancels = page.locator(".job-detail-row").getByRole("button", { name: t("common.cancel"), exact: true });
    await expect.poll(() => cancels.count()).toBe(2);
    await cancels.first().press("Enter");
    await expect.poll(() => cancels.count()).toBe(1);
    await focusIsOn(cancels.first());
    await cancels.first().press("Enter");
    await focusIsOn(page.getByRole("region", { name: t("queue.title") }));
    await untilIdle(bench.invoke);
  });

  it("deleting pronunciation rules lands on the next rule, then on the form's first field", async () => {
    const { page, t } = bench;
    await navButton(bench, "nav.pronunciation").click();
    const deletes = page.getByRole("region", { name: t("pronunciation.title") }).getByRole("button", { name: t("common.delete") });
    await expect.poll(() => deletes.count()).toBe(2);
    await deletes.first().press("Enter");
    await expect.poll(() => deletes.count()).toBe(1);
    await focusIsOn(deletes.first());
    await deletes.first().press("Enter");
    await focusIsOn(page.getByRole("textbox", { name: t("pronunciation.source") }));
  });

  it("deleting a transcript segment lands on the segment after it", async () => {
    const { page, t } = bench;
    await openProject(INTERVIEW);
    const segment = (number: number) => page.getByRole("group", { name: `${t("stt.segment")} ${number}`, exact: true });
    await segment(3).waitFor();
    await segment(1).getByRole("button", { name: t("common.delete") }).press("Enter");
    await expect.poll(() => page.getByRole("group", { name: new RegExp(`^${t("stt.segment")} \\d+$`) }).count()).toBe(2);
    await focusIsOn(segment(1));
    expect(await segment(1).getByRole("textbox", { name: `${t("stt.segment")} 1` }).inputValue()).toBe("Second line.");
  });

  it("the document: Enter in the title, the selection menu from the keyboard, removing effects from the legend", async () => {
    const { page, t } = bench;
    await openProject(TITLES[2]);
    const title = page.getByRole("textbox", { name: t("tts.projectTitle") });
    const editor = page.getByRole("textbox", { name: t("tts.document"), exact: true });
    await title.fill("Gamma notes, read");
    const renamed = bench.answerOf("rename_project", () => title.press("Enter"));
    await focusIsOn(editor);
    expect((await renamed).status()).toBe(200);

    // Shift+F10 on a selected word: the menu takes the focus, Tab stays in it, Escape gives it back
    const menu = page.getByRole("dialog", { name: t("tts.selectionMenu") });
    const addWhisper = async (start: number, end: number) => {
      await editor.evaluate((element: HTMLTextAreaElement, [from, to]) => element.setSelectionRange(from, to), [start, end]);
      await editor.press("Shift+F10");
      await menu.waitFor();
      await focusIsOn(menu.getByRole("button", { name: t("tts.playSelection") }));
      await menu.getByRole("button", { name: new RegExp(`^${t("tts.effects")}`) }).press("Enter");
      await menu.getByRole("button", { name: t("tts.whisperEffect") }).press("Enter");
    };
    await addWhisper(0, 3);
    for (let i = 0; i < 20; i += 1) await page.keyboard.press("Tab");
    expect(await menu.evaluate((element) => element.contains(document.activeElement))).toBe(true);
    // it sits over the document, clear of the inspector
    const rightEdge = await menu.evaluate((element) =>
      Math.max(...[...element.querySelectorAll(".selection-context-menu__panel")].map((panel) => panel.getBoundingClientRect().right)),
    );
    expect(rightEdge).toBeLessThanOrEqual((await page.locator(".inspector-panel").boundingBox())!.x);
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    await focusIsOn(editor);
    await addWhisper(4, 7);
    await page.keyboard.press("Escape");
    await focusIsOn(editor);

    const entries = page.locator(".document-effect-indicators__list button");
    await expect.poll(() => entries.count()).toBe(2);
    await entries.first().press("Enter");
    await expect.poll(() => entries.count()).toBe(1);
    await focusIsOn(entries.first());
    await entries.first().press("Enter");
    await focusIsOn(editor);
    expect(bench.problems).toEqual([]);
  });
});
