// The bench the view tests share: the real program in serve mode over a data folder prepared before it
// starts, one headless Chromium page on it, the twelve combinations of window size, theme and language a
// view's main flow runs in, a screenshot per combination and open dialog, the accessibility check with
// axe-core under the window's content security policy, and the overflow check of narrow windows.
//
//   const bench = await openBench({ prepare: async (prep) => { await prep.invoke("create_project", ...); } });
//   for (const combination of COMBINATIONS) {
//     await bench.use(combination);
//     ... the view's flow, with bench.t(key) for the texts of the current language ...
//     await bench.look("projects");          // screenshot, axe, overflow at the small size
//   }
//   await bench.close();

import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import type { Page, Request, Response, Route } from "playwright-core";
import { afterAll, beforeAll } from "vitest";
import type { Locale, Theme } from "../src/bridge/types";
import { translate } from "../src/i18n/I18nProvider";
import type { Values } from "../src/i18n/format";
import { ANSWER_TIMEOUT_MS, launchBrowser, programPath, reachProgram, recordProblems, startProgram, tokenOf, webRoot, type Browser, type ServedProgram } from "./support";

export const benchBinary = programPath();

export interface Combination {
  width: number;
  height: number;
  theme: Exclude<Theme, "system">;
  locale: Locale;
  name: string;
}

/** The large and the small window the views are checked at. */
const SIZES = [
  { width: 1440, height: 900 },
  { width: 900, height: 620 },
];
const THEMES = ["light", "dark"] as const;
const LOCALES: Locale[] = ["en", "zh-CN", "ms-MY"];

export const COMBINATIONS: Combination[] = SIZES.flatMap((size) =>
  THEMES.flatMap((theme) =>
    LOCALES.map((locale) => ({ ...size, theme, locale, name: `${size.width}x${size.height}-${theme}-${locale}` })),
  ),
);

export const isSmall = (combination: Combination) => combination.width < 1000;

/** The windows a newcomer meets: common laptops, a full-HD monitor and the window's minimum. */
export const LAPTOP = { width: 1366, height: 768 };
export const SMALL_LAPTOP = { width: 1280, height: 720 };
export const FULL_HD = { width: 1920, height: 1080 };
export const MINIMUM = { width: 900, height: 620 };

/** A combination of a window size, a theme and a language, named as the bench's own. */
export function combinationOf(size: { width: number; height: number }, theme: Combination["theme"], locale: Locale): Combination {
  return { ...size, theme, locale, name: `${size.width}x${size.height}-${theme}-${locale}` };
}

/** Where screenshots go: kept as test artefacts, never committed. */
export const benchOutput = join(webRoot, "test-output", "views");

/** How a prepared data folder is reached before the program starts for the tests. */
export interface Preparation {
  /** The data root of the program (where the database and the project folders are). */
  dataRoot: string;
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
}

export interface BenchOptions {
  /** Runs against a first start of the program over the fresh data folder; the program then stops. */
  prepare?: (prep: Preparation) => Promise<void>;
  /** SQL run on the stopped program's database before the start the tests use. */
  sql?: (dataRoot: string) => string;
  /** Options of the harness for the start the tests use (and its restarts), e.g. scripted dialog answers. */
  args?: string[];
  /** Environment of that start and its restarts, e.g. where the desktop's link handlers are. */
  env?: Record<string, string>;
  /** The program to run; the test harness unless named (the release program, for what it must do itself). */
  binary?: string;
}

