// A backup made by a newer version of the program (its manifest names a schema above this build's), picked for
// a restore against the real program: refused at inspection in the words for a backup of another version, in
// every interface language, with the code and field the core gives a manifest it cannot take.

import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Locale } from "../src/bridge/types";
import { benchBinary, combinationOf, LAPTOP, navButton, openBench, type Bench } from "./bench";

if (!benchBinary) console.warn("Skipping the restore refusal tests: no program to run (see e2e/support.ts).");

const LOCALES: Locale[] = ["en", "zh-CN", "ms-MY"];

describe.skipIf(!benchBinary)("a backup of a newer version", () => {
  let bench: Bench;
  const folder = mkdtempSync(join(tmpdir(), "taliven-newer-backup-"));

  beforeAll(async () => {
    const answers = join(folder, "dialog-answers.jsonl");
    bench = await openBench({
      async prepare(prep) {
        await prep.invoke("create_project", { request: { projectType: "tts_document", title: "Backed up", locale: "en-US" } });
        const backup = await prep.invoke<string>("create_backup");
        const newer = join(folder, "newer");
        cpSync(backup, newer, { recursive: true });
        const manifest = JSON.parse(readFileSync(join(newer, "manifest.json"), "utf8")) as { schemaVersion: number };
        writeFileSync(join(newer, "manifest.json"), JSON.stringify({ ...manifest, schemaVersion: manifest.schemaVersion + 1 }));
        // the restore picker: the newer backup, once per language
        writeFileSync(answers, LOCALES.map(() => JSON.stringify(newer)).join("\n") + "\n");
      },
      args: ["--dialog-answers", answers],
    });
  });

  afterAll(async () => {
    await bench?.close();
    rmSync(folder, { recursive: true, force: true });
  });

  it.each(LOCALES)("is refused in %s as made by another version", async (locale) => {
    await bench.use(combinationOf(LAPTOP, "light", locale));
    const { page, t } = bench;
    await navButton(bench, "nav.settings").click();
    await page.getByRole("heading", { level: 1, name: t("settings.title") }).waitFor();
    const refused = await bench.answerOf("inspect_restore_backup", () => page.getByRole("button", { name: t("settings.restoreBackup") }).click());
    expect(refused.status()).toBe(400);
    expect(await refused.json()).toMatchObject({
      code: "validation_failed",
      messageKey: "error.backupIncompatible",
      safeDetails: { field: "backup_manifest" },
    });
    await expect.poll(() => page.getByText(t("error.backupIncompatible"), { exact: true }).count()).toBe(1);
    expect(await page.getByText(t("error.restoreBackupDamaged")).count()).toBe(0);
    expect(await page.getByRole("dialog", { name: t("settings.restoreTitle") }).count()).toBe(0);
    expect(bench.problems).toEqual([]);
  });
});
