// Keyboard journeys against the real program at 1366 x 768: each action that takes away the control it was
// started from leaves the focus on a named control (the next row, the list, the field), never on the page
// body; the selection menu opened with Shift+F10 takes the focus, keeps Tab inside and gives the focus back;
// the project-type and provider tab lists move with the arrow keys, Home and End. Then a table of everyday
// actions of every view, each started with Enter and worked through its dialogs by keyboard, ends with the
// focus on a named control once the action's own command has answered.

import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { benchBinary, combinationOf, LAPTOP, longSynthesis, nativeSynthesis, navButton, openBench, sqlText, untilIdle, type Bench } from "./bench";
import { ENGLISH_MODEL, installModel, speakWav, writeCatalogue, writeTestModel } from "./recognition";
import { ANSWER_TIMEOUT_MS } from "./support";

if (!benchBinary) console.warn("Skipping the keyboard journeys: no program to run (see e2e/support.ts).");

const TITLES = ["Alpha notes", "Beta notes", "Gamma notes"];
const INTERVIEW = "Interview";
const RULES = ["first", "second"];
/** The projects of the two jobs that wait behind a long one, made when the queue's moves are tried. */
const WAITING = ["Waiting first", "Waiting second"];
/** A WAV header over nothing but text: the import refuses it. */
const BROKEN_AUDIO = "RIFF....WAVEnot really audio";

