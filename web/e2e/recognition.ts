// Speech recognition for the page's end-to-end tests: the crafted Whisper model file (written by the test
// build's own generator; any speech up to 30 s gives the one segment " w1000 w2000 w3000"), the harness's
// model catalogue over such files, a model installed and selected in a data root before the program starts,
// and espeak-ng speech as a WAV file.

import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { benchBinary } from "./bench";

/** The text of the crafted model's one segment. */
export const CRAFTED_SEGMENT_TEXT = "w1000 w2000 w3000";

/** The catalogue's English model and its file name, as the core names them. */
export const ENGLISH_MODEL = { id: "base-en-q5", fileName: "ggml-base.en-q5_1.bin" };

export interface ModelFile {
  path: string;
  sha256: string;
  byteSize: number;
}

/** Writes the crafted model to `path` with the generator built beside the harness. */
export function writeTestModel(path: string, multilingual = false): ModelFile {
  const generator = join(dirname(benchBinary!), "taliven_whisper_test_model");
  if (!existsSync(generator)) throw new Error(`${generator} is missing: build the tests first.`);
  mkdirSync(dirname(path), { recursive: true });
  execFileSync(generator, [path, ...(multilingual ? ["--multilingual"] : [])]);
  const bytes = readFileSync(path);
  return { path, sha256: createHash("sha256").update(bytes).digest("hex"), byteSize: bytes.length };
}

export interface CatalogueDownload {
  caFile: string;
  connectTo: string[];
  stallMs?: number;
}

/** Writes the harness's --stt-catalogue file: the given models by id at their address, the rest unreachable. */
export function writeCatalogue(
  path: string,
  models: Record<string, ModelFile & { url?: string }>,
  download?: CatalogueDownload,
): string {
  const entries = Object.fromEntries(
    Object.entries(models).map(([id, file]) => [id, { url: file.url ?? `https://models.test/${id}`, sha256: file.sha256, byteSize: file.byteSize }]),
  );
  writeFileSync(path, JSON.stringify({ repositoryHost: "models.test", downloadDomain: "dl.test", models: entries, ...(download ? { download } : {}) }));
  return path;
}

/** Puts a model file into the data root's model folder and selects it, as a finished download leaves it. */
export function installModel(dataRoot: string, model: ModelFile, entry = ENGLISH_MODEL) {
  const folder = join(dataRoot, "models", "stt");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, entry.fileName), readFileSync(model.path));
  writeFileSync(join(folder, "active-model"), entry.id);
}

/** espeak-ng's speech of the text as a WAV file. */
export function speakWav(path: string, text: string): string {
  execFileSync("espeak-ng", ["-w", path, text]);
  return path;
}
