// The settings view against the real program in every combination of the bench: the raw-recording switch
// and a retention period are stored in the data file (sqlite3 on app_settings), a value out of bounds is
// not; a backup is created where its notice says. Once: the language and the theme chosen in the view.

import { existsSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { translate } from "../src/i18n/I18nProvider";
import { benchBinary, benchForBlock, COMBINATIONS, navButton, type Bench } from "./bench";

if (!benchBinary) console.warn("Skipping the settings tests: no program to run (see e2e/support.ts).");

describe.skipIf(!benchBinary)("settings", () => {
  let bench: Bench;
  benchForBlock((opened) => (bench = opened));

  /** Every stored setting's value as the data file holds it. */
  const stored = () =>
    Object.fromEntries(bench.query<{ key: string; value_json: string }>("SELECT key, value_json FROM app_settings").map((row) => [row.key, row.value_json]));
  const storedText = () => JSON.stringify(stored());
  /** The settings are one JSON row. */
  const settingsOf = (rows: Record<string, string>) =>
    Object.assign({}, ...Object.values(rows).map((value) => JSON.parse(value))) as Record<string, unknown>;

  it.each(COMBINATIONS.map((combination, index) => [combination.name, combination, index] as const))("%s", async (_name, combination, index) => {
    await bench.use(combination);
    const { page, t } = bench;
    await navButton(bench, "nav.settings").click();
    await page.getByRole("heading", { level: 1, name: t("settings.title") }).waitFor();

    const raw = page.getByRole("checkbox", { name: t("settings.saveRaw") });
    const wasRaw = await raw.isChecked();
    await bench.answerOf("save_settings", () => raw.click());
    await expect.poll(storedText).toContain(wasRaw ? "false" : "true");

    const days = String(30 + index);
    const history = page.getByRole("spinbutton", { name: t("settings.historyDays") });
    await bench.answerOf("save_settings", () => history.fill(days));
    await expect.poll(storedText).toContain(days);
    const recovery = () => settingsOf(stored()).recoveryRetentionDays;
    const before = recovery();
    expect(typeof before).toBe("number");
    await page.getByRole("spinbutton", { name: t("settings.recoveryDays") }).fill("366");
    // a save that does go out: the settings are saved in order, so one of 366 would have been stored first
    await bench.answerOf("save_settings", () => raw.click());
    await expect.poll(() => settingsOf(stored()).rawRecordingEnabled).toBe(wasRaw);
    expect(recovery()).toBe(before);

    const created = await bench.answerOf("create_backup", () => page.getByRole("button", { name: t("settings.backup") }).click());
    expect(created.status()).toBe(200);
    const path = (await created.json()) as string;
    expect(existsSync(path)).toBe(true);
    await expect.poll(() => page.locator(".settings-page .inline-notice[role=status]").textContent()).toBe(t("settings.backupCreated", { path }));
    await bench.look("settings");
    expect(bench.problems).toEqual([]);
  });
  it("stores the language and the theme chosen in the view, and the page follows them", async () => {
    await bench.use(COMBINATIONS[0]);
    const { page } = bench;
    await navButton(bench, "nav.settings").click();
    const saved = () => settingsOf(stored());
    expect(saved()).toMatchObject({ locale: "en", theme: "light" });
    await bench.answerOf("save_settings", () => page.locator(".settings-page").getByRole("combobox", { name: bench.t("settings.language") }).selectOption("zh-CN"));
    await expect.poll(() => saved().locale).toBe("zh-CN");
    const zh = (key: string) => translate("zh-CN", key);
    await page.getByRole("heading", { level: 1, name: zh("settings.title") }).waitFor();
    await bench.answerOf("save_settings", () => page.locator(".settings-page").getByRole("group", { name: zh("settings.theme") }).getByRole("button", { name: zh("settings.dark") }).click());
    await expect.poll(() => saved().theme).toBe("dark");
    await expect.poll(() => page.locator("html").getAttribute("data-theme")).toBe("dark");
    expect(bench.problems).toEqual([]);
  });
});
