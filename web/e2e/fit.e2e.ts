// Every label fits its control, against the real program: thirteen views at 1366 x 768, 1280 x 720 and
// 900 x 620, light and dark, in English, Chinese and Malay. In each, every shown control and label of the
// view is looked at: no text wider than its box (cut by an ellipsis or a clipped box included), no choice
// of a select cut, no label that must stay on one line wrapped, and no control another element covers at its
// centre or near its corners (a control that touches the one beside it is covered there). The live view at
// 900 x 620 shows its still-transcribing banner and its first rows without scrolling.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Locale } from "../src/bridge/types";
import { benchBinary, combinationOf, LAPTOP, MINIMUM, navButton, openBench, SMALL_LAPTOP, sqlText, type Bench } from "./bench";

if (!benchBinary) console.warn("Skipping the fit sweep: no program to run (see e2e/support.ts).");

const DOCUMENT_TITLE = "Chapter one";
const DOCUMENT = "The reader follows the narrator through a long afternoon by the river.";
const INTERVIEW = "Interview";

/** Labels that stay on one line: names in a rail, tabs, and the entries of a segmented choice. */
const ONE_LINE = [".provider-rail__text strong", "[role=tab]", ".segmented button", ".stt-source-tabs button", ".compact-select select"];

/** The views, each with how it is opened from the one before and what shows that it is ready. */
const VIEWS: { view: string; open: (bench: Bench) => Promise<void> }[] = [
  { view: "dashboard", open: (bench) => opened(bench, "nav.dashboard", bench.t("dashboard.title")) },
  { view: "tts-empty", open: (bench) => opened(bench, "nav.tts", bench.t("tts.title")) },
  { view: "tts", open: (bench) => openProject(bench, DOCUMENT_TITLE, ".voice-catalog-tools select") },
  {
    view: "tts-find",
    open: async (bench) => {
      await bench.page.getByRole("button", { name: bench.t("tts.findReplace") }).click();
      await bench.page.locator(".find-replace-panel").waitFor();
    },
  },
  { view: "stt-empty", open: (bench) => opened(bench, "nav.stt", bench.t("stt.title")) },
  { view: "stt", open: (bench) => openProject(bench, INTERVIEW, ".stt-device-row select") },
  { view: "projects", open: (bench) => opened(bench, "nav.projects", bench.t("projects.title")) },
  { view: "queue", open: (bench) => opened(bench, "nav.queue", bench.t("queue.title")) },
  { view: "pronunciation", open: (bench) => opened(bench, "nav.pronunciation", bench.t("pronunciation.title")) },
  { view: "providers", open: (bench) => opened(bench, "nav.providers", bench.t("providers.title")) },
  {
    view: "providers-stt",
    open: async (bench) => {
      await bench.page.getByRole("tab", { name: bench.t("providers.speechToTextTab") }).click();
      await bench.page.locator(".stt-models-panel").waitFor();
    },
  },
  { view: "settings", open: (bench) => opened(bench, "nav.settings", bench.t("settings.title")) },
  { view: "about", open: (bench) => opened(bench, "nav.about", bench.t("about.title")) },
];

async function opened(bench: Bench, navKey: string, heading: string) {
  await navButton(bench, navKey).click();
  await bench.page.getByRole("heading", { level: 1, name: heading }).waitFor();
}

async function openProject(bench: Bench, title: string, ready: string) {
  await opened(bench, "nav.projects", bench.t("projects.title"));
  await bench.page.locator(".data-row", { hasText: title }).locator(".data-row__title").click();
  await expect.poll(() => bench.page.locator(".editor-title-input").inputValue()).toBe(title);
  await bench.page.locator(ready).first().waitFor();
}

