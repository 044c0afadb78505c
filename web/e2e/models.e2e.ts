// The speech recognition models of the providers view against the real program and a loopback model
// repository (HTTPS, trusted through a test CA): a download shows its percentage and bar from the progress
// events while the other cards wait, and ends installed and in use; a second model is downloaded and put in
// use; a third one's download is cancelled; a model is removed through the dialog that names it in the
// interface language.

import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { ServerResponse } from "node:http";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { benchBinary, COMBINATIONS, navButton, openBench, type Bench } from "./bench";
import { makeTestCa, startHttpsFake, type HttpsFake } from "./fakes";
import { ENGLISH_MODEL, writeCatalogue, writeTestModel, type ModelFile } from "./recognition";

if (!benchBinary) console.warn("Skipping the model tests: no program to run (see e2e/support.ts).");

const MULTILINGUAL = { id: "small-multilingual-q5", fileName: "ggml-small-q5_1.bin" };
const MEDIUM = { id: "medium-multilingual-q5", fileName: "ggml-medium-q5_0.bin" };
/** The English model arrives in pieces this far apart, so the page shows its progress. */
const PIECE_BYTES = 512 * 1024;
const PIECE_DELAY_MS = 120;

const pause = (ms: number) => new Promise((done) => setTimeout(done, ms));

function sendInPieces(response: ServerResponse, bytes: Buffer, delayMs: number) {
  response.writeHead(200, { "Content-Length": String(bytes.length), "Content-Type": "application/octet-stream" });
  return (async () => {
    for (let at = 0; at < bytes.length && !response.destroyed; at += PIECE_BYTES) {
      response.write(bytes.subarray(at, at + PIECE_BYTES));
      await pause(delayMs);
    }
    response.end();
  })();
}

/** The head and a first piece, then nothing until the program leaves. */
function sendFirstPieceOnly(response: ServerResponse, size: number) {
  response.writeHead(200, { "Content-Length": String(size), "Content-Type": "application/octet-stream" });
  response.write(Buffer.alloc(PIECE_BYTES));
  return new Promise<void>((done) => response.once("close", () => done()));
}

describe.skipIf(!benchBinary)("speech recognition models", () => {
  let bench: Bench;
  let repository: HttpsFake;
  let dataModels: string;
  const folder = mkdtempSync(join(tmpdir(), "taliven-models-"));
  const files: Record<string, ModelFile> = {};

  beforeAll(async () => {
    files[ENGLISH_MODEL.id] = writeTestModel(join(folder, ENGLISH_MODEL.fileName));
    files[MULTILINGUAL.id] = writeTestModel(join(folder, MULTILINGUAL.fileName), true);
    // never sent whole: its download is cancelled
    files[MEDIUM.id] = { ...files[MULTILINGUAL.id], byteSize: 64 * PIECE_BYTES };
    const ca = makeTestCa(folder, ["models.test"]);
    repository = await startHttpsFake(ca, async (request, response) => {
      const id = request.url!.replace("/files/", "");
      if (id === MEDIUM.id) return sendFirstPieceOnly(response, files[MEDIUM.id].byteSize);
      return sendInPieces(response, readFileSync(files[id].path), id === ENGLISH_MODEL.id ? PIECE_DELAY_MS : 0);
    });
    const models = Object.fromEntries(Object.entries(files).map(([id, file]) => [id, { ...file, url: `https://models.test/files/${id}` }]));
    const catalogue = writeCatalogue(join(folder, "catalogue.json"), models, {
      caFile: ca.caFile,
      connectTo: [repository.connectTo("models.test")],
      stallMs: 90_000,
    });
    bench = await openBench({ args: ["--stt-catalogue", catalogue] });
    dataModels = join(bench.dataRoot, "models", "stt");
  });

  afterAll(async () => {
    await bench?.close();
    await repository?.close();
  });

  it("downloads, uses, cancels and removes models with live progress", async () => {
    await bench.use(COMBINATIONS[0]);
    const { page, t } = bench;
    await navButton(bench, "nav.providers").click();
    await page.getByRole("tab", { name: t("providers.speechToTextTab") }).click();
    const card = (nameKey: string) => page.locator(".stt-model-card", { has: page.getByRole("heading", { name: t(nameKey), exact: true }) });
    const english = card("sttModels.baseEnglish");
    const multilingual = card("sttModels.smallMultilingual");
    const medium = card("sttModels.mediumMultilingual");
    const button = (inCard: typeof english, key: string) => inCard.getByRole("button", { name: t(key), exact: true });
    const notice = page.locator(".stt-models-panel .inline-notice[role=status]");
    await english.waitFor();

    // the English model: percentage and bar from the events, the other cards wait
    const downloaded = bench.answerOf("download_stt_model", () => button(english, "sttModels.download").click());
    const bar = english.getByRole("progressbar", { name: t("sttModels.baseEnglish") });
    await expect.poll(async () => Number(await bar.getAttribute("value"))).toBeGreaterThan(0);
    expect(await english.locator(".stt-model-download").textContent()).toMatch(new RegExp(`^${t("sttModels.downloading")} \\d+%`));
    expect(await button(multilingual, "sttModels.download").isDisabled()).toBe(true);
    expect(await button(medium, "sttModels.download").isDisabled()).toBe(true);
    expect(await multilingual.getByRole("progressbar").count()).toBe(0);
    expect((await downloaded).status()).toBe(200);
    await expect.poll(() => notice.textContent()).toBe(t("sttModels.downloaded"));
    expect(await button(english, "sttModels.inUse").isDisabled()).toBe(true);
    expect(readFileSync(join(dataModels, "active-model"), "utf8")).toBe(ENGLISH_MODEL.id);

    // a second model, then put in use
    expect((await bench.answerOf("download_stt_model", () => button(multilingual, "sttModels.download").click())).status()).toBe(200);
    await bench.answerOf("select_stt_model", () => button(multilingual, "sttModels.useModel").click());
    await expect.poll(() => notice.textContent()).toBe(t("sttModels.selected"));
    expect(await button(multilingual, "sttModels.inUse").count()).toBe(1);
    expect(readFileSync(join(dataModels, "active-model"), "utf8")).toBe(MULTILINGUAL.id);

    // a third one cancelled while it arrives
    const cancelled = bench.answerOf("download_stt_model", () => button(medium, "sttModels.download").click());
    await medium.getByRole("progressbar").waitFor();
    await bench.answerOf("cancel_stt_model_download", () => button(medium, "common.cancel").click());
    expect((await cancelled).status()).toBe(400);
    await expect.poll(() => button(medium, "sttModels.download").isEnabled()).toBe(true);
    expect(await medium.getByRole("progressbar").count()).toBe(0);
    expect(existsSync(join(dataModels, MEDIUM.fileName))).toBe(false);

    // removal through the dialog that names the model
    await button(english, "sttModels.remove").click();
    const dialog = page.getByRole("dialog", { name: t("sttModels.removeTitle") });
    expect(await dialog.locator("p").textContent()).toBe(t("sttModels.removeDescription", { model: t("sttModels.baseEnglish") }));
    await bench.look("providers-model-removal");
    await bench.answerOf("remove_stt_model", () => button(dialog as typeof english, "sttModels.remove").click());
    await expect.poll(() => notice.textContent()).toBe(t("sttModels.removed"));
    expect(await button(english, "sttModels.download").isEnabled()).toBe(true);
    expect(existsSync(join(dataModels, ENGLISH_MODEL.fileName))).toBe(false);
    expect(repository.requests.filter((line) => line.startsWith("GET models.test/files/"))).toHaveLength(3);
    expect(bench.problems).toEqual([]);
  });
});
