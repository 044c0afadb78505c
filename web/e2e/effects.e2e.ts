// Text effects of the text-to-speech document against the real program in every combination of the bench,
// with real espeak-ng: a right-click on a selected word opens the selection menu at the pointer inside the
// window; speed 2 on one word and whisper on another show as highlights and legend entries in their
// colours; a partly overlapping emphasis is refused; "Play" speaks the selection with its effects; typing
// inside and before a highlighted range carries it, deleting it removes it. Once: the effects come back
// after a restart, the queued job's stored request carries both, and the faster word makes the audio
// shorter than the same text with that word at speed 1 (sox).

import { execFileSync } from "node:child_process";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { benchBinary, COMBINATIONS, navButton, openBench, untilIdle, type Bench } from "./bench";

if (!benchBinary) console.warn("Skipping the text effects tests: no program to run (see e2e/support.ts).");

const DOCUMENT = "Taliven reads the quick word and the soft word.";

/** Selects a piece of the document (UTF-16 offsets) and right-clicks at a point of the document. */
async function rightClickSelection(page: Page, name: string, word: string, occurrence = 0, at = { x: 160, y: 40 }) {
  const box = page.getByRole("textbox", { name, exact: true });
  await box.evaluate(
    (element: HTMLTextAreaElement, [piece, nth]) => {
      let index = -1;
      for (let i = 0; i <= (nth as number); i += 1) index = element.value.indexOf(piece as string, index + 1);
      element.focus();
      element.setSelectionRange(index, index + (piece as string).length);
    },
    [word, occurrence],
  );
  const frame = (await box.boundingBox())!;
  const pointer = { x: frame.x + at.x, y: frame.y + at.y };
  // a real mouse event, so the page reads the pointer from it (the driver's own dispatch sends a plain event)
  await box.evaluate((element, at) => {
    element.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: at.x, clientY: at.y, button: 2 }));
  }, pointer);
  return pointer;
}

/** Sample count of a sound file, as sox reads it. */
const samplesOf = (path: string) => Number(execFileSync("sox", ["--i", "-s", path], { encoding: "utf8" }).trim());

