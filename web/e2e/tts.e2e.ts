// The text-to-speech workspace against the real program in serve mode (fresh data folder, real espeak-ng,
// scripted save-dialog answers), in headless Chromium: a typed paragraph survives a view switch and a
// reload, a native voice and speed synthesise and the finished job's file plays through the asset route,
// the audio exports, the second time through the conflict dialog, and a voice preview plays and is discarded.
// The tests run in order over one program and page: each goes on from where the one before left it.

import { existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page, Response } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  launchBrowser,
  programPath,
  reachProgram,
  recordProblems,
  serveDist,
  startProgram,
  type Browser,
  type ServedProgram,
} from "./support";

const binary = programPath();
if (!binary) {
  console.warn("Skipping the text-to-speech serve-mode tests: no program at TALIVEN_BINARY or ../build/apps/desktop/taliven_serve_harness.");
}

const PARAGRAPH =
  "Taliven keeps this paragraph safe. It is written once, saved a moment later, and read aloud by the system voice.";

describe.skipIf(!binary)("text-to-speech workspace in serve mode", () => {
  let program: ServedProgram;
  let browser: Browser;
  let page: Page;
  let exportDir: string;
  const problems: string[] = [];

  beforeAll(async () => {
    exportDir = mkdtempSync(join(tmpdir(), "taliven-export-"));
    const target = join(exportDir, "Speech.wav");
    // both exports answer the save dialog with the same file: the second one meets the first
    const answers = join(exportDir, "dialog-answers.jsonl");
    writeFileSync(answers, `${JSON.stringify(target)}\n${JSON.stringify(target)}\n`);
    program = await startProgram(binary!, ["--dialog-answers", answers]);
    browser = await launchBrowser();
    await reachProgram(browser.context, program);
    page = await browser.context.newPage();
    recordProblems(page, problems);
  });

  afterAll(async () => {
    await browser?.close();
    await program?.stop();
    if (exportDir) rmSync(exportDir, { recursive: true, force: true });
  });

  const nav = () => page.getByRole("navigation", { name: "Primary navigation" });
  const documentBox = () => page.getByRole("textbox", { name: "Document" });
  const notice = () => page.locator(".inspector-panel .inline-notice");
  const isIpc = (command: string) => (response: Response) => new URL(response.url()).pathname === `/ipc/${command}`;

  /** Runs an action and waits for the page's call of a command. */
  async function step(command: string, action: () => Promise<unknown>) {
    const waiting = page.waitForResponse(isIpc(command));
    // a failed action must not leave the wait to fail on its own later
    waiting.catch(() => undefined);
    await action();
    return waiting;
  }

  /** Loads the page and opens the workspace; with `engines`, waits for its engines and voices. */
  async function openWorkspace(engines: boolean) {
    await step("bootstrap_app", () => page.goto(program.url));
    await page.getByRole("heading", { level: 1 }).waitFor();
    const openTts = () => nav().getByRole("button", { name: "Text to Speech", exact: true }).click();
    if (engines) {
      const voices = page.waitForResponse(isIpc("list_voices"));
      voices.catch(() => undefined);
      expect((await step("list_tts_engines", openTts)).status()).toBe(200);
      const listed = await voices;
      expect(listed.status(), `list_voices answered ${await listed.text()}`).toBe(200);
    } else {
      await openTts();
    }
    await documentBox().waitFor();
  }

  it("keeps a typed paragraph through a view switch and a reload", async () => {
    await openWorkspace(false);
    const created = await step("create_project", () => documentBox().fill(PARAGRAPH));
    expect(created.status()).toBe(200);
    const project = await created.json();
    const projectId = project.id;
    expect(project).toMatchObject({ title: "Text to Speech", projectType: "tts_document", locale: "en-US" });
    const saved = await page.waitForResponse(isIpc("save_document"));
    expect(saved.status()).toBe(200);
    await expect.poll(() => page.locator(".saved-state").textContent()).toBe("Saved");

    // leave before the save delay runs out: the view sends the save as it closes
    await documentBox().press("End");
    await documentBox().pressSequentially(" One more line.");
    const flushed = page.waitForRequest(isIpcRequest("save_document"));
    await nav().getByRole("button", { name: "Queue", exact: true }).click();
    expect(JSON.parse((await flushed).postData() ?? "{}").request.normalizedText).toBe(`${PARAGRAPH} One more line.`);

    await step("load_project", () => nav().getByRole("button", { name: "Text to Speech", exact: true }).click());
    await expect.poll(() => documentBox().inputValue()).toBe(`${PARAGRAPH} One more line.`);

    // reloading at once: the page sends the waiting save as it goes
    await documentBox().press("End");
    await documentBox().pressSequentially(" Last words.");
    await page.reload();
    await page.getByRole("heading", { level: 1 }).waitFor();
    const stored = await page.evaluate(
      (id) => window.__TALIVEN__!.invoke("load_project", { request: { id } }) as Promise<{ document: { normalizedText: string } }>,
      projectId,
    );
    expect(stored.document.normalizedText).toBe(`${PARAGRAPH} One more line. Last words.`);
    const projects = await page.evaluate(() => window.__TALIVEN__!.invoke("bootstrap_app", {}) as Promise<{ projects: { id: string }[] }>);
    expect(projects.projects.map((entry) => entry.id)).toEqual([projectId]);
    expect(problems).toEqual([]);
  });

  it("synthesizes with a native voice and speed and plays the job's file through the asset route", async () => {
    // after the reload the workspace is new again: typing makes a second project
    await openWorkspace(true);
    await documentBox().fill("The system voice reads this at one and a half times its usual speed.");
    const voice = page.getByRole("combobox", { name: "Voice" });
    const listed = () =>
      voice.locator("option").evaluateAll((options) =>
        (options as HTMLOptionElement[])
          .map((option) => ({ value: option.value, label: option.textContent ?? "" }))
          .filter((option) => option.label.includes(" — ")),
      );
    await expect.poll(async () => (await listed()).length).toBeGreaterThan(0);
    const english = await listed();
    const chosen = english.find((option) => / — en/.test(option.label)) ?? english[0];
    await voice.selectOption(chosen.value);
    await page.getByRole("slider", { name: "Speed" }).fill("1.5");

    const synthesized = await step("synthesize", () => page.getByRole("button", { name: "Play document" }).click());
    expect(synthesized.status()).toBe(200);
    const sent = JSON.parse(synthesized.request().postData() ?? "{}").request;
    expect(sent).toMatchObject({ voiceId: chosen.value, rate: 1.5, selectionMode: "entire_document", outputFormat: "wav" });

    const audio = await page.waitForResponse(isIpc("get_job_audio"));
    expect(audio.status()).toBe(200);
    const artifact = await audio.json();
    expect(artifact.absolutePath).toMatch(/\.wav$/);
    const file = await page.waitForResponse((response) => new URL(response.url()).pathname === "/asset");
    expect(file.status()).toBeLessThan(300);
    await expect
      .poll(() => page.locator(".transport audio").evaluate((element: HTMLAudioElement) => element.played.length > 0 && element.played.end(0) > 0))
      .toBe(true);
    expect(await page.locator(".transport audio").getAttribute("src")).toBe(`/asset?path=${encodeURIComponent(artifact.absolutePath)}`);
    expect(problems).toEqual([]);
  });

  it("exports the audio through the save dialog, the second time through the conflict dialog", async () => {
    const exportButton = page.getByRole("button", { name: "Export audio" });
    await expect.poll(() => exportButton.isEnabled()).toBe(true);
    await page.getByRole("combobox", { name: "Export format" }).selectOption("wav");

    const first = await step("begin_audio_export", () => exportButton.click());
    expect(first.status()).toBe(200);
    expect(await first.json()).toMatchObject({ status: "completed" });
    await expect.poll(() => notice().textContent()).toMatch(/^Exported /);
    expect(existsSync(join(exportDir, "Speech.wav"))).toBe(true);

    const second = await step("begin_audio_export", () => exportButton.click());
    expect(await second.json()).toMatchObject({ status: "conflict" });
    const dialog = page.getByRole("dialog");
    await expect.poll(() => dialog.textContent()).toContain("A file with this name already exists");
    const resolved = await step("resolve_audio_export", () => dialog.getByRole("button", { name: "Keep both" }).click());
    expect(resolved.status()).toBe(200);
    const answer = await resolved.json();
    expect(answer.status).toBe("completed");
    await expect.poll(() => dialog.count()).toBe(0);
    await expect.poll(() => notice().textContent()).toBe(`Exported ${answer.fileName ?? ""}`);
    expect(readdirSync(exportDir).filter((name) => name.endsWith(".wav")).length).toBe(2);
  });

  it("previews the selected voice and discards the preview file after it played", async () => {
    const previewButton = page.getByRole("button", { name: "Preview voice" });
    if (!(await previewButton.isVisible()) || !(await previewButton.isEnabled())) await openWorkspace(true);
    const previewed = await step("preview_voice", () => previewButton.click());
    expect(previewed.status()).toBe(200);
    const preview = await previewed.json();
    expect(JSON.parse(previewed.request().postData() ?? "{}").request.text).toBe("Hello from Taliven. This is a short voice preview.");
    const discarded = await page.waitForResponse(isIpc("discard_preview"));
    expect(discarded.status()).toBe(200);
    expect(JSON.parse(discarded.request().postData() ?? "{}").request.id).toBe(preview.id);
    expect(await notice().textContent()).toBe("");
  });
});