export interface Bench {
  program: ServedProgram;
  browser: Browser;
  page: Page;
  dataRoot: string;
  combination: Combination;
  problems: string[];
  /** The text of a key in the current combination's language. */
  t(key: string, values?: Values): string;
  /** A command of the real core, sent by the test itself (not through the page). */
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Reads the database with Debian's sqlite3; rows as JSON objects. */
  query<T = Record<string, unknown>>(statement: string): T[];
  /** Sets the window, theme and language of a combination and reloads the page at the dashboard. */
  use(combination: Combination): Promise<void>;
  /** Screenshot, axe and (at the small size) the overflow check of what is on screen, under a name. */
  look(name: string, options?: { screenshot?: boolean }): Promise<void>;
  /** Stops the program and starts it again over the same data, and reloads the page there. */
  restart(): Promise<void>;
  /** Alters the next request of a command on its way to the core. */
  alterNext(command: string, alter: (request: Record<string, unknown>) => Record<string, unknown>): Promise<void>;
  /** Waits for the page's answer of a command while an action runs. */
  answerOf(command: string, action: () => Promise<unknown>): Promise<Response>;
  close(): Promise<void>;
}

async function invokeOver<T>(origin: string, token: string, command: string, args: Record<string, unknown>): Promise<T> {
  const answer = await fetch(`${origin}/ipc/${command}`, {
    method: "POST",
    headers: { "X-Taliven-Token": token, "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const body = await answer.json().catch(() => null);
  if (!answer.ok) throw Object.assign(new Error(`${command} failed: ${JSON.stringify(body)}`), { answer: body });
  return body as T;
}

function databaseOf(dataRoot: string) {
  return join(dataRoot, "taliven.sqlite3");
}

function sqlite(dataRoot: string, statement: string, json = false): string {
  return execFileSync("sqlite3", ["-cmd", ".timeout 5000", ...(json ? ["-json"] : []), databaseOf(dataRoot)], { input: statement, encoding: "utf8" });
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

/** Impacts that fail the accessibility check. */
const FAILING_IMPACTS = new Set(["serious", "critical"]);

/** One failing axe finding: its rule, impact and first nodes. */
export interface AxeFinding {
  id: string;
  impact: string;
  targets: string[];
}

const describeFinding = (finding: AxeFinding) => `${finding.id} (${finding.impact}): ${finding.targets.join(", ")}`;

/** Runs axe-core in the page through the driver (no script element, so the policy stays as it is). */
export async function axeFindings(page: Page): Promise<AxeFinding[]> {
  const hasAxe = await page.evaluate(() => typeof (window as unknown as { axe?: unknown }).axe !== "undefined");
  if (!hasAxe) await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(context: unknown, options: unknown): Promise<{ violations: { id: string; impact: string; nodes: { target: string[] }[] }[] }> } }).axe;
    const result = await axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((violation) => ({
      id: violation.id,
      impact: violation.impact,
      targets: violation.nodes.slice(0, 4).map((node) => node.target.join(" ")),
    }));
  });
  return found.filter((finding) => FAILING_IMPACTS.has(finding.impact));
}

export async function axeViolations(page: Page): Promise<string[]> {
  return (await axeFindings(page)).map(describeFinding);
}

/** Most looks taken before the page counts as settled whatever it shows. */
const MOST_LOOKS = 6;

/**
 * What the settled page has. A view still taking in an answer can show a passing state between two of axe's
 * checks (a control turning disabled between its state and its colours), so the page is looked at until two
 * looks in a row find the same rules; the last look is reported whole, so a finding of the settled page is
 * never dropped for having been absent, or on other nodes, before.
 */
export async function settledFindings(look: () => Promise<AxeFinding[]>, pause: () => Promise<void>): Promise<AxeFinding[]> {
  const rulesOf = (findings: AxeFinding[]) => [...new Set(findings.map((finding) => finding.id))].sort().join(" ");
  let last = await look();
  for (let looks = 1; looks < MOST_LOOKS; looks += 1) {
    await pause();
    const next = await look();
    const same = rulesOf(next) === rulesOf(last);
    last = next;
    if (same) break;
  }
  return last;
}

/** Lets the page finish what it was doing: its timers of this turn and two frames. */
async function settle(page: Page) {
  await page.evaluate(
    () =>
      new Promise<void>((done) => {
        setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(() => done())), 0);
      }),
  );
}

export async function steadyAxeViolations(page: Page): Promise<string[]> {
  const findings = await settledFindings(() => axeFindings(page), () => settle(page));
  return findings.map(describeFinding);
}

