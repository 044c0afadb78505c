// The data care of the settings view against the real program, over a data root prepared before it starts
// (files of every retention category long expired, some fresh, and the rows that point at them; a backup
// made then): the cleanup preview lists its six categories in the locale's formats and deletes exactly what
// it showed, never during active work; the diagnostics preview lists the fields as the core sends them and
// the export names its file; a cancelled restore picker shows nothing, a picked backup is inspected and
// staged, and after a restart the backup's projects are back and no provider is connected.

import { existsSync, mkdirSync, mkdtempSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { megabytes } from "../src/views/settings/settings";
import { benchBinary, COMBINATIONS, longSynthesis, navButton, openBench, untilIdle, type Bench } from "./bench";

if (!benchBinary) console.warn("Skipping the data care tests: no program to run (see e2e/support.ts).");

const DAY_MS = 86_400_000;
const BACKED_UP = "Backed up piece";
const AFTER_BACKUP = "Made after the backup";

/** Files under the data root: expired ones (400 days old) by category, and ones that stay. */
const FILES: { path: string; size: number; expires: string | null }[] = [
  { path: "logs/old.log", size: 11, expires: "logs" },
  { path: "logs/new.log", size: 12, expires: null },
  { path: "cache/voices.json", size: 13, expires: "cache" },
  { path: "cache/stt-live-old/chunk-0.wav", size: 15, expires: "cache" },
  { path: "recovery/orphan.json", size: 16, expires: "recovery" },
  { path: "projects/p/recordings/m.wav", size: 17, expires: "raw_recordings" },
  { path: "projects/p/recovery/s1/manifest.json", size: 18, expires: "recovery" },
  { path: "projects/p/generated/a.wav", size: 19, expires: "generated_audio" },
  { path: "projects/p/generated/b.wav", size: 20, expires: null },
];

function writeAged(root: string, path: string, size: number, ms: number) {
  const file = join(root, path);
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, "r".repeat(size));
  utimesSync(file, ms / 1000, ms / 1000);
}

/** The rows of the files above, two of three history events and one of two voice catalogues expired. */
function expiredRows(now: number) {
  const old = now - 400 * DAY_MS;
  const fresh = now - DAY_MS;
  return (
    "INSERT INTO projects VALUES ('p', 'stt_live', 'Fixture', 'active', 'en', 1, 1, NULL);" +
    `INSERT INTO history_events VALUES ('h1', 't', NULL, '{}', ${old}), ('h2', 't', NULL, '{}', ${old}), ('h3', 't', NULL, '{}', ${fresh});` +
    "INSERT INTO engine_profiles(id, engine_id, label, created_at, updated_at) VALUES ('azure', 'azure', 'A', 1, 1), ('ibm', 'ibm', 'I', 1, 1);" +
    `INSERT INTO provider_voice_cache VALUES ('azure', '[]', 1, ${old}), ('ibm', '[]', 1, ${fresh});` +
    "INSERT INTO jobs(id, label, kind, status, engine_location, effective_settings_json, created_at, updated_at) " +
    "VALUES ('j', 'J', 'tts_synthesis', 'completed', 'local', '{}', 1, 1);" +
    "INSERT INTO job_artifacts VALUES ('a1', 'j', 'audio', 'projects/p/generated/a.wav', 19, NULL, 1), " +
    "('a2', 'j', 'audio', 'projects/p/generated/b.wav', 20, NULL, 1);" +
    "INSERT INTO media_assets VALUES ('m', 'p', 'projects/p/recordings/m.wav', 'audio', 17, 'h', '{}', 1);" +
    // s2's speakers could not be found: its detection ended, so start-up leaves it no cached chunks
    "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, recovery_manifest_path, raw_recording_enabled, " +
    "requested_speaker_count, diarization_state, created_at, updated_at) " +
    "VALUES ('s1', 'p', 'live', 'en', 'failed', 'projects/p/recovery/s1/manifest.json', 0, 1, 'disabled', 1, 1), " +
    "('s2', 'p', 'live', 'en', 'completed', NULL, 0, 2, 'failed', 1, 1);"
  );
}