describe.skipIf(!benchBinary)("text effects", () => {
  let bench: Bench;

  beforeAll(async () => {
    bench = await openBench();
  });

  afterAll(async () => {
    await bench?.close();
  });

  /** Opens a new document in the workspace and waits until its project is saved. */
  async function newDocument() {
    const { page, t } = bench;
    await navButton(bench, "nav.tts").click();
    const voices = page.waitForResponse((response) => new URL(response.url()).pathname === "/ipc/get_tts_capabilities");
    const created = await bench.answerOf("create_project", () => page.getByRole("textbox", { name: t("tts.document"), exact: true }).fill(DOCUMENT));
    await voices;
    await expect.poll(() => page.locator(".saved-state").textContent()).toBe(t("common.saved"));
    return (await created.json()) as { id: string };
  }

  const legend = () => bench.page.locator(".document-effect-indicators__list button");
  const menu = () => bench.page.getByRole("dialog", { name: bench.t("tts.selectionMenu") });

  async function addSpeedAndWhisper() {
    const { page, t } = bench;
    // speed 2 on "quick", through the engine panel
    const pointer = await rightClickSelection(page, t("tts.document"), "quick");
    await menu().waitFor();
    const frame = (await menu().boundingBox())!;
    const { width, height } = page.viewportSize()!;
    expect(frame.x >= 0 && frame.y >= 0 && frame.x + frame.width <= width && frame.y + frame.height <= height).toBe(true);
    expect(Math.abs(frame.y - Math.min(pointer.y, height - 460))).toBeLessThan(2);
    await menu().getByRole("button", { name: new RegExp(`^${t("tts.engine")}`) }).click();
    await page.getByRole("slider", { name: t("tts.selectionSpeed") }).fill("2");
    await expect.poll(() => page.locator(".inspector-panel .inline-notice").textContent()).toBe(t("tts.effectAdded"));
    await bench.look("tts-menu-engine");
    await page.keyboard.press("Escape");
    await menu().waitFor({ state: "detached" });

    // whisper on "soft", through the effect panel; the native engine offers no mute, beep or say-as
    await rightClickSelection(page, t("tts.document"), "soft");
    await menu().getByRole("button", { name: new RegExp(`^${t("tts.effects")}`) }).click();
    const panel = page.getByRole("region", { name: t("tts.selectionEffectSettings") });
    expect(await panel.getByRole("button", { name: t("tts.muteSelection") }).count()).toBe(0);
    expect(await panel.getByRole("combobox", { name: t("tts.pronounceAs") }).count()).toBe(0);
    await panel.getByRole("button", { name: t("tts.whisperEffect") }).click();
    await bench.look("tts-menu-effect");
    await page.mouse.click(5, 5);
    await menu().waitFor({ state: "detached" });
  }

  it.each(COMBINATIONS.map((combination) => [combination.name, combination] as const))("%s", async (_name, combination) => {
    await bench.use(combination);
    const { page, t } = bench;
    await newDocument();
    await addSpeedAndWhisper();

    // both highlights in their colours, numbered, and their legend entries
    const marks = page.locator(".document-effect-highlight");
    expect(await marks.count()).toBe(2);
    expect(await marks.evaluateAll((elements) => elements.map((element) => getComputedStyle(element).backgroundColor))).toEqual([
      "rgba(37, 99, 235, 0.22)",
      "rgba(79, 70, 229, 0.22)",
    ]);
    expect(await page.locator(".document-effect-highlight__label").allTextContents()).toEqual(["1", "2"]);
    expect(await legend().evaluateAll((elements) => elements.map((element) => (element as HTMLElement).style.getPropertyValue("--effect-color")))).toEqual([
      "#2563eb",
      "#4f46e5",
    ]);
    expect(await legend().first().textContent()).toBe(`1. ${t("tts.effect.rate")}quick2×`);
    await bench.look("tts-effects");

    // an emphasis partly over "quick" is refused
    await rightClickSelection(page, t("tts.document"), "the qu");
    await menu().getByRole("button", { name: new RegExp(`^${t("tts.effects")}`) }).click();
    await page.getByRole("region", { name: t("tts.selectionEffectSettings") }).getByRole("combobox", { name: t("tts.emphasis") }).selectOption("strong");
    await expect.poll(() => page.locator(".inspector-panel .inline-notice").textContent()).toBe(t("tts.effectOverlap"));
    expect(await legend().count()).toBe(2);
    await page.keyboard.press("Escape");

    // "Play" speaks the selection with its own effects, moved onto it
    await rightClickSelection(page, t("tts.document"), "soft word");
    const previewed = await bench.answerOf("preview_voice", () => menu().getByRole("button", { name: t("tts.playSelection") }).click());
    expect(previewed.status()).toBe(200);
    expect(JSON.parse(previewed.request().postData() ?? "{}").request).toMatchObject({
      text: "soft word",
      textEffects: [{ start: 0, end: 4, kind: "whisper" }],
    });
    await menu().waitFor({ state: "detached" });

    // typing inside widens, typing before moves, deleting removes
    const box = page.getByRole("textbox", { name: t("tts.document"), exact: true });
    const caretAt = (offset: number) =>
      box.evaluate((element: HTMLTextAreaElement, at) => {
        element.focus();
        element.setSelectionRange(at, at);
      }, offset);
    await caretAt(DOCUMENT.indexOf("quick") + 2);
    await page.keyboard.type("i");
    await expect.poll(() => legend().first().locator("q").textContent()).toBe("quiick");
    await caretAt(0);
    await page.keyboard.type("So ");
    await expect.poll(() => legend().first().locator("q").textContent()).toBe("quiick");
    expect(await marks.first().textContent()).toBe("quiick1");
    await box.evaluate((element: HTMLTextAreaElement) => {
      element.focus();
      const at = element.value.indexOf("quiick");
      element.setSelectionRange(at, at + "quiick".length);
    });
    await page.keyboard.press("Delete");
    await expect.poll(() => legend().count()).toBe(1);
    expect(await legend().first().textContent()).toContain(t("tts.effect.whisper"));
    expect(bench.problems).toEqual([]);
  });

  it("keeps the effects through a restart, stores them with the job, and speaks the faster word faster", async () => {
    const { page, t } = bench;
    await bench.use(COMBINATIONS[0]);
    const project = await newDocument();
    await addSpeedAndWhisper();
    await expect.poll(() => page.locator(".saved-state").textContent()).toBe(t("common.saved"));

    await bench.restart();
    await page.getByRole("navigation", { name: t("a11y.primaryNavigation") }).waitFor();
    const opened = await bench.answerOf("load_project", async () => {
      await navButton(bench, "nav.projects").click();
      await page.locator(".data-row").first().locator(".data-row__title").click();
    });
    expect((await opened.json()).project.id).toBe(project.id);
    await expect.poll(() => legend().count()).toBe(2);

    const queued = await bench.answerOf("synthesize", () => page.getByRole("button", { name: t("tts.playDocument") }).click());
    const { jobId } = await queued.json();
    const sent = JSON.parse(queued.request().postData() ?? "{}");
    const [stored] = bench.query<{ payload_json: string }>(`SELECT payload_json FROM job_inputs WHERE job_id = '${jobId}'`);
    const kinds = JSON.stringify(JSON.parse(stored.payload_json)).match(/"kind":"(rate|whisper)"/g);
    expect(kinds).toEqual(['"kind":"rate"', '"kind":"whisper"']);
    await untilIdle(bench.invoke);

    // the same pieces at speed 1: each effect range is spoken as a piece of its own, with its own silences,
    // so only the speed may differ from the job above
    const atSpeedOne = sent.request.textEffects.map((effect: { kind: string }) => (effect.kind === "rate" ? { ...effect, value: "1" } : effect));
    const slower = { ...sent, request: { ...sent.request, textEffects: atSpeedOne } };
    const { jobId: plainId } = await bench.invoke<{ jobId: string }>("synthesize", slower);
    await untilIdle(bench.invoke);
    const audio = (id: string) => bench.invoke<{ absolutePath: string }>("get_job_audio", { request: { id } });
    const fast = samplesOf((await audio(jobId)).absolutePath);
    const plain = samplesOf((await audio(plainId)).absolutePath);
    expect(fast).toBeLessThan(plain);
    expect(bench.problems).toEqual([]);
  });
});