/** What spills over in the shown window: a sideways scroll, or a control or text wider than its box. */
export async function overflowProblems(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const problems: string[] = [];
    const describe = (element: Element) =>
      `${element.tagName.toLowerCase()}${element.className && typeof element.className === "string" ? "." + element.className.split(" ").join(".") : ""} "${(element.textContent ?? "").trim().slice(0, 40)}"`;
    for (const scroller of [document.documentElement, document.body, document.querySelector(".main-content")]) {
      if (scroller && scroller.scrollWidth > scroller.clientWidth + 1) problems.push(`scrolls sideways: ${describe(scroller)}`);
    }
    const width = window.innerWidth;
    const shown = document.querySelectorAll("main *, .modal *");
    for (const element of shown) {
      const box = element.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      const style = getComputedStyle(element);
      if (style.visibility === "hidden") continue;
      if (box.right > width + 1 || box.left < -1) {
        problems.push(`outside the window: ${describe(element)}`);
        continue;
      }
      // an ellipsis or a scrolling box clips on purpose
      const clips = style.overflowX !== "visible";
      const control = /^(BUTTON|INPUT|SELECT|TEXTAREA|A|LABEL)$/.test(element.tagName);
      const text = [...element.childNodes].some((node) => node.nodeType === Node.TEXT_NODE && node.textContent?.trim());
      if ((control || text) && !clips && element.scrollWidth > element.clientWidth + 1 && element.clientWidth > 0) {
        problems.push(`wider than its box: ${describe(element)}`);
      }
    }
    return [...new Set(problems)].slice(0, 12);
  });
}

/**
 * Text of list entries that reads under the contrast it needs (4.5:1, 3:1 when large) in any of their states.
 * Every entry of a list (a control inside a list, a navigation, a tab list, a group of rows, or one carrying a
 * selected state) is put in turn into its hovered, pressed and selected states: hover and press by copies of
 * the sheets' :hover and :active rules keyed to an attribute set on the entry and its ancestors (as a pointer
 * would), selected by every marker the sheets use. Each text is measured against the backgrounds painted under
 * it, against each stop of a gradient; text over an image is left to axe.
 */