/** The preview of the data above: items and bytes by category, in the core's order. */
const EXPECTED = [
  ["history", 2, 0],
  ["logs", 1, 11],
  ["raw_recordings", 1, 17],
  ["recovery", 2, 34],
  ["generated_audio", 1, 19],
  ["cache", 3, 28],
] as const;

describe.skipIf(!benchBinary)("data care", () => {
  let bench: Bench;
  let backup = "";
  const folder = mkdtempSync(join(tmpdir(), "taliven-care-"));

  beforeAll(async () => {
    const answers = join(folder, "dialog-answers.jsonl");
    bench = await openBench({
      async prepare(prep) {
        await prep.invoke("create_project", { request: { projectType: "tts_document", title: BACKED_UP, locale: "en-US" } });
        backup = await prep.invoke<string>("create_backup");
        // the restore picker: first cancelled, then the backup
        writeFileSync(answers, `null\n${JSON.stringify(backup)}\n`);
      },
      sql: (dataRoot) => {
        const now = Date.now();
        for (const file of FILES) writeAged(dataRoot, file.path, file.size, file.expires ? now - 400 * DAY_MS : now - DAY_MS);
        return expiredRows(now);
      },
      args: ["--dialog-answers", answers],
    });
  });

  afterAll(async () => {
    await bench?.close();
  });

  const openSettings = async () => {
    await navButton(bench, "nav.settings").click();
    await bench.page.getByRole("heading", { level: 1, name: bench.t("settings.title") }).waitFor();
  };
  const dataNotice = () => bench.page.locator(".settings-page > .settings-section .inline-notice[role=status]").first();

  it("deletes exactly the expired data the preview showed, and never during active work", async () => {
    const combination = COMBINATIONS.find((entry) => entry.locale === "ms-MY")!;
    await bench.use(combination);
    const { page, t } = bench;
    await openSettings();
    const preview = () => bench.answerOf("preview_retention", () => page.getByRole("button", { name: t("settings.previewCleanup") }).click());
    const dialog = page.getByRole("dialog", { name: t("settings.cleanupTitle") });
    const deleteButton = dialog.getByRole("button", { name: t("settings.deleteExpired") });

    // with a job queued the delete is refused, translated
    const project = await bench.invoke<{ id: string }>("create_project", { request: { projectType: "tts_document", title: "Busy", locale: "en-US" } });
    const { jobId } = await bench.invoke<{ jobId: string }>("synthesize", longSynthesis(project.id));
    await preview();
    await bench.answerOf("apply_retention", () => deleteButton.click());
    await expect.poll(() => dataNotice().textContent()).toBe(t("error.activeWork"));
    expect(await dialog.count()).toBe(0);
    await bench.invoke("cancel_job", { request: { id: jobId } });
    await untilIdle(bench.invoke);

    // six categories with counts and sizes in the locale's formats
    await preview();
    const rows = dialog.locator(".data-preview-list li");
    expect(await rows.allTextContents()).toEqual(
      EXPECTED.map(([category, count, bytes]) => {
        const key = `settings.category${category.replace(/(^|_)(\w)/g, (_m, _s, c: string) => c.toUpperCase())}`;
        return t(key) + t("settings.itemsAndSize", { count: String(count), size: megabytes(combination.locale, bytes) });
      }),
    );
    await bench.look("settings-cleanup");
    // one that expires after the preview is not deleted
    writeAged(bench.dataRoot, "logs/late.log", 5, Date.now() - 400 * DAY_MS);
    const applied = await bench.answerOf("apply_retention", () => deleteButton.click());
    expect(applied.status()).toBe(200);
    await expect.poll(() => dataNotice().textContent()).toBe(t("settings.cleanupCompleted", { count: "10" }));
    expect(FILES.filter((file) => existsSync(join(bench.dataRoot, file.path))).map((file) => file.path)).toEqual(
      FILES.filter((file) => !file.expires).map((file) => file.path),
    );
    expect(existsSync(join(bench.dataRoot, "logs/late.log"))).toBe(true);

    // nothing expired: the delete button is disabled
    rmSync(join(bench.dataRoot, "logs/late.log"));
    await preview();
    expect(await deleteButton.isDisabled()).toBe(true);
    await dialog.getByRole("button", { name: t("common.cancel") }).click();
    expect(bench.problems).toEqual([]);
  });

  it("previews the diagnostics as sent and names the exported file", async () => {
    await bench.use(COMBINATIONS[0]);
    const { page, t } = bench;
    await openSettings();
    const previewed = await bench.answerOf("preview_diagnostics", () => page.getByRole("button", { name: t("help.diagnostics"), exact: true }).click());
    const sent = (await previewed.json()) as { includedFields: string[]; excludedCategories: string[] };
    const dialog = page.getByRole("dialog", { name: t("help.diagnosticsPreviewTitle") });
    const lists = dialog.locator("section ul");
    expect(await lists.nth(0).locator("li").allTextContents()).toEqual(sent.includedFields);
    expect(await lists.nth(1).locator("li").allTextContents()).toEqual(sent.excludedCategories);
    expect(sent.includedFields.length).toBeGreaterThan(0);
    await bench.look("settings-diagnostics");
    const exported = await bench.answerOf("export_diagnostics", () => dialog.getByRole("button", { name: t("help.diagnosticsExport") }).click());
    const path = (await exported.json()) as string;
    expect(existsSync(path)).toBe(true);
    await expect.poll(() => page.locator(".settings-section .inline-notice[role=status]").last().textContent()).toBe(path);
    expect(bench.problems).toEqual([]);
  });

  it("restores a picked backup after a restart; a cancelled picker shows nothing", async () => {
    await bench.use(COMBINATIONS[0]);
    const { page, t } = bench;
    await bench.invoke("create_project", { request: { projectType: "tts_document", title: AFTER_BACKUP, locale: "en-US" } });
    await openSettings();
    const restore = page.getByRole("button", { name: t("settings.restoreBackup") });
    const dialog = page.getByRole("dialog", { name: t("settings.restoreTitle") });

    const cancelled = await bench.answerOf("inspect_restore_backup", () => restore.click());
    expect(await cancelled.json()).toBeNull();
    expect(await dialog.count()).toBe(0);
    expect(await dataNotice().count()).toBe(0);

    const inspected = await bench.answerOf("inspect_restore_backup", () => restore.click());
    const inspection = (await inspected.json()) as { appVersion: string; schemaVersion: number; fileCount: number; totalBytes: number };
    expect(await dialog.locator(".data-preview-list li span").allTextContents()).toEqual([
      inspection.appVersion,
      String(inspection.schemaVersion),
      String(inspection.fileCount),
      megabytes("en", inspection.totalBytes),
    ]);
    await bench.look("settings-restore");
    await bench.answerOf("stage_restore_backup", () => dialog.getByRole("button", { name: t("settings.stageRestore") }).click());
    await expect.poll(() => dataNotice().textContent()).toBe(t("settings.restoreStaged"));

    await bench.restart();
    await navButton(bench, "nav.projects").click();
    const row = (title: string) => page.locator(".data-row", { hasText: title });
    await expect.poll(() => row(BACKED_UP).count()).toBe(1);
    expect(await row(AFTER_BACKUP).count()).toBe(0);
    const { providers } = await bench.invoke<{ providers: { connected: boolean }[] }>("bootstrap_app");
    expect(providers.map((provider) => provider.connected)).toEqual([false, false, false, false, false]);
    expect(bench.problems).toEqual([]);
  });
});
