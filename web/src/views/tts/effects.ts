// The text effects' pure rules: the target range of a selection (UTF-16 offsets to code points), adding
// and removing effects, the value of an effect on a range, the colours of the highlights, the pieces of the
// highlight layer, and where the selection menu opens. Edits carry effects along in model.ts.

import type { TtsTextEffect } from "./model";

export type TextEffectKind =
  | "say_as"
  | "mute"
  | "beep"
  | "rate"
  | "pitch"
  | "volume"
  | "emphasis"
  | "style"
  | "voice_effect"
  | "soft"
  | "breath"
  | "whisper"
  | "drc"
  | "timbre"
  | "voice";

export const effectColors: Record<TextEffectKind, string> = {
  say_as: "#7c3aed",
  mute: "#64748b",
  beep: "#dc2626",
  rate: "#2563eb",
  pitch: "#9333ea",
  volume: "#0891b2",
  emphasis: "#d97706",
  style: "#db2777",
  voice_effect: "#ea580c",
  soft: "#0f766e",
  breath: "#0284c7",
  whisper: "#4f46e5",
  drc: "#16a34a",
  timbre: "#c026d3",
  voice: "#1d4ed8",
};

export const SAY_AS_VALUES = ["digits", "cardinal", "ordinal", "date", "characters", "telephone"] as const;

const colorOf = (kind: string) => effectColors[kind as TextEffectKind] ?? effectColors.mute;

/** Code points of a text. */
export const codePointLength = (text: string) => Array.from(text).length;

export interface EffectRange {
  start: number;
  end: number;
}

/** The range an effect goes to: the given one, else the selection in code points, else none. */
export function effectTargetRange(
  text: string,
  selection: { start: number; end: number } | null,
  range?: EffectRange | null,
): EffectRange | null {
  if (range) return range.start < range.end ? range : null;
  if (!selection || selection.end <= selection.start) return null;
  const start = codePointLength(text.slice(0, selection.start));
  return { start, end: start + codePointLength(text.slice(selection.start, selection.end)) };
}

const sameRange = (effect: EffectRange, range: EffectRange) => effect.start === range.start && effect.end === range.end;
const exclusive = (kind: string) => kind === "mute" || kind === "beep";

export type AddResult = { effects: TtsTextEffect[] } | { refused: "tts.selectTextForEffect" | "tts.effectOverlap" };

/** Adds an effect on a range: one per kind on a range, mute and beep exclusive, no partial overlap. */
export function addTextEffect(
  effects: readonly TtsTextEffect[],
  target: EffectRange | null,
  kind: TextEffectKind,
  value: string | null = null,
  voiceLocale: string | null = null,
): AddResult {
  if (!target) return { refused: "tts.selectTextForEffect" };
  const overlapping = effects.some(
    (effect) => effect.start < target.end && effect.end > target.start && !sameRange(effect, target),
  );
  if (overlapping) return { refused: "tts.effectOverlap" };
  const kept = effects.filter(
    (effect) => !(sameRange(effect, target) && (effect.kind === kind || (exclusive(kind) && exclusive(effect.kind)))),
  );
  const next = [...kept, { start: target.start, end: target.end, kind, value, voiceLocale }];
  next.sort((a, b) => a.start - b.start || a.end - b.end);
  return { effects: next };
}

export function removeEffectAt(effects: readonly TtsTextEffect[], index: number): TtsTextEffect[] {
  return effects.filter((_, position) => position !== index);
}

export function removeEffectKind(effects: readonly TtsTextEffect[], range: EffectRange, kind: string): TtsTextEffect[] {
  return effects.filter((effect) => !(sameRange(effect, range) && effect.kind === kind));
}

export function removeRangeEffects(effects: readonly TtsTextEffect[], range: EffectRange): TtsTextEffect[] {
  return effects.filter((effect) => !sameRange(effect, range));
}

