// A recording imported and its transcript exported from a browser, with the page answering the dialogs (the
// harness's --page-dialogs, as the release program does; the harness only adds the crafted Whisper model): the
// chooser offers the folder's WAV files and not its other files, the picked file is transcribed, and the
// transcript is saved into a folder picked in the chooser. A cancelled pick imports and writes nothing.

import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { benchBinary, COMBINATIONS, navButton, openBench, type Bench } from "./bench";
import { CRAFTED_SEGMENT_TEXT, ENGLISH_MODEL, installModel, speakWav, writeCatalogue, writeTestModel } from "./recognition";

if (!benchBinary) console.warn("Skipping the browser import tests: no program to run (see e2e/support.ts).");

const RECORDING = "réunion du matin.wav";

describe.skipIf(!benchBinary)("import and transcript export in the browser", () => {
  let bench: Bench;
  const folder = mkdtempSync(join(tmpdir(), "taliven-browser-import-"));
  const recordings = join(folder, "Field recordings");
  const exports = join(folder, "Transcripts");

  beforeAll(async () => {
    mkdirSync(recordings);
    mkdirSync(exports);
    const model = writeTestModel(join(folder, ENGLISH_MODEL.fileName));
    speakWav(join(recordings, RECORDING), "The meeting starts with a short report.");
    writeFileSync(join(recordings, "notes.txt"), "not a recording");
    bench = await openBench({
      args: ["--stt-catalogue", writeCatalogue(join(folder, "catalogue.json"), { [ENGLISH_MODEL.id]: model }), "--page-dialogs"],
      env: { HOME: folder },
      async prepare(prep) {
        installModel(prep.dataRoot, model);
      },
    });
    await bench.use(COMBINATIONS[0]);
  });

  afterEach(async () => {
    if (await bench.page.getByRole("dialog").count()) await bench.page.keyboard.press("Escape");
  });

  afterAll(async () => {
    await bench?.close();
    rmSync(folder, { recursive: true, force: true });
  });

  const chooser = () => bench.page.getByRole("dialog");
  const entries = () => chooser().getByRole("list", { name: bench.t("chooser.contents") }).getByRole("button");
  async function goTo(path: string) {
    const location = chooser().getByRole("textbox", { name: bench.t("chooser.location") });
    // the start folder's listing first, so it cannot land over the typed path
    await expect.poll(() => location.inputValue()).not.toBe("");
    await location.fill(path);
    await chooser().getByRole("button", { name: bench.t("chooser.go"), exact: true }).click();
    await expect.poll(() => location.inputValue()).toBe(path);
  }
  const sessions = () => bench.query<{ n: number }>("SELECT count(*) AS n FROM stt_sessions")[0].n;

  it("cancels an import at the chooser without a session or a copied file", async () => {
    const { page, t } = bench;
    await navButton(bench, "nav.stt").click();
    const cancelled = await bench.answerOf("import_media_for_transcription", async () => {
      await page.getByRole("button", { name: new RegExp(`^${t("stt.startImportProject")}`) }).click();
      await chooser().getByRole("button", { name: t("common.cancel"), exact: true }).click();
    });
    expect(await cancelled.json()).toBeNull();
    expect(sessions()).toBe(0);
    // the project is made only with the recording: none is left behind
    expect(bench.query("SELECT id FROM projects WHERE project_type = 'stt_import'")).toEqual([]);
  });

  it("imports a WAV picked in the chooser, which offers only the folder's WAV files", async () => {
    const { page, t } = bench;
    const imported = await bench.answerOf(
      "import_media_for_transcription",
      async () => {
        // from the start screen the cancelled import left as it was: the project comes with the recording
        await page.getByRole("button", { name: new RegExp(`^${t("stt.startImportProject")}`) }).click();
        await expect.poll(() => chooser().getByRole("heading").textContent()).toBe(t("chooser.titleOpen"));
        await goTo(recordings);
        await expect.poll(() => entries().count()).toBe(1);
        const open = chooser().getByRole("button", { name: t("chooser.open"), exact: true });
        expect(await open.isDisabled()).toBe(true);
        await entries().first().click();
        await open.click();
      },
    );
    expect(imported.status()).toBe(200);
    expect(await imported.json()).toMatchObject({ fileName: RECORDING, segmentCount: 1 });
    await expect.poll(() => page.locator(".segment-row").count()).toBe(1);
    expect(bench.query("SELECT state FROM stt_sessions")).toEqual([{ state: "completed" }]);
  });

  it("exports the transcript into a folder picked in the chooser, and a cancelled export writes nothing", async () => {
    const { page, t } = bench;
    const txt = page.getByRole("button", { name: "TXT", exact: true });
    const cancelled = await bench.answerOf("begin_transcript_export", async () => {
      await txt.click();
      await chooser().getByRole("textbox", { name: t("chooser.fileName") }).waitFor();
      await page.keyboard.press("Escape");
    });
    expect(await cancelled.json()).toMatchObject({ status: "cancelled" });

    const exported = await bench.answerOf("begin_transcript_export", async () => {
      await txt.click();
      await goTo(exports);
      const name = chooser().getByRole("textbox", { name: t("chooser.fileName") });
      expect(await name.inputValue()).toMatch(/\.txt$/);
      await name.fill("Morning meeting.txt");
      await chooser().getByRole("button", { name: t("chooser.save"), exact: true }).click();
    });
    expect(await exported.json()).toMatchObject({ status: "completed", fileName: "Morning meeting.txt" });
    expect(readdirSync(exports)).toEqual(["Morning meeting.txt"]);
    expect(readFileSync(join(exports, "Morning meeting.txt"), "utf8")).toContain(CRAFTED_SEGMENT_TEXT);
    expect(bench.problems).toEqual([]);
  });
});
