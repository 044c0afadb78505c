// The pronunciation view's rules as tables: canonical language tags, the union of option sources, the
// labels of the options, and which filled forms save nothing.

import { describe, expect, it } from "vitest";
import type { ProjectSummary } from "../bridge/types";
import { canonicalLocale, emptyForm, languageLabel, languageOptions, pronunciationRequest, voiceLanguages } from "./pronunciation";

const project = (id: string, status: ProjectSummary["status"]): ProjectSummary => ({
  id, title: id, projectType: "tts_document", status, locale: "en-US", updatedAt: 1,
});

describe("pronunciation rules", () => {
  it("canonicalise language tags and drop what is no tag", () => {
    const cases: [string, string | null][] = [
      ["en-us", "en-US"],
      ["EN-gb", "en-GB"],
      ["zh-hans-cn", "zh-Hans-CN"],
      ["ms", "ms"],
      ["en-GB-x-rp", "en-GB-x-rp"],
      ["", null],
      ["not a tag", null],
      ["en_US", null],
    ];
    for (const [tag, code] of cases) expect(canonicalLocale(tag), tag).toBe(code);
  });

  it("offer each language once across voices, rules and projects, in order", () => {
    const voices = [
      { language: "en-US", languages: ["en-US", "en"] },
      { language: "de", languages: [] },
      { language: "bad tag!" },
      {},
    ];
    expect(languageOptions(voiceLanguages(voices), ["en-us", null, "ms-my"], ["en-US", "fr-fr"])).toEqual([
      "de",
      "en",
      "en-US",
      "fr-FR",
      "ms-MY",
    ]);
    expect(languageLabel("en-US", "en")).toBe("American English — en-US");
    expect(languageLabel("en-US", "ms-MY")).toMatch(/ — en-US$/);
    // a code the browser cannot name shows as itself
    expect(languageLabel("qaa", "en")).toMatch(/qaa$/);
  });

  it("save nothing for blank texts or a project scope without a project", () => {
    const base = { ...emptyForm([]), source: "TLV", replacement: "Taliven" };
    const cases: { name: string; form: typeof base; saves: boolean }[] = [
      { name: "filled", form: base, saves: true },
      { name: "blank source", form: { ...base, source: "   " }, saves: false },
      { name: "blank replacement", form: { ...base, replacement: " \t" }, saves: false },
      { name: "project scope, no active project", form: { ...base, scope: "project" }, saves: false },
      { name: "project scope with project", form: { ...base, scope: "project", projectId: "p1" }, saves: true },
    ];
    for (const c of cases) expect(pronunciationRequest(c.form) !== null, c.name).toBe(c.saves);
    expect(emptyForm([project("old", "archived"), project("p1", "active")]).projectId).toBe("p1");
    expect(emptyForm([project("old", "archived")]).projectId).toBe("");
    expect(
      pronunciationRequest({ ...base, source: " TLV ", replacement: " Taliven ", locale: " en-US ", projectId: "p1", engineId: "windows-native-tts" }),
    ).toEqual({ source: "TLV", replacement: "Taliven", scope: "global", projectId: null, locale: "en-US", engineId: "windows-native-tts", caseSensitive: false });
  });
});