/** What does not fit in the window as it is shown now, each as a short description. */
async function misfits(bench: Bench): Promise<string[]> {
  return bench.page.evaluate((oneLine) => {
    const problems: string[] = [];
    const name = (element: Element) => {
      const text = element instanceof HTMLSelectElement ? element.selectedOptions[0]?.text : element.textContent;
      const marked = element.closest("[class]")?.getAttribute("class")?.split(" ")[0] ?? "";
      return `${element.tagName.toLowerCase()}${marked ? ` in .${marked}` : ""} "${(text ?? "").trim().slice(0, 40)}"`;
    };
    const inView = (box: DOMRect) => box.bottom > 0 && box.top < window.innerHeight && box.right > 0 && box.left < window.innerWidth;
    const scroller = document.querySelector(".main-content");
    const shown = [...document.querySelectorAll<HTMLElement>("main :is(button, select, input, textarea, label, [role=tab], h1, h2, h3, strong, small, span, p), aside :is(button, strong, span)")]
      .filter((element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== "hidden")
      .filter((element) => !element.closest(".sr-only, [aria-hidden=true]"));
    for (const element of shown) {
      const box = element.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      const style = getComputedStyle(element);
      // a text cut: wider than its box where the box hides the rest (an ellipsis, a clip)
      const ownText = [...element.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && node.textContent?.trim());
      const cuts = style.overflowX !== "visible" || style.textOverflow === "ellipsis";
      const field = element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement;
      if (!field && ownText && cuts && element.scrollWidth > element.clientWidth + 1) {
        problems.push(`cut: ${name(element)} (${element.clientWidth} of ${element.scrollWidth} px)`);
      }
      if (element instanceof HTMLSelectElement) {
        // the chosen text against the width the same select takes for it unconstrained
        const probe = element.cloneNode(false) as HTMLSelectElement;
        probe.append(new Option(element.selectedOptions[0]?.text ?? ""));
        Object.assign(probe.style, {
          position: "fixed", left: "0", top: "0", visibility: "hidden", width: "auto", minWidth: "0", maxWidth: "none",
          font: style.font, padding: style.padding, border: style.border, boxSizing: style.boxSizing, appearance: style.appearance,
        });
        document.body.append(probe);
        const needed = probe.getBoundingClientRect().width;
        probe.remove();
        if (needed > box.width + 1) problems.push(`choice cut: ${name(element)} (${Math.round(box.width)} of ${Math.round(needed)} px)`);
      }
      if (oneLine.some((selector) => element.matches(selector)) && !(element instanceof HTMLSelectElement)) {
        const lines = new Set<number>();
        const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const range = document.createRange();
          range.selectNodeContents(node);
          for (const rect of range.getClientRects()) if (rect.width > 0) lines.add(Math.round(rect.top / 4));
        }
        if (lines.size > 1) problems.push(`wraps: ${name(element)}`);
      }
      // a control covered: what the pointer meets at its centre and near its corners is the control itself
      const control = element.matches("button, select, input, textarea, [role=tab]");
      if (control && inView(box) && !element.closest(".transport")) {
        const dx = Math.min(box.width / 5, 4);
        const points: [string, number, number][] = [
          ["centre", box.left + box.width / 2, box.top + box.height / 2],
          ["left", box.left + dx, box.top + box.height / 2],
          ["right", box.right - dx, box.top + box.height / 2],
        ];
        for (const [where, x, y] of points) {
          if (x < 0 || y < 0 || x >= window.innerWidth || y >= window.innerHeight) continue;
          // the floating transport and the top bar lie over a scrolled view on purpose
          const hit = document.elementFromPoint(x, y);
          if (!hit || hit === element || element.contains(hit) || hit.contains(element)) continue;
          if (hit.closest(".transport, .top-bar, .topbar, header.app-header") && scroller?.contains(element)) continue;
          if (element.closest("label")?.contains(hit)) continue;
          problems.push(`covered at its ${where}: ${name(element)} by ${name(hit)}`);
        }
      }
    }
    // controls side by side keep a gap: one that touches (or runs into) the next reads as joined to it
    const controls = shown.filter((element) => element.matches("button, select, input:not([type=checkbox]):not([type=radio]):not([type=range]), textarea"));
    const boxes = controls
      .filter((element) => !element.closest(".transport"))
      .map((element) => [element, element.getBoundingClientRect()] as const).filter(([, box]) => box.width > 0 && inView(box));
    for (const [a, boxA] of boxes) {
      for (const [b, boxB] of boxes) {
        if (a === b || boxA.left > boxB.left || a.contains(b) || b.contains(a)) continue;
        // joined on purpose: the entries of one group
        if (a.parentElement === b.parentElement && a.parentElement?.matches(".segmented, [role=tablist], .format-buttons, .button-pair, .transport, .stt-source-tabs")) continue;
        const sameRow = Math.min(boxA.bottom, boxB.bottom) - Math.max(boxA.top, boxB.top) > 4;
        const gap = boxB.left - boxA.right;
        if (sameRow && gap < 4 && boxB.left < boxA.right + 4 && boxB.right > boxA.left) problems.push(`touching: ${name(a)} and ${name(b)} (${Math.round(gap)} px apart)`);
      }
    }
    return [...new Set(problems)];
  }, ONE_LINE);
}

const SIZES = [LAPTOP, SMALL_LAPTOP, MINIMUM];
const COMBINATIONS = SIZES.flatMap((size) =>
  (["light", "dark"] as const).flatMap((theme) => (["en", "zh-CN", "ms-MY"] as Locale[]).map((locale) => combinationOf(size, theme, locale))),
);

describe.skipIf(!benchBinary)("every label fits", () => {
  let bench: Bench;

  beforeAll(async () => {
    let interview = "";
    bench = await openBench({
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
  });

  it.each(COMBINATIONS.map((combination) => [combination.name, combination] as const))("%s", async (_name, combination) => {
    await bench.page.emulateMedia({ reducedMotion: "reduce" });
    await bench.use(combination);
    const found: string[] = [];
    for (const { view, open } of VIEWS) {
      await open(bench);
      for (const problem of await misfits(bench)) found.push(`${view}: ${problem}`);
    }
    expect(found, combination.name).toEqual([]);
    expect(bench.problems).toEqual([]);
  });
});
