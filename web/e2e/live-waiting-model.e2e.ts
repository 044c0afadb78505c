// A stopped live session whose captured chunks still wait for recognition while its speech model is missing,
// against the real program: the start's catch-up cannot open the model, the chunks stay, and the live view
// says so in each interface language.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Locale } from "../src/bridge/types";
import { benchBinary, combinationOf, LAPTOP, navButton, openBench, type Bench } from "./bench";
import { ENGLISH_MODEL, writeCatalogue, writeTestModel } from "./recognition";

if (!benchBinary) console.warn("Skipping the waiting-model test: no program to run (see e2e/support.ts).");

const TITLE = "Interview";
const SESSION = "5f0c6e2a-7b1d-4c3e-9a8f-2d4b6c8e0a1f";

/** Two seconds of a loud 16 kHz mono tone as 16-bit PCM, with the 44-byte header the capture writes. */
function chunkWav(): Buffer {
  const samples = 32000;
  const out = Buffer.alloc(44 + samples * 2);
  out.write("RIFF", 0);
  out.writeUInt32LE(36 + samples * 2, 4);
  out.write("WAVEfmt ", 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);
  out.writeUInt16LE(1, 22);
  out.writeUInt32LE(16000, 24);
  out.writeUInt32LE(32000, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write("data", 36);
  out.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i += 1) out.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / 16000)), 44 + i * 2);
  return out;
}

describe.skipIf(!benchBinary)("chunks that wait for a missing model", () => {
  let bench: Bench;
  const folder = mkdtempSync(join(tmpdir(), "taliven-waiting-model-"));
  let project = "";

  beforeAll(async () => {
    // the model is in the catalogue but not installed
    const model = writeTestModel(join(folder, ENGLISH_MODEL.fileName));
    bench = await openBench({
      args: ["--stt-catalogue", writeCatalogue(join(folder, "catalogue.json"), { [ENGLISH_MODEL.id]: model })],
      async prepare(prep) {
        const made = await prep.invoke<{ id: string }>("create_project", { request: { projectType: "stt_live", title: TITLE, locale: "en-US" } });
        project = made.id;
      },
      sql: (dataRoot) => {
        const chunks = join(dataRoot, "cache", "stt-live", SESSION);
        mkdirSync(chunks, { recursive: true });
        for (const offset of [0, 2000]) {
          const name = `desktop-${offset}-00000000-0000-4000-8000-00000000000${offset / 2000}.wav`;
          writeFileSync(join(chunks, name), chunkWav());
          writeFileSync(join(chunks, `.taliven-pending-${name}`), "");
        }
        return (
          "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, engine_id, input_device_id, " +
          "raw_recording_enabled, requested_speaker_count, diarization_state, created_at, updated_at) VALUES " +
          `('${SESSION}', '${project}', 'live', 'en-US', 'completed', 'whisper.cpp:${ENGLISH_MODEL.id}', 'system-default', ` +
          "0, 1, 'disabled', 1, 1);"
        );
      },
    });
  });

  afterAll(async () => {
    await bench?.close();
    rmSync(folder, { recursive: true, force: true });
  });

  it("says the recording is not transcribed for want of its model, in every language", async () => {
    await bench.use(combinationOf(LAPTOP, "light", "en"));
    const { page } = bench;
    await navButton(bench, "nav.projects").click();
    await page.locator(".data-row", { hasText: TITLE }).locator(".data-row__title").click();
    const banner = page.locator(".stt-waiting-for-model");
    for (const locale of ["en", "zh-CN", "ms-MY"] as Locale[]) {
      if (locale !== bench.combination.locale) {
        await page.getByRole("combobox", { name: bench.t("settings.language") }).selectOption(locale);
        bench.combination = combinationOf(LAPTOP, "light", locale);
      }
      await expect.poll(() => banner.textContent(), { message: locale }).toBe(bench.t("stt.chunksWaitingForModel"));
    }
    expect(bench.problems).toEqual([]);
  });
});