export async function listStateContrast(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const STATES = ["hover", "active", "selected"] as const;
    const SELECTED_CLASSES = ["is-selected", "is-active"];
    const SELECTED_ATTRIBUTES: [string, string][] = [["aria-pressed", "true"], ["aria-selected", "true"], ["aria-current", "true"]];
    // copies of the pseudo-class rules, keyed to an attribute the walk sets
    const forced = new CSSStyleSheet();
    const copy = (rules: CSSRuleList, wrap: (text: string) => string) => {
      for (const rule of rules) {
        if (rule instanceof CSSMediaRule) {
          if (window.matchMedia(rule.conditionText).matches) copy(rule.cssRules, wrap);
        } else if (rule instanceof CSSStyleRule && /:(hover|active)/.test(rule.selectorText)) {
          const selector = rule.selectorText.replace(/:(hover|active)/g, (_, state) => `[data-forced-state~="${state}"]`);
          try {
            forced.insertRule(wrap(`${selector} { ${rule.style.cssText} }`), forced.cssRules.length);
          } catch {
            // a selector the copy cannot take is not one a list uses
          }
        }
      }
    };
    for (const sheet of document.styleSheets) {
      try {
        copy(sheet.cssRules, (text) => text);
      } catch {
        // a sheet of another origin
      }
    }
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, forced];

    const parse = (color: string): [number, number, number, number] | null => {
      // a mixed colour is computed in the colour() form, its channels from 0 to 1
      const mixed = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.]+))?\)$/.exec(color);
      if (mixed) return [Number(mixed[1]) * 255, Number(mixed[2]) * 255, Number(mixed[3]) * 255, mixed[4] === undefined ? 1 : Number(mixed[4])];
      const match = /rgba?\(([\d.]+),? ([\d.]+),? ([\d.]+)(?:,? \/? ?([\d.]+))?\)/.exec(color);
      return match ? [Number(match[1]), Number(match[2]), Number(match[3]), match[4] === undefined ? 1 : Number(match[4])] : null;
    };
    const over = (top: [number, number, number, number], under: [number, number, number]): [number, number, number] =>
      [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])) as [number, number, number];
    const luminance = (rgb: [number, number, number]) => {
      const [r, g, b] = rgb.map((value) => {
        const c = value / 255;
        return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    /** The colours painted under an element's text (each stop of a gradient is one), or none over an image. */
    const backgroundsOf = (element: Element): [number, number, number][] => {
      const chain: Element[] = [];
      for (let at: Element | null = element; at; at = at.parentElement) chain.unshift(at);
      let painted: [number, number, number][] = [[255, 255, 255]];
      for (const at of chain) {
        const style = getComputedStyle(at);
        const color = parse(style.backgroundColor);
        if (color && color[3] > 0) painted = painted.map((under) => over(color, under));
        if (style.backgroundImage === "none") continue;
        if (style.backgroundImage.includes("url(")) return [];
        const stops = (style.backgroundImage.match(/(rgba?|color)\([^()]*\)/g) ?? []).map(parse).filter((stop) => stop !== null);
        painted = painted.flatMap((under) => stops.map((stop) => over(stop, under)));
      }
      return painted;
    };
    const describe = (element: Element) => {
      const classes = typeof element.className === "string" && element.className ? `.${element.className.trim().split(/\s+/).join(".")}` : "";
      return `${element.tagName.toLowerCase()}${classes}`;
    };

    const lists = "ul, ol, nav, [role=list], [role=tablist], [role=group], [role=radiogroup], .segment-list";
    const entries = new Set<HTMLElement>();
    for (const element of document.querySelectorAll<HTMLElement>("button, a[href], [tabindex='0'], [role=tab], [role=option]")) {
      if (element.getClientRects().length === 0 || (element as HTMLButtonElement).disabled) continue;
      const marked = SELECTED_CLASSES.some((name) => element.classList.contains(name)) || SELECTED_ATTRIBUTES.some(([name]) => element.hasAttribute(name));
      if (marked || element.closest(lists)) entries.add(element);
    }

    const problems = new Set<string>();
    for (const entry of entries) {
      for (const state of STATES) {
        const undo: (() => void)[] = [];
        if (state === "selected") {
          for (const name of SELECTED_CLASSES) {
            if (entry.classList.contains(name)) continue;
            entry.classList.add(name);
            undo.push(() => entry.classList.remove(name));
          }
          for (const [name, value] of SELECTED_ATTRIBUTES) {
            const before = entry.getAttribute(name);
            entry.setAttribute(name, value);
            undo.push(() => (before === null ? entry.removeAttribute(name) : entry.setAttribute(name, before)));
          }
        } else {
          for (let at: Element | null = entry; at; at = at.parentElement) {
            const target = at;
            const before = target.getAttribute("data-forced-state");
            target.setAttribute("data-forced-state", `${before ?? ""} ${state}`.trim());
            undo.push(() => (before === null ? target.removeAttribute("data-forced-state") : target.setAttribute("data-forced-state", before)));
          }
        }
        const walker = document.createTreeWalker(entry, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          const holder = node.parentElement;
          if (!holder || !node.textContent?.trim() || holder.getClientRects().length === 0) continue;
          const style = getComputedStyle(holder);
          if (style.visibility === "hidden" || Number(style.opacity) === 0) continue;
          const color = parse(style.color);
          if (!color) continue;
          const ratios = backgroundsOf(holder).map((background) => {
            const [lighter, darker] = [luminance(over(color, background)), luminance(background)].sort((a, b) => b - a);
            return (lighter + 0.05) / (darker + 0.05);
          });
          if (ratios.length === 0) continue;
          const ratio = Math.min(...ratios);
          const size = parseFloat(style.fontSize);
          const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
          if (ratio < (large ? 3 : 4.5)) {
            problems.add(`${describe(holder)} in ${state} ${describe(entry)} "${node.textContent.trim().slice(0, 30)}": ${ratio.toFixed(2)}:1`);
          }
        }
        for (const step of undo.reverse()) step();
      }
    }
    document.adoptedStyleSheets = document.adoptedStyleSheets.filter((sheet) => sheet !== forced);
    return [...problems];
  });
}

