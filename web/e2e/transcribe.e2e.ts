// Transcription with a recogniser installed, against the real program: the crafted Whisper model is in the
// data root and selected before start, and "Transcribe an audio file" with a scripted open answer (espeak-ng
// speech) creates an import project whose recognised segment appears and is stored. Then the transcript is
// edited, split, merged (no merged half offered for restore, no duplicate in the TXT and SRT exports), given
// notes and a bookmark, and a second upload adds a session while the first stays one click away, also after
// a reload. Last, a ten-minute recording shows its progress and is stopped: no session, no copy, and the
// next import starts at once.

import { mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { benchBinary, COMBINATIONS, navButton, openBench, type Bench } from "./bench";
import { CRAFTED_SEGMENT_TEXT, ENGLISH_MODEL, installModel, speakWav, writeCatalogue, writeTestModel } from "./recognition";

if (!benchBinary) console.warn("Skipping the transcription tests: no program to run (see e2e/support.ts).");

/** Two sentences whose split point (half the text) falls between them. */
const FIRST = "The meeting starts now.";
const SECOND = "Everyone is here on time.";
/** Long enough that the crafted model decodes its 30 s windows for minutes. */
const LONG_SECONDS = 600;

/** A 16 kHz mono 16-bit WAV of loud noise: never skipped as silence. */
function noiseWav(path: string, seconds: number): string {
  const samples = 16_000 * seconds;
  const bytes = Buffer.alloc(44 + samples * 2);
  bytes.write("RIFF", 0);
  bytes.writeUInt32LE(36 + samples * 2, 4);
  bytes.write("WAVEfmt ", 8);
  bytes.writeUInt32LE(16, 16);
  bytes.writeUInt16LE(1, 20);
  bytes.writeUInt16LE(1, 22);
  bytes.writeUInt32LE(16_000, 24);
  bytes.writeUInt32LE(32_000, 28);
  bytes.writeUInt16LE(2, 32);
  bytes.writeUInt16LE(16, 34);
  bytes.write("data", 36);
  bytes.writeUInt32LE(samples * 2, 40);
  let seed = 12345;
  for (let i = 0; i < samples; i++) {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    bytes.writeInt16LE((seed % 20_000) - 10_000, 44 + i * 2);
  }
  writeFileSync(path, bytes);
  return path;
}

describe.skipIf(!benchBinary)("transcription", () => {
  let bench: Bench;
  const folder = mkdtempSync(join(tmpdir(), "taliven-transcribe-"));
  const exported = (format: string) => join(folder, `transcript.${format}`);

  beforeAll(async () => {
    const model = writeTestModel(join(folder, ENGLISH_MODEL.fileName));
    const speech = speakWav(join(folder, "meeting.wav"), "The meeting starts with a short report.");
    const second = speakWav(join(folder, "second.wav"), "The second part of the meeting.");
    const short = speakWav(join(folder, "short.wav"), "A short note.");
    const long = noiseWav(join(folder, "long.wav"), LONG_SECONDS);
    const answers = join(folder, "dialog-answers.jsonl");
    // the open and save dialogs in the order the tests meet them
    const order = [speech, exported("txt"), exported("srt"), second, long, short];
    writeFileSync(answers, order.map((path) => JSON.stringify(path)).join("\n") + "\n");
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

  const rows = () => bench.page.locator(".segment-row");
  const segmentRow = (number: number) => bench.page.getByRole("group", { name: `${bench.t("stt.segment")} ${number}`, exact: true });
  const segmentText = (number: number) => segmentRow(number).getByRole("textbox", { name: `${bench.t("stt.segment")} ${number}`, exact: true });
  const button = (key: string) => bench.page.getByRole("button", { name: bench.t(key), exact: true });
  const leave = () => bench.page.getByRole("searchbox", { name: bench.t("stt.searchTranscript") }).focus();
  const sessionEntries = () => bench.page.locator(".stt-session-entry");
  const importProject = () => bench.query<{ id: string }>("SELECT id FROM projects WHERE project_type = 'stt_import'")[0].id;
  const sourceCopies = () => readdirSync(join(bench.dataRoot, "projects", importProject(), "source")).length;

  async function openImportProject() {
    const { page, t } = bench;
    await navButton(bench, "nav.projects").click();
    const loaded = bench.answerOf("load_stt_workspace", () =>
      page.locator(".data-row", { hasText: t("stt.newImportProjectTitle") }).locator(".data-row__title").click(),
    );
    expect((await loaded).status()).toBe(200);
    await expect.poll(() => rows().count()).toBeGreaterThan(0);
  }

  /** The transcript of the first session as the journey leaves it. */
  async function expectFirstSession() {
    const { page, t } = bench;
    await expect.poll(() => rows().count()).toBe(1);
    expect(await segmentText(1).inputValue()).toBe(`${FIRST} ${SECOND}`);
    expect(await segmentRow(1).getByRole("textbox", { name: t("stt.speaker"), exact: true }).inputValue()).toBe("Host");
    expect(await page.getByRole("textbox", { name: t("stt.notes") }).inputValue()).toBe("Agenda: budget.");
    expect(await page.locator(".bookmark-list li").count()).toBe(1);
    expect(await page.locator(".deleted-segments button").count()).toBe(0);
  }

  it("keeps every session reachable with its edits: merge without duplicates, then a second upload", async () => {
    await bench.use(COMBINATIONS[0]);
    const { page, t } = bench;
    await openImportProject();

    await segmentText(1).fill(`${FIRST} ${SECOND}`);
    await bench.answerOf("update_transcript_segment", leave);
    await segmentRow(1).getByRole("textbox", { name: t("stt.speaker"), exact: true }).fill("Host");
    await bench.answerOf("update_transcript_segment", leave);

    await segmentRow(1).locator(".segment-number").click();
    await bench.answerOf("split_transcript_segment", () => button("stt.splitAtCursor").click());
    await expect.poll(() => rows().count()).toBe(2);
    expect([await segmentText(1).inputValue(), await segmentText(2).inputValue()]).toEqual([FIRST, SECOND]);
    await segmentRow(1).locator(".segment-number").click();
    await bench.answerOf("merge_transcript_segment", () => button("stt.mergeNext").click());
    await expect.poll(() => rows().count()).toBe(1);
    expect(await segmentText(1).inputValue()).toBe(`${FIRST} ${SECOND}`);
    expect(await page.locator(".deleted-segments button").count()).toBe(0);

    const notes = page.getByRole("textbox", { name: t("stt.notes") });
    await notes.fill("Agenda: budget.");
    await bench.answerOf("save_stt_notes", leave);
    await bench.answerOf("add_stt_bookmark", () => button("stt.addBookmark").click());
    await expect.poll(() => page.locator(".bookmark-list li").count()).toBe(1);

    for (const format of ["txt", "srt"]) {
      const answered = await bench.answerOf("begin_transcript_export", () => page.getByRole("button", { name: format.toUpperCase(), exact: true }).click());
      expect((await answered.json()).status).toBe("completed");
      const text = readFileSync(exported(format), "utf8");
      expect(text.split(SECOND).length - 1, format).toBe(1);
      expect(text.split(FIRST).length - 1, format).toBe(1);
    }
    await expect.poll(() => page.locator(".success-banner").count()).toBe(1);

    // the upload says what it does, adds a session and shows it; the export notice was the other session's
    expect(await page.locator("#stt-upload-adds-session").textContent()).toBe(t("stt.uploadAddsSession"));
    const uploaded = await bench.answerOf("import_media_for_transcription", () => button("stt.uploadAudio").click());
    expect(uploaded.status()).toBe(200);
    await expect.poll(() => sessionEntries().count()).toBe(2);
    await expect.poll(() => segmentText(1).inputValue()).toBe(CRAFTED_SEGMENT_TEXT);
    expect(await page.locator(".success-banner").count()).toBe(0);
    expect(await page.locator(".stt-document-status").textContent()).toContain(t("stt.audioFile"));
    expect(await sessionEntries().first().getAttribute("aria-current")).toBe("true");
    expect(await sessionEntries().first().textContent()).toContain("second.wav");
    await bench.look("stt-sessions");

    await bench.answerOf("load_stt_workspace", () => sessionEntries().nth(1).click());
    await expectFirstSession();

    // after a reload the latest session opens, and the first is still one click away
    await page.reload();
    await openImportProject();
    await expect.poll(() => sessionEntries().count()).toBe(2);
    await bench.answerOf("load_stt_workspace", () => sessionEntries().filter({ hasText: "meeting.wav" }).click());
    await expectFirstSession();
    expect(bench.problems).toEqual([]);
  });

  it("shows a long import's progress and stops it, leaving nothing; the next import starts at once", async () => {
    await bench.use(COMBINATIONS[0]);
    const { page, t } = bench;
    await openImportProject();
    const sessions = bench.query("SELECT id FROM stt_sessions").length;
    const copies = sourceCopies();

    const running = bench.answerOf("import_media_for_transcription", () => button("stt.uploadAudio").click());
    const bar = page.locator(".stt-import-progress progress");
    await bar.waitFor();
    // the banner names the copy and its check while they run, then the recognition, whose bar moves as
    // whisper.cpp finishes its first windows
    await expect.poll(() => page.locator(".stt-import-progress").textContent()).toContain(t("stt.importing"));
    await expect.poll(() => bar.evaluate((element) => (element as HTMLProgressElement).value)).toBeGreaterThan(0);
    expect(await page.locator(".stt-failure").count()).toBe(0);
    await bench.look("stt-import-progress");

    const cancelled = await bench.answerOf("cancel_media_import", () => button("stt.cancelImport").click());
    expect(await cancelled.json()).toEqual({ cancelled: true });
    const stopped = await running;
    expect(stopped.status()).toBe(400);
    expect((await stopped.json()).code).toBe("import_cancelled");
    await expect.poll(() => page.locator(".stt-import-cancelled").textContent()).toBe(t("stt.importCancelled"));
    expect(await page.locator(".stt-failure").count()).toBe(0);
    expect(bench.query("SELECT id FROM stt_sessions")).toHaveLength(sessions);
    await expect.poll(sourceCopies).toBe(copies);

    const next = await bench.answerOf("import_media_for_transcription", () => button("stt.uploadAudio").click());
    expect(next.status()).toBe(200);
    expect(bench.query("SELECT id FROM stt_sessions")).toHaveLength(sessions + 1);
    expect(bench.problems).toEqual([]);
  });
});