describe.skipIf(!benchBinary)("keyboard journeys", () => {
  let bench: Bench;
  const ids: Record<string, string> = {};
  const folder = mkdtempSync(join(tmpdir(), "taliven-keyboard-"));
  const files = join(folder, "files");
  let backup = "";

  beforeAll(async () => {
    mkdirSync(files);
    const model = writeTestModel(join(folder, ENGLISH_MODEL.fileName));
    speakWav(join(files, "speech.wav"), "A few words for the keyboard test.");
    // minutes of speech for the crafted model: an import that runs until it is stopped
    speakWav(join(files, "long.wav"), Array.from({ length: 400 }, (_, i) => `Sentence ${i + 1} of a long recording.`).join(" "));
    writeFileSync(join(files, "broken.wav"), BROKEN_AUDIO);
    bench = await openBench({
      args: ["--page-dialogs", "--stt-catalogue", writeCatalogue(join(folder, "catalogue.json"), { [ENGLISH_MODEL.id]: model })],
      env: { HOME: folder },
      async prepare(prep) {
        installModel(prep.dataRoot, model);
        for (const title of TITLES) {
          const made = await prep.invoke<{ id: string }>("create_project", { request: { projectType: "tts_document", title, locale: "en-US" } });
          ids[title] = made.id;
        }
        await prep.invoke("save_document", {
          request: { projectId: ids[TITLES[2]], originalText: "One two three four.", normalizedText: "One two three four." },
        });
        // a reading the program will find interrupted, so its job can be retried
        await prep.invoke("synthesize", nativeSynthesis(ids[TITLES[2]], "A short reading."));
        await untilIdle(prep.invoke);
        backup = await prep.invoke<string>("create_backup");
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
        "('t3', 'talk', 2, 2000, 2900, 'Third line.', 'Third line.', 0.9);\n" +
        // found running at start: the program marks it failed and retryable
        `UPDATE jobs SET status = 'running' WHERE label = ${sqlText(TITLES[2])};\n`,
    });
    await bench.use(combinationOf(LAPTOP, "light", "en"));
  });

  afterAll(async () => {
    await bench?.close();
    rmSync(folder, { recursive: true, force: true });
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
    await expect
      .poll(async () => ((await expected.evaluate((element) => element === document.activeElement).catch(() => false)) ? "there" : await focused()))
      .toBe("there");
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
    // the menu's play button takes the focus only when it can play: once the voice is there, as for the preview
    const preview = page.getByRole("button", { name: t("tts.previewVoice") });
    const addWhisper = async (start: number, end: number) => {
      await expect.poll(() => preview.isEnabled()).toBe(true);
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
  it("every view's everyday actions, by keyboard, end with the focus on a named control", async () => {
    const { page, t } = bench;
    const button = (name: string, within: Locator | typeof page = page) => within.getByRole("button", { name, exact: true });
    const chooser = page.getByRole("dialog");
    /** Works the chooser by keyboard: to the folder `where`, then the entry named (open), the name field (save) or the folder itself. */
    const choose = async (where: string, entry?: string) => {
      const location = chooser.getByRole("textbox", { name: t("chooser.location") });
      await expect.poll(() => location.inputValue()).not.toBe("");
      await location.fill(where);
      await location.press("Enter");
      await expect.poll(() => location.inputValue()).toBe(where);
      const name = chooser.getByRole("textbox", { name: t("chooser.fileName") });
      if (entry) {
        await chooser.getByRole("list", { name: t("chooser.contents") }).getByRole("button", { name: entry }).press("Enter");
        await button(t("chooser.open"), chooser).press("Enter");
      } else if (await name.count()) {
        await name.press("Enter");
      } else {
        await button(t("chooser.chooseFolder"), chooser).press("Enter");
      }
    };
    const escape = async () => {
      await chooser.waitFor();
      await page.keyboard.press("Escape");
    };
    const interview = async () => {
      await openProject(INTERVIEW);
      await button(t("stt.uploadAudio")).waitFor();
    };
    // the first project: the document test renames the third
    const tts = () => openProject(TITLES[0]);
    const queue = async () => {
      await navButton(bench, "nav.queue").click();
      await page.getByRole("heading", { level: 1, name: t("queue.title") }).waitFor();
    };
    const settings = async () => {
      await navButton(bench, "nav.settings").click();
      await page.getByRole("heading", { level: 1, name: t("settings.title") }).waitFor();
    };
    const jobRow = (label: string) => page.locator(".job-detail-row").filter({ has: page.getByText(label, { exact: true }) });
    // the recorded session, listed under its source once the upload has opened its own
    const live = page.locator(".stt-session-entry", { hasText: t("stt.microphone") });
    const upload = button(t("stt.uploadAudio"));
    const transcript = page.getByRole("region", { name: t("stt.transcriptCanvas") });

    interface Case {
      name: string;
      open: () => Promise<unknown>;
      control: () => Locator;
      /** The command whose answer ends the action. */
      answer: string;
      /** What follows the Enter on the control: the chooser's or the dialog's keys. */
      then?: () => Promise<unknown>;
      lands: () => Locator;
    }
    const exports: Case[] = ["txt", "md", "json", "srt", "vtt"].map((format) => ({
      name: `export ${format.toUpperCase()} through the chooser`,
      open: interview,
      control: () => button(format.toUpperCase()),
      answer: "begin_transcript_export",
      then: () => choose(files),
      lands: () => button(format.toUpperCase()),
    }));
    const cases: Case[] = [
      { name: "save the project", open: interview, control: () => button(t("stt.saveProject")), answer: "save_stt_notes", lands: () => button(t("stt.saveProject")) },
      ...exports,
      { name: "upload audio, the chooser cancelled", open: interview, control: () => upload, answer: "import_media_for_transcription", then: escape, lands: () => upload },
      { name: "upload audio that is no audio", open: interview, control: () => upload, answer: "import_media_for_transcription", then: () => choose(files, "broken.wav"), lands: () => upload },
      { name: "upload audio", open: interview, control: () => upload, answer: "import_media_for_transcription", then: () => choose(files, "speech.wav"), lands: () => upload },
      // the upload opened its new session: the first one is a click away in the list
      { name: "open a session from the list", open: () => expect.poll(() => live.getAttribute("aria-current")).toBeNull(), control: () => live, answer: "load_stt_workspace", lands: () => live },
      {
        name: "restore a deleted segment",
        open: async () => {
          const deleted = bench.answerOf("delete_transcript_segment", () => transcript.locator(".segment-row").first().getByRole("button", { name: t("common.delete") }).press("Enter"));
          expect((await deleted).status()).toBe(200);
        },
        control: () => transcript.locator(".deleted-segments button").last(),
        answer: "restore_transcript_segment",
        // the segment deleted last was the first shown: back in its place, its row has the focus
        lands: () => transcript.locator(".segment-row").first(),
      },
      {
        name: "stop an import",
        open: async () => {
          await upload.press("Enter");
          await choose(files, "long.wav");
          await button(t("stt.cancelImport")).waitFor();
        },
        control: () => button(t("stt.cancelImport")),
        answer: "import_media_for_transcription",
        // the banner goes: the next control of the view is the first row of the transcript
        lands: () => transcript.locator(".segment-row").first(),
      },
      { name: "preview a voice", open: tts, control: () => button(t("tts.previewVoice")), answer: "preview_voice", lands: () => button(t("tts.previewVoice")) },
      {
        name: "retry an interrupted job",
        open: async () => {
          await bench.invoke("clear_completed_jobs");
          await queue();
        },
        control: () => jobRow(TITLES[2]).getByRole("button", { name: t("common.retry") }),
        answer: "retry_job",
        // its row keeps no control of its own: the list
        lands: () => page.getByRole("region", { name: t("queue.title") }),
      },
      {
        name: "move a waiting job up to the top",
        open: async () => {
          await untilIdle(bench.invoke);
          await bench.invoke("clear_completed_jobs");
          const { jobId } = await bench.invoke<{ jobId: string }>("synthesize", longSynthesis(ids[TITLES[2]]));
          for (const title of WAITING) {
            const project = await bench.invoke<{ id: string }>("create_project", { request: { projectType: "tts_document", title, locale: "en-US" } });
            await bench.invoke("synthesize", nativeSynthesis(project.id, `${title}.`));
          }
          await expect.poll(async () => (await bench.invoke<{ jobs: { id: string; status: string }[] }>("bootstrap_app")).jobs.find((job) => job.id === jobId)?.status).toBe("running");
          // jobs another client queued reach the page with its next start
          await page.reload();
          await queue();
        },
        control: () => jobRow(WAITING[1]).getByRole("button", { name: t("queue.moveUp") }),
        answer: "move_job",
        // at the top its Move up is off: Move down is next
        lands: () => jobRow(WAITING[1]).getByRole("button", { name: t("queue.moveDown") }),
      },
      { name: "create a backup", open: settings, control: () => button(t("settings.backup")), answer: "create_backup", lands: () => button(t("settings.backup")) },
      { name: "restore a backup, the chooser cancelled", open: settings, control: () => button(t("settings.restoreBackup")), answer: "inspect_restore_backup", then: escape, lands: () => button(t("settings.restoreBackup")) },
      {
        name: "restore a backup, staged",
        open: async () => {
          // a restore is staged only while no job runs: the long one of the moves goes
          const { jobs } = await bench.invoke<{ jobs: { id: string; status: string }[] }>("bootstrap_app");
          for (const job of jobs.filter((job) => job.status === "queued" || job.status === "running")) {
            await bench.invoke("cancel_job", { request: { id: job.id } });
          }
          await untilIdle(bench.invoke);
          await settings();
          const inspected = bench.answerOf("inspect_restore_backup", async () => {
            await button(t("settings.restoreBackup")).press("Enter");
            await choose(backup);
          });
          expect((await inspected).status()).toBe(200);
        },
        control: () => button(t("settings.stageRestore"), page.getByRole("dialog", { name: t("settings.restoreTitle") })),
        answer: "stage_restore_backup",
        lands: () => button(t("settings.restoreBackup")),
      },
      {
        name: "close the cleanup preview",
        open: settings,
        control: () => button(t("settings.previewCleanup")),
        answer: "preview_retention",
        then: async () => {
          const preview = page.getByRole("dialog", { name: t("settings.cleanupTitle") });
          await preview.waitFor();
          await button(t("common.cancel"), preview).press("Enter");
        },
        lands: () => button(t("settings.previewCleanup")),
      },
    ];
    for (const c of cases) {
      await c.open();
      // a control its view has dimmed while it takes in an earlier answer would let the Enter go unheard
      await expect.poll(() => c.control().isEnabled(), { message: `${c.name}: its control stays off` }).toBe(true);
      const answered = await bench.answerOf(c.answer, async () => {
        await c.control().press("Enter");
        await c.then?.();
      });
      expect(answered.status(), c.name).toBeLessThan(600);
      await expect.poll(() => chooser.count(), { message: `${c.name}: a dialog stays open` }).toBe(0);
      await focusIsOn(c.lands()).catch(async (error) => {
        throw new Error(`${c.name}: the focus is on ${await focused()}`, { cause: error });
      });
    }
    // what the exports wrote, by the suggested name
    for (const format of ["txt", "md", "json", "srt", "vtt"]) expect(existsSync(join(files, `${INTERVIEW}.${format}`)), format).toBe(true);
  }, 3 * ANSWER_TIMEOUT_MS);
});
