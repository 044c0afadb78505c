// The workspace's pure rules: counts and the estimate, engine and voice choice, the request key and the
// requests, and text edits that carry the effects along.

import { describe, expect, it } from "vitest";
import type { TtsEngineSummary } from "../../bridge/types";
import {
  defaultVoice,
  documentLocale,
  estimatedDurationSeconds,
  pickEngine,
  remapTextEffects,
  replaceAll,
  replaceNext,
  requestKey,
  requestLocale,
  synthesisRequest,
  visibleVoices,
  voiceLanguages,
  wordCount,
  type TtsCapabilities,
  type TtsTextEffect,
  type VoiceControls,
  type VoiceSummary,
} from "./model";

const voice = (id: string, language: string, languages: string[] = [], displayName = id): VoiceSummary => ({
  id, displayName, language, languages, styles: [], effects: [], supportsEmphasis: false, supportsSayAs: false,
  supportsTextEffects: false,
});

const effect = (start: number, end: number, kind = "mute"): TtsTextEffect => ({ start, end, kind, value: null, voiceLocale: null });

const controls: VoiceControls = {
  engineId: "native", voiceId: "v1", rate: 1.5, pitch: 0.3, volume: 80, wordPauseMs: 100, style: "", styleDegree: 1,
  emphasis: "none", voiceEffect: "", textEffects: [],
};

const allCapabilities: TtsCapabilities = {
  supportsRate: true, supportsPitch: true, supportsVolume: true, supportsStyles: false, supportsEmphasis: false,
  supportsSayAs: false, supportsTextEffects: false, supportsVoiceEffects: false,
};

describe("counts and the estimate", () => {
  it.each([
    ["", 0],
    ["   \n\t ", 0],
    ["one", 1],
    ["  two  words ", 2],
    ["line\nbreak\u00a0and\u3000ideographic space", 5],
  ])("counts the words of %j as %i", (text, words) => {
    expect(wordCount(text)).toBe(words);
  });

  it.each([
    [0, 1, 0, 0],
    [1, 1, 0, 1], // a third of a second rounds to 0, and one word lasts at least a second
    [180, 1, 0, 60],
    [180, 2, 0, 30],
    [10, 1, 500, 8], // 3.33 s of speech and 9 pauses of half a second
  ])("estimates %i words at speed %f with %i ms pauses as %i s", (words, rate, pause, seconds) => {
    expect(estimatedDurationSeconds(words, rate, pause)).toBe(seconds);
  });

  it("counts characters in UTF-16 units while effects count code points", () => {
    const text = "😀 hi";
    expect(text.length).toBe(5);
    expect(remapTextEffects(text, `${text}!`, [effect(2, 4)])).toEqual([effect(2, 4)]);
  });
});

describe("engines and voices", () => {
  const engines: TtsEngineSummary[] = [
    { id: "azure", label: "Azure", location: "cloud", connected: true, provider: "azure", acknowledged: true },
    { id: "amazon", label: "Polly", location: "cloud", connected: false, provider: "amazon", acknowledged: false },
    { id: "native", label: "System", location: "local", connected: true, provider: null, acknowledged: true },
  ];

  it.each([
    ["azure", "azure"],
    ["amazon", "native"],
    ["", "native"],
    ["gone", "native"],
  ])("keeps %j only while it is connected, else takes the first local engine", (current, picked) => {
    expect(pickEngine(engines, current)).toBe(picked);
  });

  it("lists the voice languages sorted, without duplicates, blanks or multilingual", () => {
    const voices = [voice("a", "en-US"), voice("b", "multilingual", ["fr-FR", "de-DE"]), voice("c", ""), voice("d", "en-US", ["en-US"])];
    expect(voiceLanguages(voices)).toEqual(["de-DE", "en-US", "fr-FR"]);
  });

  it("filters voices by language and by the search text over name and languages", () => {
    const voices = [voice("a", "en-US", [], "Alice"), voice("b", "multilingual", ["fr-FR"], "Bernard"), voice("c", "fr-FR", [], "Chloé")];
    const ids = (filter: string, search: string) => visibleVoices(voices, filter, search).map((entry) => entry.id);
    expect(ids("all", "")).toEqual(["a", "b", "c"]);
    expect(ids("fr-FR", "")).toEqual(["b", "c"]);
    expect(ids("all", "  CHLO ")).toEqual(["c"]);
    expect(ids("all", "fr-fr")).toEqual(["b"]); // the languages list, not the single language, is searched
    expect(ids("de-DE", "")).toEqual([]);
  });
});

