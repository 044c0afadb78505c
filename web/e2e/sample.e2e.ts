// The built page opened without a bridge, in headless Chromium under the window's content security
// policy: the sample workspace, navigation, languages, themes, breakpoints, reduced motion, screenshots.

import type { Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { launchBrowser, recordProblems, screenshotBreakpoints, serveDist, VIEW_LABELS, type Browser } from "./support";

const VIEW_TITLES = [
  "Your voice workspace",
  "Text to Speech",
  "Speech to Text",
  "Projects",
  "Queue",
  "Pronunciation dictionary",
  "Provider Connections",
  "Settings",
  "About",
];

let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;
let page: Page;
const problems: string[] = [];
const foreignRequests: string[] = [];

beforeAll(async () => {
  server = await serveDist();
  browser = await launchBrowser();
  page = await browser.context.newPage();
  recordProblems(page, problems, { consoleErrors: true });
  page.on("request", (request) => {
    if (!request.url().startsWith(server.origin)) foreignRequests.push(request.url());
  });
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

// the sample workspace keeps nothing, so a fresh load is a fresh start
beforeEach(async () => {
  await page.emulateMedia({ colorScheme: "light", reducedMotion: "no-preference" });
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.goto(`${server.origin}/`);
  await page.getByRole("heading", { level: 1 }).waitFor();
});

const htmlAttribute = (name: string) => page.evaluate((attribute) => document.documentElement.getAttribute(attribute), name);

describe("sample workspace", () => {
  it("reaches all nine views from the sidebar and marks the current one", async () => {
    const nav = page.getByRole("navigation", { name: "Primary navigation" });
    for (const [index, label] of VIEW_LABELS.entries()) {
      await nav.getByRole("button", { name: label, exact: true }).click();
      await expect.poll(() => page.getByRole("heading", { level: 1 }).textContent()).toBe(VIEW_TITLES[index]);
      expect(await nav.getByRole("button", { name: label, exact: true }).getAttribute("aria-current")).toBe("page");
      expect(await nav.locator('[aria-current="page"]').count()).toBe(1);
    }
    await page.getByRole("button", { name: "Dashboard" }).first().click();
    await expect.poll(() => page.getByRole("heading", { level: 1 }).textContent()).toBe("Your voice workspace");
    expect(problems).toEqual([]);
    expect(foreignRequests).toEqual([]);
  });

  it("switches to Chinese and Malay at once", async () => {
    const language = page.getByRole("combobox", { name: "Application language" });
    await language.selectOption("zh-CN");
    await expect.poll(() => htmlAttribute("lang")).toBe("zh-CN");
    expect(await page.getByRole("heading", { level: 1 }).textContent()).toBe("您的语音工作区");
    expect(await page.getByRole("navigation", { name: "主导航" }).getByRole("button").allTextContents()).toEqual([
      "仪表板", "文字转语音", "语音转文字", "项目", "队列", "发音", "服务商", "设置", "关于",
    ]);
    expect(await page.getByRole("searchbox").getAttribute("placeholder")).toBe("搜索项目、文件等…");
    await page.getByRole("combobox", { name: "应用语言" }).selectOption("ms-MY");
    await expect.poll(() => htmlAttribute("lang")).toBe("ms-MY");
    expect(await page.getByRole("heading", { level: 1 }).textContent()).toBe("Ruang kerja suara anda");
    expect(await page.getByRole("link", { name: "Langkau ke kandungan utama" }).count()).toBe(1);
  });

  it("cycles the theme toggle from system to dark, light and dark", async () => {
    const seen = [await htmlAttribute("data-theme")];
    for (const name of ["System", "Dark", "Light"]) {
      await page.getByRole("button", { name, exact: true }).click();
      seen.push(await htmlAttribute("data-theme"));
    }
    expect(seen).toEqual(["system", "dark", "light", "dark"]);
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe("rgb(10, 17, 34)");
  });

  it("follows the system colour scheme only under the system theme", async () => {
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.emulateMedia({ colorScheme: "dark" });
    expect(await background()).toBe("rgb(10, 17, 34)");
    await page.emulateMedia({ colorScheme: "light" });
    expect(await background()).toBe("rgb(255, 255, 255)");
    await page.getByRole("button", { name: "System", exact: true }).click();
    await page.getByRole("button", { name: "Dark", exact: true }).click();
    await page.emulateMedia({ colorScheme: "dark" });
    expect(await htmlAttribute("data-theme")).toBe("light");
    expect(await background()).toBe("rgb(255, 255, 255)");
    // the accent-independent tokens keep their light values in the dark theme; the active item's text takes
    // the dark accent there, since #1f59f4 would be unreadable on the dark surface
    await page.getByRole("button", { name: "Light", exact: true }).click();
    const tokens = await page.evaluate(() => {
      const style = getComputedStyle(document.documentElement);
      const active = document.querySelector(".nav-item.is-active") as HTMLElement;
      return [style.getPropertyValue("--violet"), style.getPropertyValue("--cyan"), style.getPropertyValue("--focus"), getComputedStyle(active).color];
    });
    expect(tokens.map((value) => value.trim())).toEqual(["#7957f5", "#20c6d8", "#0b69ff", "rgb(110, 145, 255)"]);
  });

  it("turns the sidebar into an icon rail at 1100 px and a bottom bar at 760 px", async () => {
    const layout = async (width: number) => {
      await page.setViewportSize({ width, height: 900 });
      return page.evaluate(() => {
        const sidebar = document.querySelector(".sidebar") as HTMLElement;
        const label = document.querySelector(".nav-item__label") as HTMLElement;
        const box = sidebar.getBoundingClientRect();
        return { width: Math.round(box.width), height: Math.round(box.height), top: Math.round(box.top), label: getComputedStyle(label).display };
      });
    };
    expect(await layout(1101)).toMatchObject({ width: 262, top: 0 });
    expect(await layout(1100)).toMatchObject({ width: 82, top: 0, label: "none" });
    expect(await layout(761)).toMatchObject({ width: 82, top: 0 });
    expect(await layout(760)).toMatchObject({ width: 760, height: 64, top: 900 - 64 });
  });

  it("moves the focus to the main region on a view change and skips to it from the skip link", async () => {
    await page.getByRole("button", { name: "Queue", exact: true }).click();
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe("main-content");
    expect(await page.getByRole("link", { name: "Skip to main content" }).getAttribute("href")).toBe("#main-content");
  });

  it("stops view animations under reduced motion", async () => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    const duration = await page.evaluate(() => getComputedStyle(document.querySelector(".page-enter") as HTMLElement).animationDuration);
    expect(parseFloat(duration)).toBeLessThan(0.001);
  });

  it("takes screenshots at the breakpoints in light and dark", async () => {
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.getByRole("button", { name: "System", exact: true }).click();
    await page.getByRole("button", { name: "Dark", exact: true }).click();
    const light = await screenshotBreakpoints(page, "sample", "light");
    await page.getByRole("button", { name: "Light", exact: true }).click();
    const dark = await screenshotBreakpoints(page, "sample", "dark");
    expect(light.length + dark.length).toBeGreaterThan(0);
    expect(problems).toEqual([]);
  });
});