/**
 * Whether an element is on screen without scrolling: its box lies inside the window and nothing covers it (a
 * sticky bar, a dialog, the bottom navigation or a neighbour drawn past its cell would) at its centre nor near
 * its corners, a fifth of its size in, the nearest points to them inside a round or rounded control.
 */
export async function visibleWithoutScrolling(page: Page, selector: string): Promise<string | null> {
  return page.evaluate((selector) => {
    const element = document.querySelector(selector);
    if (!element) return `${selector}: missing`;
    const box = element.getBoundingClientRect();
    if (box.width === 0 || box.top < 0 || box.left < 0 || box.bottom > window.innerHeight || box.right > window.innerWidth) {
      return `${selector}: at ${Math.round(box.left)},${Math.round(box.top)} to ${Math.round(box.right)},${Math.round(box.bottom)} in ${window.innerWidth}x${window.innerHeight}`;
    }
    const [dx, dy] = [box.width / 5, box.height / 5];
    const points: [string, number, number][] = [
      ["centre", box.left + box.width / 2, box.top + box.height / 2],
      ["top left", box.left + dx, box.top + dy],
      ["top right", box.right - dx, box.top + dy],
      ["bottom left", box.left + dx, box.bottom - dy],
      ["bottom right", box.right - dx, box.bottom - dy],
    ];
    const covered = points.flatMap(([where, x, y]) => {
      const hit = document.elementFromPoint(x, y);
      if (hit && (hit === element || element.contains(hit))) return [];
      const marked = hit?.closest("[class]");
      return [`${where} by ${hit?.tagName.toLowerCase()}${marked ? ` in .${marked.getAttribute("class")}` : ""}`];
    });
    return covered.length === 0 ? null : `${selector}: covered at ${covered.join(", ")}`;
  }, selector);
}

/**
 * Labels that do not fit their box: a text wider than its element (scroll width beyond client width), a
 * button label that wraps onto a second line, and a select whose chosen text is cut (a select's scroll width
 * never shows it: its width is compared with the width the same select takes for that text unconstrained).
 */
export async function clippedLabels(page: Page, selectors: string[]): Promise<string[]> {
  return page.evaluate((selectors) => {
    const problems: string[] = [];
    for (const selector of selectors) {
      for (const element of document.querySelectorAll<HTMLElement>(selector)) {
        if (element.getClientRects().length === 0) continue;
        const text = (element instanceof HTMLSelectElement ? element.selectedOptions[0]?.text : element.textContent)?.trim() ?? "";
        const name = `${selector} "${text.slice(0, 40)}"`;
        if (element instanceof HTMLSelectElement) {
          const probe = element.cloneNode(false) as HTMLSelectElement;
          probe.append(new Option(text));
          const style = getComputedStyle(element);
          Object.assign(probe.style, {
            position: "fixed", left: "0", top: "0", visibility: "hidden", width: "auto", minWidth: "0", maxWidth: "none",
            font: style.font, padding: style.padding, border: style.border, boxSizing: style.boxSizing, appearance: style.appearance,
          });
          document.body.append(probe);
          const needed = probe.getBoundingClientRect().width;
          probe.remove();
          if (needed > element.getBoundingClientRect().width + 1) problems.push(`${name}: ${Math.round(element.getBoundingClientRect().width)} px of ${Math.round(needed)}`);
          continue;
        }
        if (element.scrollWidth > element.clientWidth + 1) problems.push(`${name}: ${element.clientWidth} px of ${element.scrollWidth}`);
        if (element instanceof HTMLButtonElement) {
          // the text's own lines (an icon beside it sits at another height)
          const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
          const lines = new Set<number>();
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            const range = document.createRange();
            range.selectNodeContents(node);
            for (const rect of range.getClientRects()) if (rect.width > 0) lines.add(Math.round(rect.top));
          }
          if (lines.size > 1) problems.push(`${name}: wraps onto ${lines.size} lines`);
        }
      }
    }
    return problems;
  }, selectors);
}

