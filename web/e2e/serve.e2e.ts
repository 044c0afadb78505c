// The page against the real program in serve mode (a fresh data folder per run), in headless Chromium:
// the bootstrap over the loopback bridge, navigation, languages that survive a reload, the theme cycle,
// and an AppError of the core shown translated with the settings rolled back.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { dictionaries } from "../src/i18n/dictionaries";
import { launchBrowser, programPath, reachProgram, recordProblems, startProgram, tokenOf, VIEW_LABELS, type Browser, type ServedProgram } from "./support";

const binary = programPath();
if (!binary) {
  console.warn(
    "Skipping the serve-mode tests: no program at TALIVEN_BINARY or ../build/apps/desktop/taliven_serve_harness (build it with scripts/build.sh).",
  );
}

describe.skipIf(!binary)("serve mode", () => {
  let program: ServedProgram;
  let browser: Browser;
  let page: Page;
  let token: string;
  const problems: string[] = [];

  beforeAll(async () => {
    program = await startProgram(binary!);
    token = tokenOf(program);
    browser = await launchBrowser();
    // the program's own page, so the embedding is under test too
    await reachProgram(browser.context, program, { embedded: true });
    page = await browser.context.newPage();
    recordProblems(page, problems);
  });

  afterAll(async () => {
    await browser?.close();
    await program?.stop();
  });

  const heading = () => page.getByRole("heading", { level: 1 });
  const htmlAttribute = (name: string) => page.evaluate((attribute) => document.documentElement.getAttribute(attribute), name);

  async function open() {
    const bootstrap = page.waitForResponse((response) => response.url().endsWith("/ipc/bootstrap_app"));
    await page.goto(program.url);
    const response = await bootstrap;
    await heading().waitFor();
    return response;
  }

  it("loads the workspace over the loopback bridge", async () => {
    const events = page.waitForRequest((request) => request.url().startsWith(`${program.origin}/events?page=`));
    const response = await open();
    expect(response.request().headers()["x-taliven-token"]).toBe(token);
    // the stream and the calls name the same page, so the core's dialogs come back to this tab
    const pageId = new URL((await events).url()).searchParams.get("page");
    expect(response.request().headers()["x-taliven-page"]).toBe(pageId);
    expect(response.status()).toBe(200);
    const snapshot = await response.json();
    expect(snapshot.dataRoot.startsWith(program.dataHome)).toBe(true);
    expect(snapshot.projects).toEqual([]);
    expect(await page.getByRole("alert").count()).toBe(0);
    await expect.poll(() => page.getByRole("status").textContent()).toBe("");
    expect(problems).toEqual([]);
  });

  it("reaches all nine views from the sidebar", async () => {
    await open();
    const nav = page.getByRole("navigation", { name: "Primary navigation" });
    const titles: string[] = [];
    for (const label of VIEW_LABELS) {
      await nav.getByRole("button", { name: label, exact: true }).click();
      await expect.poll(() => nav.locator('[aria-current="page"]').getAttribute("aria-label")).toBe(label);
      titles.push((await heading().textContent()) ?? "");
    }
    expect(titles).toEqual([
      "Your voice workspace", "Text to Speech", "Speech to Text", "Projects", "Queue", "Pronunciation dictionary",
      "Provider Connections", "Settings", "About",
    ]);
  });

  it("switches to Chinese and Malay, and the choice survives a reload", async () => {
    await open();
    const saved = page.waitForResponse((response) => response.url().endsWith("/ipc/save_settings"));
    await page.getByRole("combobox", { name: "Application language" }).selectOption("zh-CN");
    expect((await saved).status()).toBe(200);
    await expect.poll(() => heading().textContent()).toBe("您的语音工作区");
    await open();
    await expect.poll(() => htmlAttribute("lang")).toBe("zh-CN");
    expect(await heading().textContent()).toBe("您的语音工作区");

    const savedMalay = page.waitForResponse((response) => response.url().endsWith("/ipc/save_settings"));
    await page.getByRole("combobox", { name: "应用语言" }).selectOption("ms-MY");
    expect((await savedMalay).status()).toBe(200);
    await open();
    await expect.poll(() => htmlAttribute("lang")).toBe("ms-MY");
    expect(await page.getByRole("button", { name: "Tetapan", exact: true }).count()).toBe(1);

    const back = page.waitForResponse((response) => response.url().endsWith("/ipc/save_settings"));
    await page.getByRole("combobox", { name: "Bahasa aplikasi" }).selectOption("en");
    expect((await back).status()).toBe(200);
  });

  it("cycles the theme and stores it", async () => {
    await open();
    const start = await htmlAttribute("data-theme");
    const names: Record<string, string> = { system: "System", dark: "Dark", light: "Light" };
    const seen = [start];
    for (let step = 0; step < 3; step += 1) {
      const saved = page.waitForResponse((response) => response.url().endsWith("/ipc/save_settings"));
      await page.getByRole("button", { name: names[seen[seen.length - 1] ?? "system"], exact: true }).click();
      expect((await saved).status()).toBe(200);
      seen.push(await htmlAttribute("data-theme"));
    }
    expect(seen.slice(1)).toEqual(start === "dark" ? ["light", "dark", "light"] : ["dark", "light", "dark"]);
    await open();
    expect(await htmlAttribute("data-theme")).toBe(seen[seen.length - 1]);
  });

  it("shows an AppError of the core translated and rolls the settings back", async () => {
    await open();
    const locale: keyof typeof dictionaries = "zh-CN";
    const saved = page.waitForResponse((response) => response.url().endsWith("/ipc/save_settings"));
    await page.getByRole("combobox", { name: "Application language" }).selectOption(locale);
    expect((await saved).status()).toBe(200);
    const before = await htmlAttribute("data-theme");
    // the core refuses a retention period of 0 days: the page's own request, made invalid on the way
    await page.route("**/ipc/save_settings", async (route) => {
      const body = JSON.parse(route.request().postData() ?? "{}");
      body.request.historyRetentionDays = 0;
      await route.continue({ postData: JSON.stringify(body) });
    });
    const refused = page.waitForResponse((response) => response.url().endsWith("/ipc/save_settings"));
    const themeButton = page.locator(".topbar .icon-button");
    await themeButton.click();
    const response = await refused;
    expect(response.status()).toBe(400);
    const failure = await response.json();
    expect(typeof failure.messageKey).toBe("string");
    const expected = (dictionaries[locale] as Record<string, string>)[failure.messageKey];
    expect(expected).toBeTruthy();
    await expect.poll(() => page.getByRole("alert").last().textContent()).toBe(expected);
    expect(await htmlAttribute("data-theme")).toBe(before);
    await page.unroute("**/ipc/save_settings");
    const reset = page.waitForResponse((response) => response.url().endsWith("/ipc/save_settings"));
    await page.getByRole("combobox", { name: "应用语言" }).selectOption("en");
    expect((await reset).status()).toBe(200);
  });
});
