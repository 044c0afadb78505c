// The text effects' rules as tables: adding (same kind replaced, mute replacing beep, partial overlap
// refused, no target), selections in UTF-16 turned into code points (an astral first character), the
// highlight colours and labels, and where the selection menu opens around 700 px and near the edges.

import { describe, expect, it } from "vitest";
import {
  addTextEffect,
  effectHighlightBackground,
  effectTargetRange,
  effectValueFor,
  highlightPieces,
  menuPlacement,
  removeEffectKind,
  removeRangeEffects,
  type AddResult,
  type TextEffectKind,
} from "./effects";
import type { TtsTextEffect } from "./model";

const effect = (start: number, end: number, kind: string, value: string | null = null): TtsTextEffect => ({
  start, end, kind, value, voiceLocale: null,
});
const summary = (result: AddResult) =>
  "refused" in result ? result.refused : result.effects.map((e) => `${e.start}-${e.end} ${e.kind}${e.value ? `=${e.value}` : ""}`);

describe("text effects", () => {
  it("add an effect per kind and range, and refuse what cannot be added", () => {
    const cases: { name: string; list: TtsTextEffect[]; target: { start: number; end: number } | null; kind: TextEffectKind; value?: string; result: string | string[] }[] = [
      { name: "to an empty list", list: [], target: { start: 2, end: 5 }, kind: "rate", value: "2", result: ["2-5 rate=2"] },
      { name: "a second speed replaces the first", list: [effect(2, 5, "rate", "1.5")], target: { start: 2, end: 5 }, kind: "rate", value: "2", result: ["2-5 rate=2"] },
      { name: "mute replaces beep", list: [effect(2, 5, "beep"), effect(2, 5, "rate", "2")], target: { start: 2, end: 5 }, kind: "mute", result: ["2-5 rate=2", "2-5 mute"] },
      { name: "other kinds on the range stay", list: [effect(2, 5, "whisper")], target: { start: 2, end: 5 }, kind: "rate", value: "2", result: ["2-5 whisper", "2-5 rate=2"] },
      { name: "kept sorted by start, then end", list: [effect(6, 9, "soft")], target: { start: 0, end: 3 }, kind: "drc", result: ["0-3 drc", "6-9 soft"] },
      { name: "touching ranges do not overlap", list: [effect(0, 3, "soft")], target: { start: 3, end: 6 }, kind: "soft", result: ["0-3 soft", "3-6 soft"] },
      { name: "a partly overlapping emphasis is refused", list: [effect(2, 5, "rate", "2")], target: { start: 4, end: 8 }, kind: "emphasis", value: "strong", result: "tts.effectOverlap" },
      { name: "a range inside another is refused", list: [effect(2, 8, "rate", "2")], target: { start: 3, end: 4 }, kind: "mute", result: "tts.effectOverlap" },
      { name: "no target", list: [], target: null, kind: "mute", result: "tts.selectTextForEffect" },
    ];
    for (const c of cases) expect(summary(addTextEffect(c.list, c.target, c.kind, c.value ?? null)), c.name).toEqual(c.result);
  });

  it("turn a UTF-16 selection into code points", () => {
    const astral = "😀 fast words";
    const cases: { text: string; selection: { start: number; end: number } | null; range: { start: number; end: number } | null }[] = [
      { text: "fast words", selection: { start: 5, end: 10 }, range: { start: 5, end: 10 } },
      // the emoji is two UTF-16 units and one code point
      { text: astral, selection: { start: 3, end: 7 }, range: { start: 2, end: 6 } },
      { text: astral, selection: { start: 0, end: 2 }, range: { start: 0, end: 1 } },
      { text: astral, selection: { start: 4, end: 4 }, range: null },
      { text: astral, selection: null, range: null },
    ];
    for (const c of cases) expect(effectTargetRange(c.text, c.selection), JSON.stringify(c.selection)).toEqual(c.range);
    expect(effectTargetRange(astral, { start: 0, end: 2 }, { start: 6, end: 11 })).toEqual({ start: 6, end: 11 });
  });

  it("remove by kind and range, and read a range's value", () => {
    const list = [effect(0, 4, "rate", "2"), effect(0, 4, "emphasis", "strong"), effect(6, 9, "rate", "0.5")];
    expect(removeEffectKind(list, { start: 0, end: 4 }, "emphasis").map((e) => e.kind)).toEqual(["rate", "rate"]);
    expect(removeRangeEffects(list, { start: 0, end: 4 })).toEqual([list[2]]);
    expect([
      effectValueFor(list, { start: 6, end: 9 }, "rate", "1"),
      effectValueFor(list, { start: 6, end: 8 }, "rate", "1"),
      effectValueFor(list, null, "rate", "1"),
    ]).toEqual(["0.5", "1", "1"]);
  });

  it("colour highlights and number them by list position", () => {
    expect(effectHighlightBackground(["rate"])).toBe("#2563eb38");
    expect(effectHighlightBackground(["rate", "whisper"])).toBe(
      "linear-gradient(135deg, #2563eb45 0%, #2563eb45 50%, #4f46e545 50%, #4f46e545 100%)",
    );
    expect(effectHighlightBackground(["mute", "soft", "drc"])).toBe(
      "linear-gradient(135deg, #64748b45 0%, #64748b45 33.33%, #0f766e45 33.33%, #0f766e45 66.67%, #16a34a45 66.67%, #16a34a45 100%)",
    );
    const pieces = highlightPieces("😀 fast and slow\n", [effect(2, 6, "rate", "2"), effect(2, 6, "whisper"), effect(11, 15, "mute")]);
    expect(pieces.map((piece) => [piece.text, piece.positions.join(" · ")])).toEqual([
      ["😀 ", ""],
      ["fast", "1 · 2"],
      [" and ", ""],
      ["slow", "3"],
      ["\n\u200b", ""],
    ]);
  });

  it("open the menu at the pointer, inside the window, with the detail panel on the side with room", () => {
    const cases: { pointer: [number, number]; window: [number, number]; placed: [number, number, "left" | "right"] }[] = [
      { pointer: [100, 100], window: [1440, 900], placed: [100, 100, "right"] },
      // no room for the detail panel on the right
      { pointer: [900, 100], window: [1440, 900], placed: [900, 100, "left"] },
      { pointer: [1400, 880], window: [1440, 900], placed: [1118, 440, "left"] },
      { pointer: [200, 100], window: [700, 620], placed: [352, 100, "left"] },
      // under 700 px the detail panel takes the primary panel's place
      { pointer: [200, 100], window: [699, 620], placed: [200, 100, "right"] },
      { pointer: [600, 5], window: [699, 620], placed: [377, 12, "right"] },
      { pointer: [Number.NaN, Number.POSITIVE_INFINITY], window: [1440, 900], placed: [12, 12, "right"] },
    ];
    for (const c of cases) {
      const placed = menuPlacement(c.pointer[0], c.pointer[1], c.window[0], c.window[1]);
      expect([placed.x, placed.y, placed.detailSide], JSON.stringify(c)).toEqual(c.placed);
    }
  });
});