export async function openBench(options: BenchOptions = {}): Promise<Bench> {
  const binary = options.binary ?? benchBinary!;
  let dataHome: string | undefined;
  if (options.prepare || options.sql) {
    const first = await startProgram(binary);
    const token = tokenOf(first);
    const snapshot = await invokeOver<{ dataRoot: string }>(first.origin, token, "bootstrap_app", {});
    await options.prepare?.({
      dataRoot: snapshot.dataRoot,
      invoke: (command, args = {}) => invokeOver(first.origin, token, command, args),
    });
    await first.stop(true);
    if (options.sql) sqlite(snapshot.dataRoot, options.sql(snapshot.dataRoot));
    dataHome = first.dataHome;
  }
  const args = options.args ?? [];
  let program = await startProgram(binary, args, dataHome, options.env);
  let token = tokenOf(program);
  const { dataRoot } = await invokeOver<{ dataRoot: string }>(program.origin, token, "bootstrap_app", {});
  const browser = await launchBrowser();
  await reachProgram(browser.context, program);
  const page = await browser.context.newPage();
  const problems: string[] = [];
  // a refused command shows in the console as a failed request; the views report those themselves
  recordProblems(page, problems, { consoleErrors: true, ignore: /Failed to load resource/ });
  mkdirSync(benchOutput, { recursive: true });

  const bench: Bench = {
    program,
    browser,
    page,
    dataRoot,
    combination: COMBINATIONS[0],
    problems,
    t: (key, values) => translate(bench.combination.locale, key, values),
    invoke: (command, args = {}) => invokeOver(program.origin, token, command, args),
    query: (statement) => JSON.parse(sqlite(dataRoot, statement, true) || "[]"),
    async use(combination) {
      bench.combination = combination;
      const { settings } = await bench.invoke<{ settings: Record<string, unknown> }>("bootstrap_app");
      await bench.invoke("save_settings", { request: { ...settings, theme: combination.theme, locale: combination.locale } });
      await page.setViewportSize({ width: combination.width, height: combination.height });
      await page.goto(program.url);
      await page.getByRole("heading", { level: 1, name: bench.t("dashboard.title") }).waitFor();
    },
    async look(name, { screenshot = true } = {}) {
      const label = `${bench.combination.name} ${name}`;
      // the entering view fades in: look once its animations have finished, however long the machine takes
      // (a spinner's endless turn is not waited for, and an animation cancelled meanwhile has ended too)
      await page.evaluate(() =>
        Promise.all(
          document
            .getAnimations()
            .filter((animation) => Number.isFinite(Number(animation.effect?.getComputedTiming().endTime)))
            .map((animation) => animation.finished.catch(() => undefined)),
        ).then(() => undefined),
      );
      if (screenshot) await page.screenshot({ path: join(benchOutput, `${name}-${bench.combination.name}.png`) });
      const violations = await steadyAxeViolations(page);
      if (violations.length > 0) throw new Error(`axe in ${label}:\n${violations.join("\n")}`);
      if (isSmall(bench.combination)) {
        const spills = await overflowProblems(page);
        if (spills.length > 0) throw new Error(`overflow in ${label}:\n${spills.join("\n")}`);
      }
    },
    async alterNext(command, alter) {
      const handler = async (route: Route, request: Request) => {
        const args = JSON.parse(request.postData() ?? "{}");
        await route.continue({ postData: JSON.stringify({ ...args, request: alter(args.request ?? {}) }) });
      };
      await page.route((url) => url.pathname === `/ipc/${command}`, handler, { times: 1 });
    },
    async answerOf(command, action) {
      const waiting = page.waitForResponse((response) => new URL(response.url()).pathname === `/ipc/${command}`);
      waiting.catch(() => undefined);
      await action();
      return waiting;
    },
    async restart() {
      await program.stop(true);
      program = await startProgram(binary, args, program.dataHome, options.env);
      token = tokenOf(program);
      bench.program = program;
      await reachProgram(browser.context, program);
      await bench.use(bench.combination);
    },
    async close() {
      await browser.close();
      await program.stop();
    },
  };
  return bench;
}

