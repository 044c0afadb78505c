// The accessibility check reports what the settled page has: looks are repeated until two in a row find the
// same rules, and the last look is reported whole, so a finding that appears late or moves is never dropped.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { axeFindings, settledFindings, steadyAxeViolations, type AxeFinding } from "./bench";
import { launchBrowser, type Browser } from "./support";

const finding = (id: string, ...targets: string[]): AxeFinding => ({ id, impact: "serious", targets });
const CONTRAST_A = finding("color-contrast", ".a");
const CONTRAST_B = finding("color-contrast", ".b");
const NAME = finding("button-name", "button");

describe("settled accessibility findings", () => {
  it.each([
    { name: "a clean page", looks: [[], []], reported: [], taken: 2 },
    { name: "a finding on the settled page only", looks: [[], [NAME], [NAME]], reported: [NAME], taken: 3 },
    { name: "a finding that moves to other nodes", looks: [[CONTRAST_A], [CONTRAST_B]], reported: [CONTRAST_B], taken: 2 },
    { name: "a passing state between two looks", looks: [[NAME], [], []], reported: [], taken: 3 },
    { name: "a page that never settles", looks: [[], [NAME], [], [NAME], [], [NAME], []], reported: [NAME], taken: 6 },
  ])("$name", async ({ looks, reported, taken }) => {
    let at = 0;
    const pauses: number[] = [];
    const found = await settledFindings(
      async () => looks[at++],
      async () => {
        pauses.push(at);
      },
    );
    expect(found).toEqual(reported);
    expect(at).toBe(taken);
    expect(pauses).toHaveLength(taken - 1);
  });
});

describe("the accessibility check on a real page", () => {
  let browser: Browser;
  let page: Page;

  beforeAll(async () => {
    browser = await launchBrowser();
    page = await browser.context.newPage();
  });

  afterAll(async () => {
    await browser?.close();
  });

  const clean = `<!doctype html><html lang="en"><head><title>Fixture</title></head><body><main><h1>Fixture</h1></main></body></html>`;

  it("keeps a violation the page shows only once it has settled", async () => {
    await page.setContent(clean);
    let looks = 0;
    const found = await settledFindings(
      async () => {
        const seen = await axeFindings(page);
        looks += 1;
        // the answer the view was waiting for arrives after the first look and leaves a nameless button
        if (looks === 1) await page.evaluate(() => document.querySelector("main")!.append(document.createElement("button")));
        return seen;
      },
      async () => undefined,
    );
    expect(found.map((entry) => `${entry.id} (${entry.impact}): ${entry.targets.join(", ")}`)).toEqual(["button-name (critical): button"]);
  });

  it("reports a settled page's violation and nothing on a clean one", async () => {
    await page.setContent(clean);
    expect(await steadyAxeViolations(page)).toEqual([]);
    await page.evaluate(() => document.querySelector("main")!.append(document.createElement("button")));
    expect(await steadyAxeViolations(page)).toEqual(["button-name (critical): button"]);
  });
});
