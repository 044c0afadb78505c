// The page as a newcomer meets it, against the real program: every view at 1366 x 768, 1920 x 1080 and the
// 900 x 620 minimum in the light theme in English, and again at 1366 x 768 dark in Malay (the longest labels),
// the views with the most text also at the minimum in Chinese. Each view passes axe (no serious or critical
// finding, opened dialogs and the selection menu included) and shows none of its known tight labels cut or
// wrapped; the text-to-speech document shows Play and Export without scrolling, empty and full, its floating
// transport covering no label, control or status line. At 1366 x 768, 1280 x 720 and 900 x 620, in both themes
// and every language, each transport control is uncovered at its centre and near its corners, the waveform
// keeps to its cell, and a mouse click at each control's centre does what it says (Stop stops). Every list's
// hovered, pressed and selected entries, the file chooser's included, keep their text's contrast in both
// themes. Once: a document typed in Chinese starts on a Chinese voice, and the pronunciation view names the
// system engine as the text-to-speech view does. At the minimum in English, Malay and Chinese the project
// titles show whole and every dialog keeps its actions on screen, its list giving up height; a selected
// transcript row passes axe in both themes.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Locale } from "../src/bridge/types";
import {
  benchBinary,
  clippedLabels,
  combinationOf,
  FULL_HD,
  LAPTOP,
  listStateContrast,
  MINIMUM,
  navButton,
  SMALL_LAPTOP,
  openBench,
  sqlText,
  visibleWithoutScrolling,
  type Bench,
  type Combination,
} from "./bench";

if (!benchBinary) console.warn("Skipping the laptop-size tests: no program to run (see e2e/support.ts).");

const DOCUMENT_TITLE = "Chapter one";
const DOCUMENT = Array.from(
  { length: 40 },
  (_, i) => `Paragraph ${i + 1}. The reader follows the narrator through a long afternoon by the river.`,
).join("\n\n");
const INTERVIEW = "Interview";

/** Labels known to be tight, per view; the language select of the top bar is on every view. */
const TIGHT_LABELS: Record<string, string[]> = {
  tts: [".editor-title-input", ".voice-catalog-tools select", ".inspector-field select", ".transport__export button"],
  stt: [".editor-title-input", ".stt-device-row select", ".inline-test-button", ".stt-source-tabs button"],
  providers: [".provider-rail__text strong", ".provider-type-tabs button"],
  projects: [".project-type-tabs button", ".segmented button"],
  pronunciation: [".pronunciation-form select"],
};
const TOP_BAR = [".compact-select select"];

/** The views, each with how it is opened and what shows that it is ready. */
const VIEWS: { view: string; open: (bench: Bench) => Promise<void> }[] = [
  { view: "dashboard", open: (bench) => opened(bench, "nav.dashboard", bench.t("dashboard.title")) },
  // settled: the voices' languages fill the language filter and a voice is chosen; the transcript is loaded
  // and no command runs (a control dimmed for a moment would read as low contrast)
  { view: "tts", open: (bench) => openProject(bench, DOCUMENT_TITLE, [".voice-catalog-tools select", ".inspector-panel > .secondary-button:enabled"]) },
  { view: "stt", open: (bench) => openProject(bench, INTERVIEW, [".stt-device-row select", ".format-buttons button:enabled"]) },
  { view: "projects", open: (bench) => opened(bench, "nav.projects", bench.t("projects.title")) },
  { view: "queue", open: (bench) => opened(bench, "nav.queue", bench.t("queue.title")) },
  { view: "pronunciation", open: (bench) => opened(bench, "nav.pronunciation", bench.t("pronunciation.title")) },
  { view: "providers", open: (bench) => opened(bench, "nav.providers", bench.t("providers.title")) },
  { view: "settings", open: (bench) => opened(bench, "nav.settings", bench.t("settings.title")) },
  { view: "about", open: (bench) => opened(bench, "nav.about", bench.t("about.title")) },
];

async function opened(bench: Bench, navKey: string, heading: string) {
  await navButton(bench, navKey).click();
  await bench.page.getByRole("heading", { level: 1, name: heading }).waitFor();
}

async function openProject(bench: Bench, title: string, ready: string[]) {
  await opened(bench, "nav.projects", bench.t("projects.title"));
  await bench.page.locator(".data-row", { hasText: title }).locator(".data-row__title").click();
  await expect.poll(() => bench.page.locator(".editor-title-input").inputValue()).toBe(title);
  for (const selector of ready) await bench.page.locator(selector).first().waitFor();
}

