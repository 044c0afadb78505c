// Typing right after the action that opens an editor, with the page's processor slowed twenty times: every
// character lands in the editor in order, and a Space never scrolls the view behind it. Each row clicks (or
// presses Enter on) its action and types at once, without waiting for the editor; then the stored or shown
// text is compared, at 1366 x 768, 1280 x 720 and 900 x 620.

import type { CDPSession } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { benchBinary, combinationOf, LAPTOP, MINIMUM, navButton, openBench, SMALL_LAPTOP, type Bench } from "./bench";

if (!benchBinary) console.warn("Skipping the typing tests: no program to run (see e2e/support.ts).");

const TYPED = "Hello from the desktop window. This is a test of the system voice.";
const SLOWDOWN = 20;

interface Row {
  name: string;
  /** Opens the view the action is on. */
  before: (bench: Bench) => Promise<void>;
  /** The action that opens the editor. */
  action: (bench: Bench) => ReturnType<Bench["page"]["locator"]>;
  /** The editor the typing belongs in, once it is there. */
  editor: (bench: Bench) => ReturnType<Bench["page"]["locator"]>;
  /** By keyboard the action is pressed with Enter; an editor that is its own action is only reached. */
  pressed: boolean;
}

const ROWS: Row[] = [
  {
    name: "a new document",
    before: async (bench) => {
      await navButton(bench, "nav.dashboard").click();
      await bench.page.locator(".quick-action").first().waitFor();
    },
    action: (bench) => bench.page.locator(".quick-action").first(),
    editor: (bench) => bench.page.getByRole("textbox", { name: bench.t("tts.document"), exact: true }),
    pressed: true,
  },
  {
    name: "a new session's title",
    before: async (bench) => {
      await navButton(bench, "nav.stt").click();
      await bench.page.getByRole("button", { name: bench.t("stt.startLiveProject") }).waitFor();
    },
    action: (bench) => bench.page.getByRole("button", { name: bench.t("stt.startLiveProject") }),
    editor: (bench) => bench.page.locator(".stt-project-title"),
    pressed: true,
  },
  {
    name: "find and replace",
    before: async (bench) => {
      await navButton(bench, "nav.tts").click();
      await bench.page.getByRole("button", { name: bench.t("tts.findReplace") }).waitFor();
    },
    action: (bench) => bench.page.getByRole("button", { name: bench.t("tts.findReplace") }),
    editor: (bench) => bench.page.getByRole("textbox", { name: bench.t("tts.find"), exact: true }),
    pressed: true,
  },
  {
    name: "a note",
    before: async (bench) => {
      await navButton(bench, "nav.stt").click();
      await bench.page.getByRole("button", { name: bench.t("stt.startLiveProject") }).click();
      await bench.page.getByRole("textbox", { name: bench.t("stt.notes"), exact: true }).waitFor();
    },
    action: (bench) => bench.page.getByRole("textbox", { name: bench.t("stt.notes"), exact: true }),
    editor: (bench) => bench.page.getByRole("textbox", { name: bench.t("stt.notes"), exact: true }),
    pressed: false,
  },
];

const SIZES = [LAPTOP, SMALL_LAPTOP, MINIMUM];

describe.skipIf(!benchBinary)("typing as an editor opens", () => {
  let bench: Bench;
  let cdp: CDPSession;

  beforeAll(async () => {
    bench = await openBench();
    cdp = await bench.browser.context.newCDPSession(bench.page);
  });

  afterAll(async () => {
    await cdp?.send("Emulation.setCPUThrottlingRate", { rate: 1 }).catch(() => undefined);
    await bench?.close();
  });

  // every row by mouse and by keyboard, and both at every size
  const runs = SIZES.flatMap((size, s) =>
    ROWS.map((row, r) => {
      const by = (r + s) % 2 === 0 ? "mouse" : "keyboard";
      return [`${row.name} at ${size.width}x${size.height} by ${by}`, size, row, by] as const;
    }),
  );

  it.each(runs)("%s keeps every character", async (_name, size, row, by) => {
    await bench.use(combinationOf(size, "light", "en"));
    const { page } = bench;
    await row.before(bench);
    const action = row.action(bench);
    await action.scrollIntoViewIfNeeded();
    const scrolled = () => page.locator(".main-content").evaluate((main) => main.scrollTop);
    const scrollBefore = await scrolled();
    if (by === "keyboard") await action.focus();
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: SLOWDOWN });
    try {
      if (by === "mouse") await action.click();
      else if (row.pressed) await page.keyboard.press("Enter");
      await page.keyboard.type(TYPED);
    } finally {
      await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
    }
    const editor = row.editor(bench);
    // a new session's title starts from its default name, selected: the typing replaces it
    await expect.poll(() => editor.inputValue()).toBe(TYPED);
    await expect.poll(() => editor.evaluate((element) => element === document.activeElement)).toBe(true);
    if (row.name !== "a new session's title" && row.name !== "a note") expect(await scrolled()).toBe(scrollBefore);
    expect(bench.problems).toEqual([]);
  });
});