/** Opens a bench before the tests of the enclosing block (handing it to `take`) and closes it after them. */
export function benchForBlock(take: (bench: Bench) => void, options: BenchOptions = {}) {
  let opened: Bench | undefined;
  beforeAll(async () => {
    opened = await openBench(options);
    take(opened);
  });
  afterAll(async () => {
    await opened?.close();
  });
}

/** The sidebar button of a view, in the current language. */
export function navButton(bench: Bench, labelKey: string) {
  return bench.page.getByRole("navigation", { name: bench.t("a11y.primaryNavigation") }).getByRole("button", { name: bench.t(labelKey), exact: true });
}

/** The native engine and its American English voice (espeak-ng's). */
export const NATIVE_ENGINE = "windows-native-tts";
export const NATIVE_VOICE = `${NATIVE_ENGINE}:gmw/en-US`;

/**
 * A document near the core's size limit: read at half speed it keeps espeak-ng busy for minutes even when it has
 * a core to itself, so a test that looks at a running job never sees it end first (a third of it, at full
 * speed, was done in under a minute while the page under test was slowed by other work).
 */
const LONG_DOCUMENT = Array.from(
  { length: 10_000 },
  (_, i) => `This is sentence number ${i + 1} of a long document that keeps the system voice busy for a while.`,
).join(" ");

/** The synthesis request of a whole document on the native engine, as the page sends it. */
export function nativeSynthesis(projectId: string, text: string, extra: Record<string, unknown> = {}) {
  return {
    request: {
      projectId, text, voiceId: NATIVE_VOICE, engineId: NATIVE_ENGINE, cloudAcknowledged: false, locale: "en-US",
      selectionMode: "entire_document", rate: 1, pitch: 0, volume: 1, wordPauseMs: 0, outputFormat: "wav", style: null,
      styleDegree: 1, emphasis: "none", voiceEffect: null, textEffects: [], ...extra,
    },
  };
}

/** The synthesis of the long document at the slowest rate: a job that runs until it is cancelled. */
export const longSynthesis = (projectId: string) => nativeSynthesis(projectId, LONG_DOCUMENT, { rate: 0.5 });

/** Waits until no job of the core is queued or running. */
export async function untilIdle(invoke: Preparation["invoke"], timeoutMs = ANSWER_TIMEOUT_MS) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const { jobs } = await invoke<{ jobs: { status: string }[] }>("bootstrap_app");
    if (!jobs.some((job) => job.status === "queued" || job.status === "running")) return;
    if (Date.now() > end) throw new Error("jobs still running");
    await new Promise((done) => setTimeout(done, 200));
  }
}

/** SQL text of a value. */
export const sqlText = (value: string) => `'${value.replaceAll("'", "''")}'`;

/**
 * Holds the core's answer to the next call of `command` until the test lets it go: `sent` settles once the
 * page has sent the call, and the answer reaches the page only after `release`.
 */
export async function holdNextAnswer(page: Page, command: string): Promise<{ sent: Promise<void>; release: () => void }> {
  let markSent: () => void = () => undefined;
  const sent = new Promise<void>((done) => (markSent = done));
  let release: () => void = () => undefined;
  const released = new Promise<void>((done) => (release = done));
  await page.route(
    (url) => url.pathname === `/ipc/${command}`,
    async (route) => {
      markSent();
      const answer = await route.fetch();
      await released;
      await route.fulfill({ response: answer });
    },
    { times: 1 },
  );
  return { sent, release };
}
