// Transcription with a recogniser installed, against the real program: the crafted Whisper model is in the
// data root and selected before start, and "Transcribe an audio file" with a scripted open answer (espeak-ng
// speech) creates an import project whose recognised segment appears and is stored.

import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { benchBinary, COMBINATIONS, navButton, openBench, type Bench } from "./bench";
import { CRAFTED_SEGMENT_TEXT, ENGLISH_MODEL, installModel, speakWav, writeCatalogue, writeTestModel } from "./recognition";

if (!benchBinary) console.warn("Skipping the transcription tests: no program to run (see e2e/support.ts).");

/** An import of a few seconds of speech on two busy cores. */
const IMPORT_TIMEOUT_MS = 60_000;

describe.skipIf(!benchBinary)("transcription", () => {
  let bench: Bench;
  const folder = mkdtempSync(join(tmpdir(), "taliven-transcribe-"));

  beforeAll(async () => {
    const model = writeTestModel(join(folder, ENGLISH_MODEL.fileName));
    const speech = speakWav(join(folder, "meeting.wav"), "The meeting starts with a short report.");
    const answers = join(folder, "dialog-answers.jsonl");
    writeFileSync(answers, JSON.stringify(speech) + "\n");
    bench = await openBench({
      args: ["--stt-catalogue", writeCatalogue(join(folder, "catalogue.json"), { [ENGLISH_MODEL.id]: model }), "--dialog-answers", answers],
      async prepare(prep) {
        installModel(prep.dataRoot, model);
      },
    });
  });

  afterAll(async () => {
    await bench?.close();
  });

  it("imports a recording picked in the open dialog into a new project whose segments appear", async () => {
    await bench.use(COMBINATIONS[0]);
    const { page, t } = bench;
    await navButton(bench, "nav.stt").click();
    const imported = await bench.answerOf(
      "import_media_for_transcription",
      () => page.getByRole("button", { name: new RegExp(`^${t("stt.startImportProject")}`) }).click(),
      IMPORT_TIMEOUT_MS,
    );
    expect(imported.status()).toBe(200);
    expect(await imported.json()).toMatchObject({ fileName: "meeting.wav", segmentCount: 1 });

    const rows = page.locator(".segment-row");
    await expect.poll(() => rows.count()).toBe(1);
    expect((await rows.first().getByRole("textbox", { name: `${t("stt.segment")} 1`, exact: true }).inputValue()).trim()).toBe(CRAFTED_SEGMENT_TEXT);
    expect(await page.getByRole("textbox", { name: t("stt.projectTitle") }).inputValue()).toBe(t("stt.newImportProjectTitle"));
    expect(await page.locator(".stt-failure").count()).toBe(0);
    expect(
      bench.query(
        "SELECT p.project_type, s.state, s.engine_id FROM stt_sessions s JOIN projects p ON p.id = s.project_id",
      ),
    ).toEqual([{ project_type: "stt_import", state: "completed", engine_id: `whisper.cpp:${ENGLISH_MODEL.id}` }]);
    await bench.look("stt-imported");
    expect(bench.problems).toEqual([]);
  });
});
