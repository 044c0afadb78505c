// Placeholder filling, the translate function and the four formatters.

import { describe, expect, it } from "vitest";
import { dictionaries, plurals } from "./dictionaries";
import { buildI18n, translate } from "./I18nProvider";
import { formatDate, formatDuration, formatFileSize, formatNumber, interpolate } from "./format";

describe("interpolate", () => {
  const cases: [string, Record<string, string | number>, string][] = [
    ["Version {version}", { version: "1.0.0" }, "Version 1.0.0"],
    ["{count} segments", {}, "{count} segments"],
    ["{a}{a} and {b}", { a: 1, b: "x" }, "11 and x"],
    ["{a} then {b}", { a: "{b}", b: "B" }, "{b} then B"],
    ["{ spaced } {bad-name} {ok_1}", { ok_1: "yes", "bad-name": "no" }, "{ spaced } {bad-name} yes"],
    ["no placeholders", { a: 1 }, "no placeholders"],
    ["{toString}", {}, "{toString}"],
  ];
  it.each(cases)("%s with %o", (text, values, expected) => {
    expect(interpolate(text, values)).toBe(expected);
  });
});

describe("t", () => {
  it("looks up the current locale only and fills values", () => {
    expect(translate("en", "about.version", { version: "1.0.0" })).toBe("Version 1.0.0");
    expect(translate("en", "stt.segmentCount")).toBe("{count} segments");
    expect(translate("zh-CN", "error.generic")).toBe("出现问题。您的数据未被丢弃。");
    expect(translate("ms-MY", "settings.itemsAndSize", { count: 3, size: "2 MB" })).toBe("3 item · 2 MB");
    expect(buildI18n("zh-CN").t("nav.queue")).toBe("队列");
  });
});

describe("counts", () => {
  const counts = [0, 1, 2, 5, 21, 101];
  // each row: the texts for 0, 1, 2, 5, 21 and 101, in that order
  const cases: [string, "en" | "zh-CN" | "ms-MY", string, string[]][] = [
    ["segments", "en", "stt.segmentCount", ["0 segments", "1 segment", "2 segments", "5 segments", "21 segments", "101 segments"]],
    ["deleted items", "en", "settings.cleanupCompleted",
      ["Deleted 0 expired items.", "Deleted 1 expired item.", "Deleted 2 expired items.", "Deleted 5 expired items.",
        "Deleted 21 expired items.", "Deleted 101 expired items."]],
    ["segments", "zh-CN", "stt.segmentCount", ["0 个片段", "1 个片段", "2 个片段", "5 个片段", "21 个片段", "101 个片段"]],
    ["segments", "ms-MY", "stt.segmentCount", ["0 segmen", "1 segmen", "2 segmen", "5 segmen", "21 segmen", "101 segmen"]],
    ["items", "ms-MY", "settings.itemsAndSize",
      ["0 item · 2 MB", "1 item · 2 MB", "2 item · 2 MB", "5 item · 2 MB", "21 item · 2 MB", "101 item · 2 MB"]],
  ];
  it.each(cases)("%s in %s follow the language's plural rules", (_name, locale, key, expected) => {
    expect(counts.map((count) => translate(locale, key, { count, size: "2 MB" }))).toEqual(expected);
  });

  it("write the count in the language's digits", () => {
    expect(translate("en", "chooser.truncated", { count: 1500 })).toBe(
      "1,500 more files in this folder are not shown; type a path to reach them.",
    );
    expect(translate("en", "chooser.truncated", { count: 1 })).toBe(
      "1 more file in this folder is not shown; type a path to reach it.",
    );
  });

  it("have a form for every plural category of each language, the flat text being its other form", () => {
    for (const locale of Object.keys(dictionaries) as (keyof typeof dictionaries)[]) {
      const categories = [...new Intl.PluralRules(locale).resolvedOptions().pluralCategories].sort();
      const flat = dictionaries[locale] as Record<string, string>;
      const counted = Object.entries(plurals[locale]);
      expect(counted.map(([key]) => key).sort(), locale).toEqual(Object.keys(plurals.en).sort());
      for (const [key, forms] of counted) {
        expect(Object.keys(forms ?? {}).sort(), `${locale} ${key}`).toEqual(categories);
        expect(forms?.other, `${locale} ${key}`).toBe(flat[key]);
      }
    }
  });
});

describe("formatters", () => {
  it("format file sizes in bytes below one kilobyte, in kilobytes below one megabyte", () => {
    const cases: [string, number, string][] = [
      ["en", 18, "18 bytes"],
      ["en", 1023, "1,023 bytes"],
      ["en", 1024, "1 kB"],
      ["en", 1536, "1.5 kB"],
      ["en", 1_048_575, "1,024 kB"],
      ["en", 1_048_576, "1 MB"],
      ["en", 59_721_011, "57 MB"],
      ["en", 0, "0 bytes"],
      ["ms-MY", 18, "18 bait"],
    ];
    for (const [locale, bytes, expected] of cases) expect(formatFileSize(locale, bytes), String(bytes)).toBe(expected);
    // the other locales use their own unit style and decimal sign
    expect(formatFileSize("zh-CN", 1536)).toBe(new Intl.NumberFormat("zh-CN", { style: "unit", unit: "kilobyte", maximumFractionDigits: 1 }).format(1.5));
  });

  it("format durations as minutes and seconds without hours", () => {
    const cases: [number, string][] = [
      [0, "00:00"],
      [59.9, "00:59"],
      [75, "01:15"],
      [3600, "60:00"],
      [-3, "00:00"],
    ];
    for (const [seconds, expected] of cases) expect(formatDuration(seconds), String(seconds)).toBe(expected);
  });

  it("format numbers and dates for the locale", () => {
    expect(formatNumber("en", 1234567.5)).toBe("1,234,567.5");
    expect(formatNumber("ms-MY", 1234.5)).toBe("1,234.5");
    const day = Date.UTC(2026, 8, 20, 12, 0, 0);
    expect(formatDate("en", day)).toBe("Sep 20, 2026");
    expect(formatDate("zh-CN", day)).toBe("2026年9月20日");
  });
});