describe("the voice a document starts on", () => {
  // as the system engine lists them: the system's own language first, Mandarin and Cantonese by their own codes
  const listed = [voice("en-gb", "en-GB"), voice("af", "af"), voice("cmn", "cmn"), voice("en-us", "en-US"), voice("yue", "yue")];

  it.each([
    ["English text in an en-US project", "Read this aloud.", "en-US", "en-US", "en-us"],
    ["Chinese text in an en-US project", "今天的天气很好。", "en-US", "zh-CN", "cmn"],
    ["Chinese with a Latin name", "我们明天去 Taliven 开会。", "en-US", "zh-CN", "cmn"],
    ["English with one Chinese word", "The word for river is 河 in Chinese.", "en-US", "en-US", "en-us"],
    ["an empty document of no project", "", null, "en-US", "en-us"],
    ["a locale of which only the language is listed", "Hallo", "af-ZA", "af-ZA", "af"],
    ["a locale of which nothing is listed", "Bonjour", "fr-FR", "fr-FR", "en-gb"],
  ])("%s", (_case, text, projectLocale, locale, voiceId) => {
    expect(documentLocale(text, projectLocale)).toBe(locale);
    expect(defaultVoice(listed, documentLocale(text, projectLocale))?.id).toBe(voiceId);
  });

  it("finds a voice by any of its languages and has none to offer from an empty list", () => {
    expect(defaultVoice([voice("multi", "multilingual", ["de-DE", "zh-CN"])], "zh-CN")?.id).toBe("multi");
    expect(defaultVoice([voice("yue", "yue"), voice("zh", "zh-cmn")], "zh-CN")?.id).toBe("yue");
    expect(defaultVoice([], "zh-CN")).toBeUndefined();
  });
});

describe("requests", () => {
  it.each([
    ["a multilingual voice follows the project", voice("m", "multilingual"), "ms-MY", "ms-MY"],
    ["a multilingual voice without a project speaks en-US", voice("m", "multilingual"), null, "en-US"],
    ["another voice speaks its language", voice("g", "de-DE"), "en-US", "de-DE"],
    ["a voice without a language follows the project", voice("x", ""), "fr-FR", "fr-FR"],
  ])("%s", (_name, found, projectLocale, locale) => {
    expect(requestLocale(found, projectLocale)).toBe(locale);
  });

  it("keys the rendering with the fields in a fixed order, the text trimmed and empty choices as null", () => {
    const key = requestKey("  Hello  ", null, { ...controls, style: "", voiceEffect: "" });
    expect(key).toBe(
      '{"text":"Hello","locale":"en-US","engineId":"native","voiceId":"v1","rate":1.5,"pitch":0.3,"volume":80,' +
        '"wordPauseMs":100,"style":null,"styleDegree":1,"emphasis":"none","voiceEffect":null,"textEffects":[]}',
    );
    expect(requestKey("Hello", "en-US", controls)).toBe(key);
    expect(requestKey("Hello", "en-US", { ...controls, wordPauseMs: 150 })).not.toBe(key);
  });

  it.each([
    ["every control supported", allCapabilities, { rate: 1.5, pitch: 0.3, volume: 0.8 }],
    [
      "no rate, pitch or volume",
      { ...allCapabilities, supportsRate: false, supportsPitch: false, supportsVolume: false },
      { rate: 1, pitch: 0, volume: 1 },
    ],
  ])("sends the controls with %s", (_name, capabilities, expected) => {
    const request = synthesisRequest({
      projectId: "p", projectLocale: "en-US", text: " Hi ", controls: { ...controls, textEffects: [effect(0, 2)] },
      voice: voice("v1", "en-GB"), capabilities, cloudAcknowledged: false,
    });
    expect(request).toMatchObject({
      ...expected, text: "Hi", locale: "en-GB", selectionMode: "entire_document", outputFormat: "wav", style: null,
      voiceEffect: null, textEffects: [effect(0, 2)],
    });
  });
});

describe("text edits", () => {
  it.each([
    ["typing inside widens the range", "abcdef", "abcXdef", [effect(2, 5)], [effect(2, 6)]],
    ["typing right before moves it", "abcdef", "aXbcdef", [effect(2, 5)], [effect(3, 6)]],
    ["typing right after leaves it", "abcdef", "abcdeXf", [effect(2, 5)], [effect(2, 5)]],
    ["deleting the whole range removes it", "abcdef", "abf", [effect(2, 5)], []],
    ["deleting part of it shrinks it", "abcdef", "abdef", [effect(1, 4)], [effect(1, 3)]],
    ["an astral character before counts once", "ab", "😀ab", [effect(0, 2)], [effect(1, 3)]],
    ["an unchanged text keeps the list", "abc", "abc", [effect(0, 1)], [effect(0, 1)]],
  ])("%s", (_name, before, after, effects, expected) => {
    expect(remapTextEffects(before, after, effects)).toEqual(expected);
  });

  it.each([
    ["the selection when it is the match", "cat cat cat", 4, 7, 4],
    ["the first match after the selection", "cat cat cat", 0, 5, 8],
    ["from the start when nothing follows", "cat dog cat", 9, 11, 0],
  ])("replaces %s", (_name, text, start, end, at) => {
    const done = replaceNext(text, [], "cat", "cow", start, end);
    expect(done?.text).toBe(text.slice(0, at) + "cow" + text.slice(at + 3));
    expect([done?.selectionStart, done?.selectionEnd]).toEqual([at, at + 3]);
  });

  it("finds nothing without a match or without find text", () => {
    expect(replaceNext("abc", [], "x", "y", 0, 0)).toBeNull();
    expect(replaceNext("abc", [], "", "y", 0, 0)).toBeNull();
    expect(replaceAll("abc", [], "x", "y")).toBeNull();
    expect(replaceAll("abc", [], "", "y")).toBeNull();
  });

  it("replaces all in one pass when the replacement holds the find text, carrying effects through each step", () => {
    const done = replaceAll("a b a c", [effect(6, 7)], "a", "aa");
    expect(done?.text).toBe("aa b aa c");
    expect(done?.effects).toEqual([effect(8, 9)]);
  });
});