/** The value of the effect of a kind on exactly a range, else the fallback. */
export function effectValueFor(
  effects: readonly TtsTextEffect[],
  range: EffectRange | null,
  kind: string,
  fallback: string | null,
): string | null {
  if (!range) return fallback;
  const found = effects.find((effect) => sameRange(effect, range) && effect.kind === kind);
  return found ? found.value : fallback;
}

/** A highlight's background: the colour for one effect, equal gradient bands for several. */
export function effectHighlightBackground(kinds: readonly string[]): string {
  if (kinds.length === 1) return `${colorOf(kinds[0])}38`;
  const band = 100 / kinds.length;
  const stops = kinds.map((kind, i) => {
    const color = `${colorOf(kind)}45`;
    return `${color} ${(i * band).toFixed(2).replace(/\.00$/, "")}%, ${color} ${((i + 1) * band).toFixed(2).replace(/\.00$/, "")}%`;
  });
  return `linear-gradient(135deg, ${stops.join(", ")})`;
}

export interface HighlightPiece {
  text: string;
  /** The 1-based list positions of the effects on this piece; empty for plain text. */
  positions: number[];
  kinds: string[];
}

/** The document cut into plain pieces and the ranges that carry effects (which never overlap partly). */
export function highlightPieces(text: string, effects: readonly TtsTextEffect[]): HighlightPiece[] {
  const points = Array.from(text);
  const ranges: { start: number; end: number; positions: number[]; kinds: string[] }[] = [];
  effects.forEach((effect, index) => {
    const last = ranges[ranges.length - 1];
    if (last && last.start === effect.start && last.end === effect.end) {
      last.positions.push(index + 1);
      last.kinds.push(effect.kind);
    } else {
      ranges.push({ start: effect.start, end: effect.end, positions: [index + 1], kinds: [effect.kind] });
    }
  });
  const pieces: HighlightPiece[] = [];
  let at = 0;
  for (const range of ranges) {
    const start = Math.max(range.start, at);
    const end = Math.min(range.end, points.length);
    if (start >= end) continue;
    if (start > at) pieces.push({ text: points.slice(at, start).join(""), positions: [], kinds: [] });
    pieces.push({ text: points.slice(start, end).join(""), positions: range.positions, kinds: range.kinds });
    at = end;
  }
  // a closing line break needs something after it, or the layer would end one line short of the textarea
  const rest = points.slice(at).join("") + (text.endsWith("\n") ? "\u200b" : "");
  if (rest) pieces.push({ text: rest, positions: [], kinds: [] });
  return pieces;
}

/** Window widths from which the detail panel opens beside the menu rather than in its place. */
export const SIDE_BY_SIDE_WIDTH = 700;
/** The menu with an open detail panel beside it. */
const MENU_WITH_DETAIL = 660;
/** Room the detail panel takes on the left, plus the window margin. */
const LEFT_DETAIL_ROOM = 352;
const MARGIN = 12;
/** The primary panel's width and a menu's tallest height, plus the margin. */
const MENU_WIDTH_ROOM = 322;
const MENU_HEIGHT_ROOM = 460;

export interface MenuPlacement {
  x: number;
  y: number;
  detailSide: "left" | "right";
}

/** Where the selection menu opens for a pointer position in a window. */
export function menuPlacement(x: number, y: number, width: number, height: number): MenuPlacement {
  const px = Number.isFinite(x) ? x : MARGIN;
  const py = Number.isFinite(y) ? y : MARGIN;
  const detailSide = width >= SIDE_BY_SIDE_WIDTH && px + MENU_WITH_DETAIL > width ? "left" : "right";
  const low = detailSide === "left" ? LEFT_DETAIL_ROOM : MARGIN;
  const clamp = (value: number, min: number, max: number) => Math.max(min, Math.min(value, max));
  return {
    x: clamp(px, low, width - MENU_WIDTH_ROOM),
    y: clamp(py, MARGIN, height - MENU_HEIGHT_ROOM),
    detailSide,
  };
}