/** Which views each combination shows. */
const SWEEP: { combination: Combination; views: string[] }[] = [
  ...[LAPTOP, FULL_HD, MINIMUM].map((size) => ({ combination: combinationOf(size, "light", "en"), views: VIEWS.map((entry) => entry.view) })),
  { combination: combinationOf(LAPTOP, "dark", "ms-MY"), views: VIEWS.map((entry) => entry.view) },
  { combination: combinationOf(MINIMUM, "light", "zh-CN"), views: ["tts", "stt", "projects", "pronunciation", "providers"] },
];

/** The transport's controls, each as the page marks it. */
const TRANSPORT = {
  play: ".transport__play",
  seek: ".transport__timeline input[type=range]",
  stop: ".transport > button.icon-button",
  format: ".transport__export select",
  export: ".transport__export .primary-button",
};

/** Each theme in each language, for the transport's clicks. */
const TRANSPORT_RUNS = (["light", "dark"] as const).flatMap((theme) =>
  (["en", "zh-CN", "ms-MY"] as Locale[]).map((locale) => [`${theme} ${locale}`, theme, locale] as const),
);

describe.skipIf(!benchBinary)("the page at laptop sizes", () => {
  let bench: Bench;
  // the user's folder the chooser opens at: a folder, a small transcript and the hidden folder of a program
  const home = mkdtempSync(join(tmpdir(), "taliven-laptop-"));

  beforeAll(async () => {
    let interview = "";
    mkdirSync(join(home, "Recordings"));
    mkdirSync(join(home, ".config"));
    writeFileSync(join(home, "notes.txt"), "eighteen bytes ...");
    bench = await openBench({
      // the dialogs of the desktop come to the page's own chooser, which is looked at too
      args: ["--page-dialogs"],
      env: { HOME: home },
      async prepare(prep) {
        const document = await prep.invoke<{ id: string }>("create_project", {
          request: { projectType: "tts_document", title: DOCUMENT_TITLE, locale: "en-US" },
        });
        await prep.invoke("save_document", { request: { projectId: document.id, originalText: DOCUMENT, normalizedText: DOCUMENT } });
        interview = (await prep.invoke<{ id: string }>("create_project", { request: { projectType: "stt_live", title: INTERVIEW, locale: "en-US" } })).id;
      },
      sql: () =>
        "INSERT INTO stt_sessions (id, project_id, source_kind, locale, state, raw_recording_enabled, created_at, updated_at, " +
        `input_device_id, elapsed_ms) VALUES ('interview', ${sqlText(interview)}, 'live', 'en-US', 'completed', 0, 1000, 1000, ` +
        "'system-default', 3000);\n" +
        "INSERT INTO transcript_segments (id, session_id, position, start_ms, end_ms, original_text, edited_text, confidence) VALUES " +
        "('s1', 'interview', 0, 0, 900, 'Welcome to the interview.', 'Welcome to the interview.', 0.9), " +
        "('s2', 'interview', 1, 1000, 1900, 'Thank you for having me.', 'Thank you for having me.', 0.8);\n",
    });
  });

  afterAll(async () => {
    await bench?.close();
    rmSync(home, { recursive: true, force: true });
  });

  /** Labels, controls and the document's status line that the floating transport covers, as the window shows them now. */
  async function transportCovers(label: string) {
    const covered = await bench.page.evaluate(() => {
      const bar = document.querySelector(".transport")!.getBoundingClientRect();
      const found: string[] = [];
      for (const element of document.querySelectorAll("main :is(label, button, input, select, textarea, output, h2, .document-editor__footer > *)")) {
        if (element.closest(".transport")) continue;
        const box = element.getBoundingClientRect();
        if (box.width === 0 || box.height === 0) continue;
        if (box.right > bar.left && box.left < bar.right && box.bottom > bar.top && box.top < bar.bottom) {
          found.push(`${element.tagName.toLowerCase()} "${(element.textContent ?? "").trim().slice(0, 30)}"`);
        }
      }
      return found;
    });
    expect(covered, `${bench.combination.name} ${label}`).toEqual([]);
  }

  /** Play and Export of the document, on screen as the view shows them. */
  async function transportOnScreen(label: string) {
    const playAndExport = [".transport__play", ".transport__export .primary-button"];
    const hidden = (await Promise.all(playAndExport.map((selector) => visibleWithoutScrolling(bench.page, selector)))).filter(Boolean);
    expect(hidden, `${bench.combination.name} ${label}`).toEqual([]);
  }

  it.each(SWEEP.map((entry) => [entry.combination.name, entry] as const))("%s", async (_name, { combination, views }) => {
    // views appear without their fade, so each look is taken at once
    await bench.page.emulateMedia({ reducedMotion: "reduce" });
    await bench.use(combination);
    const { page, t } = bench;
    const checksDocument = combination.height <= LAPTOP.height;
    // pictures of the laptop size only: they are what a reviewer looks at, and the large ones cost the most
    const look = (name: string) => bench.look(name, { screenshot: combination.width === LAPTOP.width });

    // an empty document first: the page has just loaded, so nothing is selected
    if (views.includes("tts") && checksDocument) {
      await navButton(bench, "nav.tts").click();
      const editor = page.getByRole("textbox", { name: t("tts.document"), exact: true });
      await editor.waitFor();
      expect(await editor.getAttribute("placeholder")).toBe(t("tts.documentPlaceholder"));
      await transportOnScreen("empty document");
      await transportCovers("empty document");
      await look("laptop-tts-empty");
    }

    for (const { view, open } of VIEWS.filter((entry) => views.includes(entry.view))) {
      await open(bench);
      const label = `${combination.name} ${view}`;
      expect(await clippedLabels(page, [...TOP_BAR, ...(TIGHT_LABELS[view] ?? [])]), label).toEqual([]);
      await look(`laptop-${view}`);

      if (view === "tts") {
        if (checksDocument) {
          await transportOnScreen("full document");
          await transportCovers("full document");
          // scrolled to its end, the document still shows them
          await page.locator(".main-content").evaluate((main) => main.scrollTo(0, main.scrollHeight));
          await transportOnScreen("full document scrolled");
          await transportCovers("full document scrolled");
        }
        if (combination.width === LAPTOP.width) {
          // the selection menu, opened from the keyboard on a selected word, with its effect panel
          const editor = page.getByRole("textbox", { name: t("tts.document"), exact: true });
          await editor.evaluate((element: HTMLTextAreaElement) => element.setSelectionRange(0, 9));
          await editor.press("Shift+F10");
          const menu = page.getByRole("dialog", { name: t("tts.selectionMenu") });
          await menu.waitFor();
          await menu.getByRole("button", { name: new RegExp(`^${t("tts.effects")}`) }).click();
          // an effect with a value, so the legend shows one on its tinted entry
          await menu.getByRole("slider", { name: t("tts.selectionTimbre") }).fill("0.5");
          await page.locator(".document-effect-indicators__value").first().waitFor();
          await look("laptop-tts-menu");
          await page.keyboard.press("Escape");
          await menu.waitFor({ state: "detached" });
        }
      }
      if (view === "projects" && combination.width === LAPTOP.width) {
        await page.locator(".data-row", { hasText: DOCUMENT_TITLE }).getByRole("button", { name: t("common.delete"), exact: true }).click();
        const dialog = page.getByRole("dialog", { name: t("projects.deleteTitle") });
        await dialog.waitFor();
        await look("laptop-projects-dialog");
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
      }
    }
    expect(bench.problems).toEqual([]);
  });

  it("starts a Chinese document on a Chinese voice and names the system engine as this build has it", async () => {
    await bench.use(combinationOf(LAPTOP, "light", "en"));
    const { page, t } = bench;
    await navButton(bench, "nav.tts").click();
    const voice = page.getByRole("combobox", { name: t("tts.voice"), exact: true });
    await expect.poll(() => voice.evaluate((select: HTMLSelectElement) => select.selectedOptions[0]?.text ?? "")).toMatch(/ — en-US$/);
    await page.getByRole("textbox", { name: t("tts.document"), exact: true }).fill("今天的天气很好，我们去河边散步。");
    await expect.poll(() => voice.evaluate((select: HTMLSelectElement) => select.selectedOptions[0]?.text ?? "")).toMatch(/ — cmn$/);

    // a voice the user picks stays, whatever is typed after it
    const english = await voice.evaluate((select: HTMLSelectElement) => [...select.options].find((option) => option.text.endsWith(" — en-GB"))!.value);
    await voice.selectOption(english);
    // the typed text is saved once the page has taken it in (and would have picked a voice for it)
    const later = "又是一个晴天。";
    const saved = page.waitForResponse(
      (response) => new URL(response.url()).pathname === "/ipc/save_document" && (response.request().postData() ?? "").includes(later),
    );
    await page.getByRole("textbox", { name: t("tts.document"), exact: true }).fill(later);
    expect((await saved).status()).toBe(200);
    expect(await voice.inputValue()).toBe(english);

    await opened(bench, "nav.pronunciation", t("pronunciation.title"));
    const engines = page.getByRole("combobox", { name: t("pronunciation.engine") });
    await expect.poll(() => engines.evaluate((select: HTMLSelectElement) => [...select.options].map((option) => option.text))).toEqual([
      t("pronunciation.allEngines"),
      t("tts.systemVoices"),
    ]);
  });
  it("at the minimum window the titles show whole and every dialog keeps its actions on screen, in every language", async () => {
    const locales: Locale[] = ["en", "ms-MY", "zh-CN"];
    /** What of the open dialog is off: an action not on screen, or the dialog itself scrolling (its list should). */
    const dialogProblems = async (name: string) => {
      const dialog = bench.page.locator(".modal");
      await dialog.waitFor();
      const actions = await dialog.locator(".modal-actions > button").count();
      const problems = (
        await Promise.all(Array.from({ length: actions }, (_, i) => visibleWithoutScrolling(bench.page, `.modal .modal-actions > button:nth-child(${i + 1})`)))
      ).filter((problem): problem is string => problem !== null);
      if (await dialog.evaluate((element) => element.scrollHeight > element.clientHeight + 1)) problems.push("the dialog scrolls");
      return problems.map((problem) => `${bench.combination.name} ${name}: ${problem}`);
    };
    const closeDialog = async () => {
      await bench.page.keyboard.press("Escape");
      await expect.poll(() => bench.page.locator(".modal").count()).toBe(0);
    };
    const button = (key: string) => bench.page.getByRole("button", { name: bench.t(key), exact: true });
    // each dialog these views open without a model or a provider: how it is opened
    const dialogs: { name: string; open: () => Promise<void> }[] = [
      {
        name: "save chooser",
        open: async () => {
          await openProject(bench, INTERVIEW, [".format-buttons button:enabled"]);
          await button("TXT").click();
        },
      },
      {
        name: "folder chooser",
        open: async () => {
          await opened(bench, "nav.settings", bench.t("settings.title"));
          await button("settings.restoreBackup").click();
        },
      },
      { name: "cleanup preview", open: () => button("settings.previewCleanup").click() },
      { name: "diagnostics preview", open: () => button("help.diagnostics").click() },
      {
        name: "project deletion",
        open: async () => {
          await opened(bench, "nav.projects", bench.t("projects.title"));
          await bench.page.locator(".data-row", { hasText: DOCUMENT_TITLE }).getByRole("button", { name: bench.t("common.delete"), exact: true }).click();
        },
      },
    ];
    const problems: string[] = [];
    for (const locale of locales) {
      await bench.use(combinationOf(MINIMUM, "light", locale));
      for (const [title, ready] of [[INTERVIEW, ".format-buttons button:enabled"], [DOCUMENT_TITLE, ".voice-catalog-tools select"]]) {
        await openProject(bench, title, [ready]);
        problems.push(...(await clippedLabels(bench.page, [".editor-title-input"])).map((problem) => `${locale}: ${problem}`));
      }
      for (const { name, open } of dialogs) {
        await open();
        problems.push(...(await dialogProblems(name)));
        await closeDialog();
      }
    }
    expect(problems).toEqual([]);
  });

  it("every list's hovered, pressed and selected entries keep their text's contrast in both themes, the chooser's too", async () => {
    const problems: string[] = [];
    for (const theme of ["light", "dark"] as const) {
      await bench.use(combinationOf(LAPTOP, theme, "en"));
      for (const { view, open } of VIEWS) {
        await open(bench);
        problems.push(...(await listStateContrast(bench.page)).map((problem) => `${theme} ${view}: ${problem}`));
      }
      await openProject(bench, INTERVIEW, [".format-buttons button:enabled"]);
      await bench.page.getByRole("button", { name: "TXT", exact: true }).click();
      const entries = bench.page.locator(".file-chooser__entry");
      await expect.poll(() => entries.allTextContents()).toEqual(["Recordings", expect.stringMatching(/^notes\.txt18 bytes$/)]);
      problems.push(...(await listStateContrast(bench.page)).map((problem) => `${theme} chooser: ${problem}`));
      await bench.page.keyboard.press("Escape");
      await expect.poll(() => bench.page.locator(".modal").count()).toBe(0);
    }
    expect(problems).toEqual([]);
  });

  it("passes axe with a transcript row selected, in both themes", async () => {
    for (const theme of ["light", "dark"] as const) {
      await bench.use(combinationOf(LAPTOP, theme, "en"));
      await openProject(bench, INTERVIEW, [".stt-device-row select", ".format-buttons button:enabled"]);
      const row = bench.page.getByRole("group", { name: `${bench.t("stt.segment")} 1`, exact: true });
      await row.locator(".segment-time").click();
      await expect.poll(() => row.getAttribute("class")).toContain("is-selected");
      await bench.look("laptop-stt-selected", { screenshot: false });
    }
  });
  /**
   * The document in a theme and language: switched from the top bar when it is on screen already, so the audio
   * made for it stays loaded (the language and theme are no part of what it was made from), else opened anew.
   */
  async function documentIn(theme: Combination["theme"], locale: Locale) {
    const { page } = bench;
    const shown = (await page.locator(".transport").count()) > 0 && (await page.locator(".editor-title-input").inputValue()) === DOCUMENT_TITLE;
    if (!shown) {
      await bench.use(combinationOf(LAPTOP, theme, locale));
      await openProject(bench, DOCUMENT_TITLE, [".voice-catalog-tools select"]);
      return;
    }
    if ((await page.locator("html").getAttribute("data-theme")) !== theme) {
      await page.locator(".topbar .icon-button").click();
      await expect.poll(() => page.locator("html").getAttribute("data-theme")).toBe(theme);
    }
    if (bench.combination.locale !== locale) {
      // the select is named in the language it shows
      await page.getByRole("combobox", { name: bench.t("settings.language") }).selectOption(locale);
    }
    bench.combination = combinationOf(LAPTOP, theme, locale);
    await page.getByRole("combobox", { name: bench.t("settings.language") }).waitFor();
  }

  it.each(TRANSPORT_RUNS)("takes a mouse click at the centre of every transport control, %s, at every laptop size", async (_name, theme, locale) => {
    await documentIn(theme, locale);
    const { page, t } = bench;
    const audio = page.locator(".transport audio");
    const playback = () => audio.evaluate((element: HTMLAudioElement) => ({ paused: element.paused, time: element.currentTime, duration: element.duration }));
    const click = async (selector: string) => {
      const box = (await page.locator(selector).boundingBox())!;
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    };
    const playing = async () => expect.poll(async () => { const now = await playback(); return !now.paused && now.time > 0; }).toBe(true);
    // the first Play synthesises the document (unless its audio is loaded) and plays it; its waveform is what
    // must keep to its cell
    await click(TRANSPORT.play);
    await playing();
    await click(TRANSPORT.play);
    await expect.poll(async () => (await playback()).paused).toBe(true);

    for (const size of [LAPTOP, SMALL_LAPTOP, MINIMUM]) {
      await page.setViewportSize(size);
      const label = `${size.width}x${size.height}-${theme}-${locale}`;
      await page.locator(".playback-waveform__bars--remaining span").first().waitFor();
      const controls = Object.values(TRANSPORT);
      const hidden = (await Promise.all(controls.map((selector) => visibleWithoutScrolling(page, selector)))).filter(Boolean);
      expect(hidden, label).toEqual([]);
      const spill = await page.evaluate(() => {
        const cell = document.querySelector(".transport__timeline")!.getBoundingClientRect();
        return [...document.querySelectorAll(".playback-waveform__bars span")]
          .map((bar) => bar.getBoundingClientRect())
          .filter((bar) => bar.left < cell.left - 0.5 || bar.right > cell.right + 0.5).length;
      });
      expect(spill, `${label}: bars outside the timeline`).toBe(0);

      // play, pause, seek to the middle while paused, play on from there, stop
      await click(TRANSPORT.play);
      await playing();
      await click(TRANSPORT.play);
      await expect.poll(async () => (await playback()).paused, { message: label }).toBe(true);
      await click(TRANSPORT.seek);
      const { time, duration } = await playback();
      expect(Math.abs(time - duration / 2), `${label}: seek to the middle of ${duration} s`).toBeLessThan(duration / 20);
      await click(TRANSPORT.play);
      await expect.poll(async () => { const now = await playback(); return !now.paused && now.time > time; }, { message: label }).toBe(true);
      await click(TRANSPORT.stop);
      await expect.poll(playback, { message: label }).toMatchObject({ paused: true, time: 0 });

      // the format list takes the click (a list opened by the mouse is then chosen from by the keyboard)
      const format = page.getByRole("combobox", { name: t("tts.exportFormat") });
      const before = await format.inputValue();
      await click(TRANSPORT.format);
      expect(await format.evaluate((element) => element === document.activeElement), label).toBe(true);
      await page.keyboard.press(before === "webm" ? "ArrowUp" : "ArrowDown");
      await page.keyboard.press("Enter");
      await expect.poll(() => format.inputValue(), { message: label }).not.toBe(before);

      // the export asks where to save; cancelling it writes nothing
      await click(TRANSPORT.export);
      const chooser = page.locator(".modal");
      await chooser.waitFor();
      await page.keyboard.press("Escape");
      await chooser.waitFor({ state: "detached" });
    }
    expect(bench.problems).toEqual([]);
  });
});