function isIpcRequest(command: string) {
  return (request: { url(): string }) => new URL(request.url()).pathname === `/ipc/${command}`;
}

// Without a bridge the wrappers answer from the sample: the workspace edits, counts and replaces text in a
// real browser, and says plainly that synthesis and previews need the installed program.
describe("text-to-speech workspace without the program", () => {
  let browser: Browser;
  let server: Awaited<ReturnType<typeof serveDist>>;
  let page: Page;
  const problems: string[] = [];

  beforeAll(async () => {
    server = await serveDist();
    browser = await launchBrowser();
    page = await browser.context.newPage();
    recordProblems(page, problems, { consoleErrors: true });
  });

  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });

  it("counts, replaces, and explains what only the installed program can do", async () => {
    await page.goto(`${server.origin}/`);
    await page.getByRole("navigation", { name: "Primary navigation" }).getByRole("button", { name: "Text to Speech", exact: true }).click();
    const box = page.getByRole("textbox", { name: "Document" });
    await expect.poll(() => box.evaluate((element) => element === document.activeElement)).toBe(true);
    await box.fill("cat and cat 😀");
    const footer = page.locator(".document-editor__footer");
    await expect.poll(() => footer.textContent()).toBe("Words 4Characters 14Estimated duration 00:01");

    await page.getByRole("button", { name: "Find and replace" }).click();
    await page.getByRole("textbox", { name: "Find" }).fill("cat");
    await page.getByRole("textbox", { name: "Replace with" }).fill("cats");
    await page.getByRole("button", { name: "Replace next" }).click();
    await expect.poll(() => box.inputValue()).toBe("cats and cat 😀");
    // the inserted replacement is selected, so the next press moves on to the following match
    await expect.poll(() => box.evaluate((element: HTMLTextAreaElement) => [element.selectionStart, element.selectionEnd])).toEqual([0, 4]);
    await page.getByRole("button", { name: "Replace next" }).click();
    await expect.poll(() => box.inputValue()).toBe("cats and cats 😀");

    const status = page.locator(".inspector-panel .inline-notice");
    await page.getByRole("button", { name: "Preview voice" }).click();
    await expect.poll(() => status.textContent()).toBe("Voice previews are available only in the installed desktop app.");
    await box.press("Control+Enter");
    await expect.poll(() => status.textContent()).toBe("Native synthesis is available only in the installed desktop app.");
    expect(await page.getByRole("button", { name: "Export audio" }).isDisabled()).toBe(true);
    expect(problems).toEqual([]);
  });
});
