// The live clock against the real program: the harness's capture plays espeak-ng speech as the microphone at
// its real pace, and its echo recogniser either keeps up with it or holds each window until the test lets it
// go (a recogniser behind the audio). Whatever the recogniser does, the clock counts the time captured: not
// less than the test saw go by while recording, standing still while paused, and from the press on Stop on;
// the session list says "Stopping…" and then the transcribing banner's words until the session has ended;
// then the clock shows the elapsed time the core stored. The view at 900 x 620 shows the banner and the first
// rows while the rest is still being transcribed. Every wait is on a state the page or the core shows.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { formatClock } from "../src/views/stt/model";
import { benchBinary, combinationOf, holdNextAnswer, LAPTOP, MINIMUM, navButton, openBench, visibleWithoutScrolling, type Bench } from "./bench";
import { ENGLISH_MODEL, installModel, speakWav, writeCatalogue, writeTestModel } from "./recognition";

if (!benchBinary) console.warn("Skipping the live clock tests: no program to run (see e2e/support.ts).");

const TITLE = "Standup";
/** More windows than any session of this test makes: writing them all lets every held one go. */
const WINDOWS = 400;
/** Seconds recorded before the first window is recognised, well past its two seconds of audio. */
const RECORDED_FIRST_S = 6;

/** hh:mm:ss back to milliseconds. */
const clockMs = (text: string) => text.split(":").reduce((total, part) => total * 60 + Number(part), 0) * 1000;

const ROWS = [
  { name: "a recogniser behind the audio", behind: true },
  { name: "a recogniser ahead of the audio", behind: false },
];

describe.skipIf(!benchBinary)("the live clock", () => {
  let bench: Bench | undefined;
  let folder = "";

  afterEach(async () => {
    await bench?.close();
    bench = undefined;
    rmSync(folder, { recursive: true, force: true });
  });

  it.each(ROWS.map((row) => [row.name, row] as const))("with %s counts the time captured", async (_name, { behind }) => {
    folder = mkdtempSync(join(tmpdir(), "taliven-live-clock-"));
    const hold = join(folder, "hold");
    mkdirSync(hold);
    const speech = speakWav(join(folder, "speech.wav"), "The meeting starts with the budget, then the hiring plan.");
    const model = writeTestModel(join(folder, ENGLISH_MODEL.fileName));
    bench = await openBench({
      args: [
        "--stt-catalogue", writeCatalogue(join(folder, "catalogue.json"), { [ENGLISH_MODEL.id]: model }),
        "--stt-echo-recognizer", ...(behind ? ["--stt-echo-hold", hold] : []), "--capture-wav", speech,
      ],
      async prepare(prep) {
        installModel(prep.dataRoot, model);
        await prep.invoke("create_project", { request: { projectType: "stt_live", title: TITLE, locale: "en-US" } });
      },
    });
    const b = bench;
    await b.use(combinationOf(LAPTOP, "light", "en"));
    const { page } = b;
    await navButton(b, "nav.projects").click();
    await page.locator(".data-row", { hasText: TITLE }).locator(".data-row__title").click();
    const button = (key: string) => page.locator(".stt-capture-controls").getByRole("button", { name: b.t(key), exact: true });
    const status = page.locator(".recording-status");
    const clock = async () => clockMs((await page.locator(".elapsed strong").textContent()) ?? "");
    const sessionState = () => page.locator(".stt-session-entry.is-active span").last().textContent();
    // two more reloads of the workspace: the page has looked at the session again since
    const reloaded = async () => {
      for (let i = 0; i < 2; i += 1) await page.waitForResponse((answer) => new URL(answer.url()).pathname === "/ipc/load_stt_workspace");
    };

    await expect.poll(() => button("stt.record").isEnabled()).toBe(true);
    await button("stt.record").click();
    await expect.poll(() => status.textContent()).toBe(b.t("stt.state.recording") + b.t("stt.listening"));
    const seenRecording = Date.now();
    await expect.poll(clock).toBeGreaterThanOrEqual(RECORDED_FIRST_S * 1000);
    if (behind) {
      // the first window recognised: the core's elapsed time is that window's end, far behind the capture
      writeFileSync(join(hold, "1"), "");
      await expect.poll(() => b.query<{ elapsed: number }>("SELECT elapsed_ms AS elapsed FROM stt_sessions")[0]?.elapsed ?? 0).toBeGreaterThan(0);
    }
    await reloaded();
    expect(await clock()).toBeGreaterThanOrEqual(Math.floor((Date.now() - seenRecording) / 1000) * 1000 - 1000);

    // paused, it stands still; resumed, it goes on from there
    await button("stt.pause").click();
    await expect.poll(() => status.textContent()).toBe(b.t("stt.state.paused") + b.t("stt.noAudioCapture"));
    const paused = await clock();
    // a recogniser still at work keeps the page looking at the session; the clock stays all the same
    if (behind) await reloaded();
    expect(await clock()).toBe(paused);
    await button("stt.resume").click();
    await expect.poll(() => status.textContent()).toBe(b.t("stt.state.recording") + b.t("stt.listening"));
    await expect.poll(clock).toBeGreaterThanOrEqual(paused + 2000);

    // from the press on Stop it stands still, while the core takes its time over the stop
    const { sent: stopSent, release } = await holdNextAnswer(page, "stop_live_stt");
    await button("stt.stop").click();
    await stopSent;
    const stopped = await clock();
    expect(stopped).toBeGreaterThanOrEqual(paused + 2000);
    // (a recogniser that keeps up has the session ended at the core at once, and the page stops looking)
    if (behind) await reloaded();
    expect(await clock()).toBe(stopped);
    expect(await sessionState()).toContain(b.t("stt.stopping"));
    release();
    await expect.poll(() => status.textContent()).toBe(b.t("stt.state.completed") + b.t("stt.noAudioCapture"));

    if (behind) {
      // what was captured is still being recognised: the list says so, the clock still stands
      expect(await sessionState()).toContain(b.t("stt.stillTranscribing"));
      await reloaded();
      expect(await clock()).toBe(stopped);
      // the smallest window shows the banner and the first rows without scrolling
      await page.setViewportSize(MINIMUM);
      await page.locator(".transcript-paragraph").first().waitFor();
      expect(await visibleWithoutScrolling(page, ".stt-transcribing")).toBeNull();
      expect(await visibleWithoutScrolling(page, ".transcript-paragraph")).toBeNull();
      for (let window = 2; window <= WINDOWS; window += 1) writeFileSync(join(hold, String(window)), "");
    }
    await page.locator(".stt-transcribing").waitFor({ state: "detached" });
    // ended: the elapsed time the core stored, and the session's own state in the list
    await expect.poll(() => sessionState()).toContain(b.t("stt.state.completed"));
    const stored = b.query<{ elapsed: number }>("SELECT elapsed_ms AS elapsed FROM stt_sessions")[0].elapsed;
    await expect.poll(() => page.locator(".elapsed strong").textContent()).toBe(formatClock(stored));
    expect(b.problems).toEqual([]);
  });
});
