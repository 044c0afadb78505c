// The release program in serve mode, worked from a browser: its save, open and folder dialogs come to the page's
// own chooser and its links to a new tab. Audio is exported into a folder picked in the chooser (then again
// onto the same name, kept both and replaced), a backup is picked for restore, the user guide opens in a tab,
// and cancelling any of them leaves nothing behind. The chooser passes axe in both themes.

import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Locator } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { axeViolations, COMBINATIONS, nativeSynthesis, navButton, openBench, untilIdle, type Bench } from "./bench";
import { releaseProgramPath } from "./support";

const release = releaseProgramPath();
if (!release) console.warn("Skipping the browser dialog tests: no release program (build it with scripts/build.sh).");

interface ExportAnswer {
  status: "completed" | "conflict" | "cancelled";
  conflictToken: string | null;
  fileName: string | null;
}

describe.skipIf(!release)("dialogs and links in the browser", () => {
  let bench: Bench;
  let home: string;
  let artifactId = "";
  let backup = "";
  const music = () => join(home, "Music");

  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), "taliven-home-"));
    mkdirSync(join(home, "Music", "Old takes"), { recursive: true });
    mkdirSync(join(home, "Documents"));
    bench = await openBench({
      binary: release!,
      env: { HOME: home },
      async prepare(prep) {
        const project = await prep.invoke<{ id: string }>("create_project", {
          request: { projectType: "tts_document", title: "Reading", locale: "en-US" },
        });
        const { jobId } = await prep.invoke<{ jobId: string }>("synthesize", nativeSynthesis(project.id, "A short reading."));
        await untilIdle(prep.invoke);
        artifactId = (await prep.invoke<{ id: string }>("get_job_audio", { request: { id: jobId } })).id;
        backup = await prep.invoke<string>("create_backup");
      },
    });
    await bench.use(COMBINATIONS[0]);
  });

  afterEach(async () => {
    // a failed step must not leave its chooser over the page for the next test
    if (await chooser().count()) await bench.page.keyboard.press("Escape");
  });

  afterAll(async () => {
    await bench?.close();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  const chooser = () => bench.page.getByRole("dialog");
  const entry = (name: string) => chooser().getByRole("list", { name: bench.t("chooser.contents") }).getByRole("button", { name, exact: false });
  /** A command sent by the page itself (its own id, so its dialogs come back to it); the answer once it settles. */
  const fromPage = <T,>(command: string, args: Record<string, unknown>) =>
    bench.page.evaluate(([name, values]) => window.__TALIVEN__!.invoke(name, values) as Promise<T>, [command, args] as const);
  const exportAudio = (format: string) => fromPage<ExportAnswer>("begin_audio_export", { request: { artifactId, suggestedName: "Reading", targetFormat: format } });

  async function goTo(dialog: Locator, folder: string) {
    const location = dialog.getByRole("textbox", { name: bench.t("chooser.location") });
    // the start folder's listing first, so it cannot land over the typed path
    await expect.poll(() => location.inputValue()).not.toBe("");
    await location.fill(folder);
    await dialog.getByRole("button", { name: bench.t("chooser.go"), exact: true }).click();
    await expect.poll(() => location.inputValue()).toBe(folder);
  }

  it("exports audio into a folder picked in the chooser, then keeps both and replaces on a conflict", async () => {
    const { t } = bench;
    const first = exportAudio("ogg");
    const dialog = chooser();
    await expect.poll(() => dialog.getByRole("heading").textContent()).toBe(t("chooser.titleSave"));
    // opened at home with the places that exist there; the name is the suggested one with the format's extension
    await expect.poll(() => dialog.getByRole("textbox", { name: t("chooser.location") }).inputValue()).toBe(home);
    const places = await dialog.getByRole("group", { name: t("chooser.places") }).getByRole("button").allTextContents();
    expect(places.map((text) => text.trim())).toEqual([t("chooser.up"), t("chooser.home"), t("chooser.documents"), t("chooser.music")]);
    expect(await dialog.getByRole("textbox", { name: t("chooser.fileName") }).inputValue()).toBe("Reading.ogg");
    await dialog.getByRole("group", { name: t("chooser.places") }).getByRole("button", { name: t("chooser.music"), exact: true }).click();
    await expect.poll(() => entry("Old takes").count()).toBe(1);
    await dialog.getByRole("button", { name: t("chooser.save"), exact: true }).click();
    expect(await first).toMatchObject({ status: "completed", fileName: "Reading.ogg" });
    await expect.poll(() => dialog.count()).toBe(0);
    const written = join(music(), "Reading.ogg");
    expect(readFileSync(written).subarray(0, 4).toString("latin1")).toBe("OggS");

    // the same name again: the chooser lists the file (its filter is the format's), the core answers a conflict
    const again = exportAudio("ogg");
    await goTo(dialog, music());
    await entry("Reading.ogg").click();
    await dialog.getByRole("button", { name: t("chooser.save"), exact: true }).click();
    const conflict = await again;
    expect(conflict.status).toBe("conflict");
    const kept = await fromPage<ExportAnswer>("resolve_audio_export", { request: { conflictToken: conflict.conflictToken, choice: "keep_both" } });
    expect(kept.status).toBe("completed");
    expect(readdirSync(music()).filter((name) => name.endsWith(".ogg")).sort()).toEqual([kept.fileName, "Reading.ogg"].sort());

    // replacing: the old file's bytes go, the export's take their place
    writeFileSync(written, "old bytes");
    const replaced = exportAudio("ogg");
    await goTo(dialog, music());
    await dialog.getByRole("textbox", { name: t("chooser.fileName") }).fill("Reading.ogg");
    await dialog.getByRole("button", { name: t("chooser.save"), exact: true }).click();
    const replacing = await replaced;
    expect(replacing.status).toBe("conflict");
    const resolved = await fromPage<ExportAnswer>("resolve_audio_export", { request: { conflictToken: replacing.conflictToken, choice: "replace" } });
    expect(resolved).toMatchObject({ status: "completed", fileName: "Reading.ogg" });
    expect(readFileSync(written).subarray(0, 4).toString("latin1")).toBe("OggS");
    expect(bench.problems).toEqual([]);
  });

  it("cancels an export from the chooser's Cancel, Escape and close button, writing nothing", async () => {
    const before = readdirSync(music()).sort();
    const dialog = chooser();
    const closers = [
      () => dialog.getByRole("button", { name: bench.t("common.cancel"), exact: true }).click(),
      () => bench.page.keyboard.press("Escape"),
      () => dialog.getByRole("button", { name: bench.t("common.close"), exact: true }).click(),
    ];
    for (const close of closers) {
      const answer = exportAudio("wav");
      await dialog.getByRole("textbox", { name: bench.t("chooser.fileName") }).waitFor();
      await close();
      expect(await answer).toEqual({ status: "cancelled", conflictToken: null, fileName: null });
      await expect.poll(() => dialog.count()).toBe(0);
    }
    expect(readdirSync(music()).sort()).toEqual(before);
  });

  it("picks a backup folder for restore in the chooser, and a cancelled pick stages nothing", async () => {
    const { page, t } = bench;
    await navButton(bench, "nav.settings").click();
    const restore = page.getByRole("button", { name: t("settings.restoreBackup") });
    const cancelled = await bench.answerOf("inspect_restore_backup", async () => {
      await restore.click();
      await chooser().getByRole("button", { name: t("common.cancel"), exact: true }).click();
    });
    expect(await cancelled.json()).toBeNull();
    expect(existsSync(join(bench.dataRoot, "temp", "pending-restore.json"))).toBe(false);

    const inspected = await bench.answerOf(
      "inspect_restore_backup",
      async () => {
        await restore.click();
        const dialog = chooser();
        await expect.poll(() => dialog.getByRole("heading").textContent()).toBe(t("chooser.titleFolder"));
        await goTo(dialog, backup);
        await dialog.getByRole("button", { name: t("chooser.chooseFolder") }).click();
      },
    );
    expect(inspected.status()).toBe(200);
    const confirm = page.getByRole("dialog", { name: t("settings.restoreTitle") });
    await bench.answerOf("stage_restore_backup", () => confirm.getByRole("button", { name: t("settings.stageRestore") }).click());
    expect(existsSync(join(bench.dataRoot, "temp", "pending-restore.json"))).toBe(true);
  });

  it("opens the user guide in a new tab of its own", async () => {
    const { page, t } = bench;
    // the network is closed: the guide's address answers from here, so the tab has a page to show
    await page.context().route("https://updates.taliven.app/**", (route) =>
      route.fulfill({ status: 200, contentType: "text/html", body: "<title>Guide</title>" }),
    );
    await navButton(bench, "nav.about").click();
    const [tab] = await Promise.all([
      page.context().waitForEvent("page"),
      page.getByRole("button", { name: t("help.userGuide") }).click(),
    ]);
    await expect.poll(() => tab.url()).toBe("https://updates.taliven.app/docs");
    // opened without a way back to this page
    expect(await tab.evaluate(() => window.opener)).toBeNull();
    await tab.close();
    expect(await page.getByText(t("update.actionFailed")).count()).toBe(0);
  });

  it("passes axe with the chooser open in both themes", async () => {
    for (const combination of [COMBINATIONS[0], COMBINATIONS.find((c) => c.theme === "dark" && c.locale === "en")!]) {
      await bench.use(combination);
      const answer = exportAudio("wav");
      await chooser().getByRole("textbox", { name: bench.t("chooser.fileName") }).waitFor();
      await expect.poll(() => entry("Documents").count()).toBe(1);
      expect(await axeViolations(bench.page), combination.name).toEqual([]);
      await bench.page.keyboard.press("Escape");
      expect((await answer).status).toBe("cancelled");
    }
  });
});
