// The speech-to-text workspace against the real program in every combination of the bench, over sessions
// stored in the data file before start: the navigation entry shows the screen without a project; a stored
// transcript opens from the projects view; a segment's text and speaker are saved on blur (revision + 1 in
// the data file), the uncertain flag toggles; a TXT export through a scripted save answer names its file,
// and the same target again opens the conflict dialog, where "Keep both" writes a numbered copy. Once: load
// more shows all 300 segments of a long transcript, and text typed into segment 280 while the session
// records stays through the reloads and is saved once on blur; split, merge, delete and restore; a bookmark;
// a session left recording is offered for recovery, recovered and deleted; new live and import projects
// (the import refused while no recogniser is installed, with the translated reason in the banner's text).

import { existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { benchBinary, COMBINATIONS, navButton, openBench, sqlText, type Bench } from "./bench";

if (!benchBinary) console.warn("Skipping the speech-to-text tests: no program to run (see e2e/support.ts).");

const EDITED = "Edited transcript";
const LONG = "Long transcript";
const INTERRUPTED = "Interrupted recording";
const DETECTING = "Detecting speakers";
const UNDETECTED = "Speakers not detected";
const LONG_SEGMENTS = 300;

/** A stored session and its segments, as the transcription commands would have left them. */
function sessionSql(projectId: string, sessionId: string, state: string, segments: number, updatedAt: number) {
  return (
    "INSERT INTO stt_sessions (id, project_id, source_kind, locale, state, raw_recording_enabled, created_at, updated_at, " +
    `input_device_id, elapsed_ms) VALUES (${sqlText(sessionId)}, ${sqlText(projectId)}, 'live', 'en-US', ${sqlText(state)}, 0, ` +
    `${updatedAt}, ${updatedAt}, 'system-default', ${segments * 1000});\n` +
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + segments + ") " +
    "INSERT INTO transcript_segments (id, session_id, position, start_ms, end_ms, original_text, edited_text, confidence) " +
    `SELECT ${sqlText(sessionId)} || '-' || i, ${sqlText(sessionId)}, i, i * 1000, i * 1000 + 900, ` +
    "'Sentence number ' || (i + 1) || ' of the meeting.', 'Sentence number ' || (i + 1) || ' of the meeting.', 0.9 FROM n;\n"
  );
}

describe.skipIf(!benchBinary)("speech to text", () => {
  let bench: Bench;
  const projects: Record<string, string> = {};
  const exports = mkdtempSync(join(tmpdir(), "taliven-stt-exports-"));
  const target = (index: number) => join(exports, `transcript-${index}.txt`);

  beforeAll(async () => {
    // two save dialogs per combination: a new file, then the same target again
    const answers = join(exports, "dialog-answers.jsonl");
    writeFileSync(answers, COMBINATIONS.flatMap((_, index) => [JSON.stringify(target(index)), JSON.stringify(target(index))]).join("\n") + "\n");
    bench = await openBench({
      args: ["--dialog-answers", answers],
      async prepare(prep) {
        for (const title of [EDITED, LONG, INTERRUPTED, DETECTING, UNDETECTED]) {
          const created = await prep.invoke<{ id: string }>("create_project", { request: { projectType: "stt_live", title, locale: "en-US" } });
          projects[title] = created.id;
        }
      },
      sql: () =>
        sessionSql(projects[EDITED], "edited", "completed", 3, 1_000) +
        sessionSql(projects[LONG], "long", "completed", LONG_SEGMENTS, 1_000) +
        // left recording when the program stopped: start-up offers both for recovery
        sessionSql(projects[INTERRUPTED], "kept", "recording", 4, 2_000) +
        sessionSql(projects[INTERRUPTED], "dropped", "recording", 2, 1_000) +
        // speaker detection as the diarization worker leaves it
        sessionSql(projects[DETECTING], "detecting", "completed", 2, 1_000) +
        sessionSql(projects[UNDETECTED], "undetected", "completed", 2, 1_000) +
        "UPDATE stt_sessions SET requested_speaker_count = 3, diarization_state = 'running' WHERE id = 'detecting';\n" +
        "UPDATE stt_sessions SET requested_speaker_count = 2, diarization_state = 'failed', " +
        "diarization_error_code = 'diarization_model_missing' WHERE id = 'undetected';\n",
    });
  });

  afterAll(async () => {
    await bench?.close();
  });

  const segmentRow = (number: number) => bench.page.getByRole("group", { name: `${bench.t("stt.segment")} ${number}`, exact: true });
  const segmentText = (number: number) => segmentRow(number).getByRole("textbox", { name: `${bench.t("stt.segment")} ${number}`, exact: true });
  const revisionOf = (id: string) => bench.query<{ revision: number }>(`SELECT revision FROM transcript_segments WHERE id = ${sqlText(id)}`)[0].revision;
  const saveState = () => bench.page.locator(".stt-save-state").textContent();

  async function openProject(title: string) {
    const { page } = bench;
    await navButton(bench, "nav.projects").click();
    const loaded = bench.answerOf("load_stt_workspace", () => page.locator(".data-row", { hasText: title }).locator(".data-row__title").click());
    expect((await loaded).status()).toBe(200);
    await expect.poll(() => page.getByRole("textbox", { name: bench.t("stt.projectTitle") }).inputValue()).toBe(title);
  }

  /** Leaves an input by moving the focus to the transcript search. */
  const leave = () => bench.page.getByRole("searchbox", { name: bench.t("stt.searchTranscript") }).focus();

  async function exportTxt() {
    const { page } = bench;
    const answered = await bench.answerOf("begin_transcript_export", () => page.getByRole("button", { name: "TXT", exact: true }).click());
    expect(answered.status()).toBe(200);
    return (await answered.json()) as { status: string; conflictToken: string | null; fileName: string | null };
  }

  it.each(COMBINATIONS.map((combination, index) => [combination.name, combination, index] as const))("%s", async (_name, combination, index) => {
    await bench.use(combination);
    const { page, t } = bench;

    await navButton(bench, "nav.stt").click();
    await page.getByRole("heading", { level: 2, name: t("stt.noProject") }).waitFor();
    await bench.look("stt-start");

    await openProject(EDITED);
    // no recogniser is installed here: recording and upload wait for one
    await expect.poll(() => page.locator(".warning-banner[role=alert]").first().textContent()).toBe(t("stt.localeUnavailable"));
    expect(await page.getByRole("button", { name: t("stt.record") }).isDisabled()).toBe(true);

    const before = revisionOf("edited-0");
    const text = `Said in ${combination.name}.`;
    await segmentText(1).fill(text);
    expect(await saveState()).toBe(t("stt.unsaved"));
    const updated = await bench.answerOf("update_transcript_segment", leave);
    expect(updated.status()).toBe(200);
    await expect.poll(saveState).toBe(t("stt.saved"));
    expect(revisionOf("edited-0")).toBe(before + 1);
    expect(bench.query(`SELECT edited_text FROM transcript_segments WHERE id = 'edited-0'`)).toEqual([{ edited_text: text }]);

    // a speaker other than the one the previous combination left
    const speaker = (index % 9) + 2;
    await segmentRow(1).getByRole("textbox", { name: t("stt.speaker"), exact: true }).fill(`Speaker ${speaker}`);
    await bench.answerOf("update_transcript_segment", leave);
    await expect.poll(() => segmentRow(1).getAttribute("class")).toContain(`speaker-${speaker}`);
    expect(revisionOf("edited-0")).toBe(before + 2);

    const uncertain = segmentRow(2).getByRole("button", { name: t("stt.toggleUncertain") });
    const wasUncertain = (await uncertain.getAttribute("aria-pressed")) === "true";
    await bench.answerOf("update_transcript_segment", () => uncertain.click());
    await expect.poll(() => uncertain.getAttribute("aria-pressed")).toBe(String(!wasUncertain));
    expect(bench.query(`SELECT uncertain FROM transcript_segments WHERE id = 'edited-1'`)).toEqual([{ uncertain: wasUncertain ? 0 : 1 }]);
    await bench.look("stt");

    // export, then the same target again: the conflict dialog, and "Keep both" writes a numbered copy
    const first = await exportTxt();
    expect(first).toMatchObject({ status: "completed", fileName: `transcript-${index}.txt` });
    await expect.poll(() => page.locator(".success-banner").textContent()).toBe(t("stt.exported", { file: first.fileName! }));
    expect(readFileSync(target(index), "utf8")).toContain(text);
    expect((await exportTxt()).status).toBe("conflict");
    const dialog = page.getByRole("dialog", { name: t("tts.exportConflictTitle") });
    await dialog.waitFor();
    await bench.look("stt-conflict");
    const resolved = await bench.answerOf("resolve_transcript_export", () => dialog.getByRole("button", { name: t("tts.keepBoth") }).click());
    const copy = (await resolved.json()) as { status: string; fileName: string };
    expect(copy.status).toBe("completed");
    expect(copy.fileName).not.toBe(first.fileName);
    expect(existsSync(join(exports, copy.fileName))).toBe(true);
    await expect.poll(() => page.locator(".success-banner").textContent()).toBe(t("stt.exported", { file: copy.fileName }));
    expect(bench.problems).toEqual([]);
  });

  it("loads all segments and keeps typed text through the reloads of a recording session", async () => {
    const { page, t } = bench;
    await bench.use(COMBINATIONS[0]);
    await openProject(LONG);
    const rows = page.locator(".segment-row");
    await expect.poll(() => rows.count()).toBe(250);
    await bench.answerOf("list_transcript_segments", () => page.getByRole("button", { name: t("stt.loadMoreSegments") }).click());
    await expect.poll(() => rows.count()).toBe(LONG_SEGMENTS);
    expect(await page.getByRole("button", { name: t("stt.loadMoreSegments") }).count()).toBe(0);

    // the session records now (as the live commands would have it); a bookmark at the selected segment
    // reloads the workspace, which from then on reloads every second
    bench.query("UPDATE stt_sessions SET state = 'recording', updated_at = CAST(strftime('%s','now') AS INTEGER) * 1000 WHERE id = 'long'");
    await segmentRow(5).locator(".segment-number").click();
    await bench.answerOf("add_stt_bookmark", () => page.getByRole("button", { name: t("stt.addBookmark") }).click());
    await expect.poll(() => page.locator(".bookmark-list li").first().textContent()).toBe(`00:00:04 · ${t("stt.bookmarkLabel")}`);
    await expect.poll(() => page.locator(".recording-status strong").textContent()).toBe(t("stt.state.recording"));
    expect(await rows.count()).toBe(LONG_SEGMENTS);

    const reloads: string[] = [];
    const saves: string[] = [];
    page.on("request", (request) => {
      const path = new URL(request.url()).pathname;
      if (path === "/ipc/load_stt_workspace") reloads.push(path);
      if (path === "/ipc/update_transcript_segment") saves.push(request.postData() ?? "");
    });
    const box = segmentText(280);
    await box.focus();
    await box.press("Control+End");
    // the workspace reloads twice while the edit is half typed, and the edit stands
    await box.pressSequentially(" typed");
    await expect.poll(() => reloads.length).toBeGreaterThanOrEqual(2);
    await box.pressSequentially(" slowly");
    expect(await box.inputValue()).toBe("Sentence number 280 of the meeting. typed slowly");
    expect(await rows.count()).toBe(LONG_SEGMENTS);
    expect(saves).toEqual([]);

    await bench.answerOf("update_transcript_segment", leave);
    // two more reloads of the workspace, and still the one save
    const seen = reloads.length;
    await expect.poll(() => reloads.length).toBeGreaterThanOrEqual(seen + 2);
    expect(saves).toHaveLength(1);
    expect(JSON.parse(saves[0]).request).toMatchObject({ id: "long-279", expectedRevision: 1 });
    expect(revisionOf("long-279")).toBe(2);
    expect(await box.inputValue()).toBe("Sentence number 280 of the meeting. typed slowly");
    expect(await rows.count()).toBe(LONG_SEGMENTS);
    bench.query("UPDATE stt_sessions SET state = 'completed' WHERE id = 'long'");
    expect(bench.problems).toEqual([]);
  });

  it("splits, merges, deletes and restores the selected segment", async () => {
    const { page, t } = bench;
    await bench.use(COMBINATIONS[0]);
    await openProject(EDITED);
    const rows = page.locator(".segment-row");
    await expect.poll(() => rows.count()).toBe(3);
    const button = (key: string) => page.getByRole("button", { name: t(key), exact: true });

    await segmentRow(3).locator(".segment-number").click();
    await bench.answerOf("split_transcript_segment", () => button("stt.splitAtCursor").click());
    await expect.poll(() => rows.count()).toBe(4);
    const halves = [await segmentText(3).inputValue(), await segmentText(4).inputValue()];
    expect(halves.join(" ").replace(/\s+/g, " ")).toBe("Sentence number 3 of the meeting.");

    await segmentRow(3).locator(".segment-number").click();
    await bench.answerOf("merge_transcript_segment", () => button("stt.mergeNext").click());
    await expect.poll(() => rows.count()).toBe(3);
    expect(await segmentText(3).inputValue()).toBe("Sentence number 3 of the meeting.");
    // the absorbed half is no deletion to undo, also after a reload
    expect(await page.locator(".deleted-segments button").count()).toBe(0);
    await page.reload();
    await openProject(EDITED);
    await expect.poll(() => rows.count()).toBe(3);
    expect(await page.locator(".deleted-segments button").count()).toBe(0);

    const deleteIn = (row: Locator) => row.getByRole("button", { name: t("common.delete") });
    await bench.answerOf("delete_transcript_segment", () => deleteIn(segmentRow(3)).click());
    await expect.poll(() => rows.count()).toBe(2);
    const restore = page.locator(".deleted-segments button", { hasText: "Sentence number 3 of the meeting." });
    await bench.answerOf("restore_transcript_segment", () => restore.click());
    await expect.poll(() => rows.count()).toBe(3);
    expect(bench.problems).toEqual([]);
  });

  it("offers sessions left recording for recovery, recovers one and deletes the other", async () => {
    const { page, t } = bench;
    await bench.use(COMBINATIONS[0]);
    await openProject(INTERRUPTED);
    const strip = page.locator(".recovery-strip");
    await expect.poll(() => strip.locator(".recovery-strip__entry").allTextContents()).toEqual([
      expect.stringContaining(t("stt.recoverySegments", { count: 4 })),
      expect.stringContaining(t("stt.recoverySegments", { count: 2 })),
    ]);
    await bench.look("stt-recovery");
    const entry = (count: number) => strip.locator(".recovery-strip__entry", { hasText: t("stt.recoverySegments", { count }) });
    await bench.answerOf("recover_stt_session", () => entry(4).getByRole("button", { name: t("stt.recover") }).click());
    await expect.poll(() => entry(4).count()).toBe(0);
    expect(bench.query("SELECT state FROM stt_sessions WHERE id = 'kept'")).toEqual([{ state: "paused" }]);
    await bench.answerOf("delete_stt_recovery", () => entry(2).getByRole("button", { name: t("common.delete") }).click());
    await expect.poll(() => strip.count()).toBe(0);
    expect(bench.query("SELECT id FROM stt_sessions WHERE id = 'dropped'")).toEqual([]);
    expect(await page.locator(".recording-status strong").textContent()).toBe(t("stt.state.paused"));
    expect(bench.problems).toEqual([]);
  });

  it("shows the speaker detection of the session after a start: one left running run again to its own failure, a missing model with its reason", async () => {
    const { page, t } = bench;
    await bench.use(COMBINATIONS[0]);
    await openProject(DETECTING);
    // A detection an earlier run left running runs again when the program starts; this session has no audio
    // left to read, so it fails on its own account, never as interrupted.
    await expect.poll(() => page.getByText(t("stt.diarizationFailed"), { exact: true }).count()).toBe(1);
    expect(await page.locator(".info-banner").count()).toBe(0);
    expect(bench.query("SELECT diarization_error_code FROM stt_sessions WHERE id = 'detecting'")).not.toEqual([
      { diarization_error_code: "app_interrupted" },
    ]);
    await bench.look("stt-detecting");
    await openProject(UNDETECTED);
    await expect.poll(() => page.getByText(t("stt.diarizationModelMissing"), { exact: true }).count()).toBe(1);
    expect(await page.locator(".info-banner").count()).toBe(0);
    expect(bench.problems).toEqual([]);
  });

  it("creates a live project; a refused import shows its reason in words and leaves no project", async () => {
    const { page, t } = bench;
    await bench.use(COMBINATIONS[0]);
    await navButton(bench, "nav.stt").click();
    const created = await bench.answerOf("create_project", () => page.getByRole("button", { name: new RegExp(`^${t("stt.startLiveProject")}`) }).click());
    expect((await created.json()).projectType).toBe("stt_live");
    await expect.poll(() => page.getByRole("textbox", { name: t("stt.projectTitle") }).inputValue()).toBe(t("stt.newLiveProjectTitle"));

    await navButton(bench, "nav.stt").click();
    const imported = await bench.answerOf("import_media_for_transcription", () =>
      page.getByRole("button", { name: new RegExp(`^${t("stt.startImportProject")}`) }).click(),
    );
    const failure = await imported.json();
    expect(imported.status()).toBe(400);
    // said once, in words, where it was asked; no project is left behind
    await expect.poll(() => page.getByRole("alert").allTextContents()).toEqual([t(failure.messageKey)]);
    expect(bench.query("SELECT id FROM projects WHERE project_type = 'stt_import'")).toEqual([]);
    expect(bench.problems).toEqual([]);
  });
});
