// The three dictionaries stay complete and in step, and hold every message key the core can send.

import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { dictionaries } from "./dictionaries";
import { placeholdersOf } from "./format";

const english = dictionaries.en as Record<string, string>;
const locales = Object.keys(dictionaries) as (keyof typeof dictionaries)[];

describe("dictionaries", () => {
  it("hold the same keys in every language", () => {
    const keys = Object.keys(english).sort();
    for (const locale of locales) {
      expect(Object.keys(dictionaries[locale]).sort(), locale).toEqual(keys);
    }
  });

  it("group the keys by namespace as the page expects", () => {
    const counts: Record<string, number> = {};
    for (const key of Object.keys(english)) {
      const namespace = key.split(".")[0];
      counts[namespace] = (counts[namespace] ?? 0) + 1;
    }
    expect(counts).toEqual({
      app: 1, nav: 9, top: 1, common: 23, a11y: 3, dashboard: 9, projects: 17, queue: 26, history: 20,
      tts: 127, error: 42, stt: 110, pronunciation: 13, providers: 107, sttModels: 28, about: 4, help: 11,
      update: 22, settings: 46, chooser: 24,
    });
  });

  it("use the same placeholders in every language, and only in the keys that take values", () => {
    const withPlaceholders: Record<string, string[]> = {};
    for (const [key, text] of Object.entries(english)) {
      const names = placeholdersOf(text);
      if (names.length > 0) withPlaceholders[key] = names;
    }
    expect(withPlaceholders).toEqual({
      "tts.exported": ["file"],
      "tts.cloudConfirmBody": ["provider", "region"],
      "stt.segmentCount": ["count"],
      "stt.exported": ["file"],
      "stt.recoverySegments": ["count"],
      "sttModels.removeDescription": ["model"],
      "about.version": ["version"],
      "update.availableDescription": ["version"],
      "update.published": ["date"],
      "settings.itemsAndSize": ["count", "size"],
      "settings.cleanupCompleted": ["count"],
      "settings.backupCreated": ["path"],
      "chooser.truncated": ["count"],
    });
    for (const locale of locales) {
      const dictionary = dictionaries[locale] as Record<string, string>;
      for (const key of Object.keys(english)) {
        expect(placeholdersOf(dictionary[key]).sort(), `${locale} ${key}`).toEqual(placeholdersOf(english[key]).sort());
      }
    }
  });

  it("have no empty text and no English left in the translations of longer texts", () => {
    for (const locale of locales) {
      const dictionary = dictionaries[locale] as Record<string, string>;
      for (const [key, text] of Object.entries(dictionary)) expect(text.trim(), `${locale} ${key}`).not.toBe("");
    }
    // names of products and services stay as they are; sentences must be translated
    const productNames = new Set(["providers.azure", "providers.amazon", "providers.openai", "providers.google", "providers.ibm"]);
    for (const locale of ["zh-CN", "ms-MY"] as const) {
      const dictionary = dictionaries[locale] as Record<string, string>;
      const untranslated = Object.keys(english).filter(
        (key) => !productNames.has(key) && english[key].split(" ").length > 4 && dictionary[key] === english[key],
      );
      expect(untranslated, locale).toEqual([]);
    }
  });
});

// ---- message keys of the core ------------------------------------------------------------------------

const coreSources = resolve(__dirname, "../../../apps/desktop/src");
/** A quoted text that reads like a message key of one of the dictionaries' namespaces. */
const QUOTED_KEY = /"([a-z][A-Za-z0-9]*)\.([a-z][A-Za-z0-9_]*(?:\.[A-Za-z0-9_]+)*)"/g;
/** Quoted texts of those namespaces that are file names, not message keys. */
const FILE_EXTENSIONS = new Set(["wav", "json", "txt", "md", "srt", "vtt", "bin", "onnx", "part", "sqlite3", "tmp"]);
/** Prefixes the core matches against, not keys it sends. */
const KEY_PREFIXES = new Set(["stt.diarization"]);

function sourceFiles(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.(cpp|h|hpp|cc)$/.test(name) ? [path] : [];
  });
}

describe("message keys of the core", () => {
  it("exist in every dictionary", () => {
    const namespaces = new Set(Object.keys(english).map((key) => key.split(".")[0]));
    const found = new Map<string, string>();
    for (const file of sourceFiles(coreSources)) {
      for (const match of readFileSync(file, "utf8").matchAll(QUOTED_KEY)) {
        const [text, namespace, rest] = [match[0].slice(1, -1), match[1], match[2]];
        if (!namespaces.has(namespace) || KEY_PREFIXES.has(text)) continue;
        if (FILE_EXTENSIONS.has(rest.split(".").pop() ?? "")) continue;
        if (!found.has(text)) found.set(text, file);
      }
    }
    // the core always has at least its generic and validation failures
    expect(found.has("error.generic")).toBe(true);
    for (const locale of locales) {
      const missing = [...found].filter(([key]) => !(key in dictionaries[locale])).map(([key, file]) => `${key} (${file})`);
      expect(missing, locale).toEqual([]);
    }
  });
});
