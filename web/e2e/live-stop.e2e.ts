// A live session whose recogniser lags, against the real program: the harness's capture plays espeak-ng speech
// as the microphone and its echo recogniser holds each window until the test lets it go, so the core's stop
// waits for a worker that cannot finish. From the click on Stop until the core answers, the view says the stop
// is under way (in each interface language, switched while it waits): "Stopping…", nothing captured, the
// transcribing banner, Record and Stop disabled; then the session's own state, and the banner until the held
// windows are recognised.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Locale } from "../src/bridge/types";
import { benchBinary, combinationOf, holdNextAnswer, LAPTOP, navButton, openBench, type Bench } from "./bench";
import { ENGLISH_MODEL, installModel, speakWav, writeCatalogue, writeTestModel } from "./recognition";

if (!benchBinary) console.warn("Skipping the live stop tests: no program to run (see e2e/support.ts).");

const TITLE = "Standup";
/** More windows than any session of this test makes: writing them all lets every held one go. */
const WINDOWS = 400;

describe.skipIf(!benchBinary)("a stop while the recogniser lags", () => {
  let bench: Bench;
  const folder = mkdtempSync(join(tmpdir(), "taliven-live-stop-"));
  const hold = join(folder, "hold");

  beforeAll(async () => {
    mkdirSync(hold);
    const speech = speakWav(join(folder, "speech.wav"), "The meeting starts with the budget, then the hiring plan.");
    const model = writeTestModel(join(folder, ENGLISH_MODEL.fileName));
    bench = await openBench({
      args: [
        "--stt-catalogue", writeCatalogue(join(folder, "catalogue.json"), { [ENGLISH_MODEL.id]: model }),
        "--stt-echo-recognizer", "--stt-echo-hold", hold, "--capture-wav", speech, "--capture-speed", "4",
      ],
      async prepare(prep) {
        installModel(prep.dataRoot, model);
        await prep.invoke("create_project", { request: { projectType: "stt_live", title: TITLE, locale: "en-US" } });
      },
    });
  });

  afterAll(async () => {
    await bench?.close();
    rmSync(folder, { recursive: true, force: true });
  });

  it("says the stop is under way at once, in every language, until the core answers it", async () => {
    await bench.use(combinationOf(LAPTOP, "light", "en"));
    const { page } = bench;
    await navButton(bench, "nav.projects").click();
    await page.locator(".data-row", { hasText: TITLE }).locator(".data-row__title").click();
    const button = (key: string) => page.locator(".stt-capture-controls").getByRole("button", { name: bench.t(key), exact: true });
    const status = page.locator(".recording-status");
    const banner = page.locator(".stt-transcribing");

    await expect.poll(() => button("stt.record").isEnabled()).toBe(true);
    await button("stt.record").click();
    await expect.poll(() => status.textContent()).toBe(bench.t("stt.state.recording") + bench.t("stt.listening"));

    // the core's answer to the stop reaches the page only when the test has looked
    const { sent: stopSent, release } = await holdNextAnswer(page, "stop_live_stt");
    await button("stt.stop").click();
    await stopSent;

    for (const locale of ["en", "zh-CN", "ms-MY"] as Locale[]) {
      if (locale !== bench.combination.locale) {
        // the select is named in the language it shows
        await page.getByRole("combobox", { name: bench.t("settings.language") }).selectOption(locale);
        bench.combination = combinationOf(LAPTOP, "light", locale);
      }
      const label = `while stopping in ${locale}`;
      await expect.poll(() => status.textContent(), { message: label }).toBe(bench.t("stt.stopping") + bench.t("stt.noAudioCapture"));
      expect(await banner.textContent(), label).toBe(bench.t("stt.stillTranscribing"));
      expect(await page.locator(".stt-document-status").textContent(), label).toContain(bench.t("stt.stopping"));
      for (const key of ["stt.record", "stt.stop"]) expect(await button(key).isDisabled(), `${label}: ${key}`).toBe(true);
    }

    // the answer: the session is completed, and what was recorded is still being recognised
    release();
    await expect.poll(() => status.textContent()).toBe(bench.t("stt.state.completed") + bench.t("stt.noAudioCapture"));
    expect(await banner.textContent()).toBe(bench.t("stt.stillTranscribing"));
    for (let window = 1; window <= WINDOWS; window += 1) writeFileSync(join(hold, String(window)), "");
    await banner.waitFor({ state: "detached" });
    await expect.poll(() => page.locator(".transcript-paragraph").count()).toBeGreaterThan(0);
    expect(bench.problems).toEqual([]);
  });
});
