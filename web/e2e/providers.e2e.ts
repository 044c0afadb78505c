// The providers view against the real program in every combination of the bench: the rail and the detail
// of a provider (guide, prices, form), the form of another provider with the acknowledgement reset, and
// the tab of the local recognition models with its three cards.

import { describe, expect, it } from "vitest";
import { benchBinary, benchForBlock, COMBINATIONS, navButton, type Bench } from "./bench";

if (!benchBinary) console.warn("Skipping the providers tests: no program to run (see e2e/support.ts).");

describe.skipIf(!benchBinary)("providers", () => {
  let bench: Bench;
  benchForBlock((opened) => (bench = opened));

  it.each(COMBINATIONS.map((combination) => [combination.name, combination] as const))("%s", async (_name, combination) => {
    await bench.use(combination);
    const { page, t } = bench;
    await navButton(bench, "nav.providers").click();
    await page.getByRole("heading", { level: 1, name: t("providers.title") }).waitFor();
    const rail = page.getByRole("navigation", { name: t("providers.chooseProvider") });
    expect(await rail.getByRole("button").count()).toBe(5);
    expect(await page.locator(".provider-price-table tbody tr").count()).toBe(3);
    await bench.look("providers");

    await rail.getByRole("button", { name: new RegExp(t("providers.amazon")) }).click();
    const form = page.locator(".provider-form");
    const submit = form.getByRole("button", { name: t("providers.storeTest") });
    expect(await form.locator("input[type=password]").count()).toBe(3);
    expect(await submit.isDisabled()).toBe(true);
    await form.getByRole("checkbox").check();
    expect(await submit.isDisabled()).toBe(false);
    await rail.getByRole("button", { name: new RegExp(t("providers.google")) }).click();
    expect(await form.getByRole("checkbox").isChecked()).toBe(false);
    expect(await form.locator("input").count()).toBe(2);

    await page.getByRole("tab", { name: t("providers.speechToTextTab") }).click();
    await expect.poll(() => page.locator(".stt-model-card").count()).toBe(3);
    expect(await page.locator(".stt-model-card h3").allTextContents()).toEqual([
      t("sttModels.baseEnglish"),
      t("sttModels.smallMultilingual"),
      t("sttModels.mediumMultilingual"),
    ]);
    await bench.look("providers-models");
    expect(bench.problems).toEqual([]);
  });
});
