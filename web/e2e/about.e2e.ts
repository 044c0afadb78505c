// The about view against the real program in every combination of the bench: the product with its
// decorative picture, the update panel and the help links; "Check now" ends either in a result or in the
// one failure line, never spinning.

import { describe, expect, it } from "vitest";
import { benchBinary, benchForBlock, COMBINATIONS, navButton, type Bench } from "./bench";

if (!benchBinary) console.warn("Skipping the about tests: no program to run (see e2e/support.ts).");

describe.skipIf(!benchBinary)("about", () => {
  let bench: Bench;
  benchForBlock((opened) => (bench = opened));

  it.each(COMBINATIONS.map((combination) => [combination.name, combination] as const))("%s", async (_name, combination) => {
    await bench.use(combination);
    const { page, t } = bench;
    await navButton(bench, "nav.about").click();
    await page.getByRole("heading", { level: 1, name: t("about.title") }).waitFor();
    expect(await page.locator(".about-product img").getAttribute("alt")).toBe("");
    expect(await page.locator(".help-actions button").allTextContents()).toEqual([t("help.whatsapp"), t("help.userGuide"), t("help.feedback")]);
    const check = page.getByRole("button", { name: t("update.checkNow") });
    await check.click();
    await expect.poll(() => check.isEnabled()).toBe(true);
    await bench.look("about");
    expect(bench.problems).toEqual([]);
  });
});
