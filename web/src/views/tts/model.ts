// The text-to-speech workspace's pure rules: its records, word counts and the duration estimate, the voice
// list filters, the request key and the synthesis and preview requests, and the text edits that carry the
// text effects along (find and replace included). The view's state and its commands live in the hooks.

import type { EngineLocation, ProviderId, TtsEngineSummary } from "../../bridge/types";

export type EmphasisLevel = "none" | "reduced" | "moderate" | "strong";
export type ExportFormat = "wav" | "mp4" | "ogg" | "webm";
export type PreparingKind = "document" | "preview" | "selection";
export type CloudAction = "synthesize" | "preview" | "selection";

export const EXPORT_FORMATS: ExportFormat[] = ["wav", "mp4", "ogg", "webm"];
export const EMPHASIS_LEVELS: EmphasisLevel[] = ["none", "reduced", "moderate", "strong"];

export interface TtsTextEffect {
  start: number;
  end: number;
  kind: string;
  value: string | null;
  voiceLocale: string | null;
}

export interface VoiceSummary {
  id: string;
  displayName: string;
  language: string;
  languages: string[];
  styles: string[];
  effects: string[];
  quality?: string | null;
  supportsEmphasis: boolean;
  supportsSayAs: boolean;
  supportsTextEffects: boolean;
  engineId?: string;
  location?: EngineLocation;
}

export interface TtsCapabilities {
  engineId?: string;
  supportsRate: boolean;
  supportsPitch: boolean;
  supportsVolume: boolean;
  supportsStyles: boolean;
  supportsEmphasis: boolean;
  supportsSayAs: boolean;
  supportsTextEffects: boolean;
  supportsVoiceEffects: boolean;
  outputFormats?: string[];
  maxInputChars?: number;
}

export interface AudioArtifact {
  id: string;
  jobId?: string | null;
  projectId?: string | null;
  absolutePath: string;
  waveformPeaks?: number[];
}

/** What the view saves as the project's synthesis settings, in this key order. */
export interface TtsWorkspaceSettings {
  engineId: string;
  voiceId: string;
  localeFilter: string;
  rate: number;
  pitch: number;
  volume: number;
  wordPauseMs: number;
  exportFormat: ExportFormat;
  style: string | null;
  styleDegree: number;
  emphasis: EmphasisLevel;
  voiceEffect: string | null;
  sayAs: string;
  textEffects: TtsTextEffect[];
}

/** The controls that shape the sound; the same values feed the key, the requests and the saved settings. */
export interface VoiceControls {
  engineId: string;
  voiceId: string;
  rate: number;
  pitch: number;
  volume: number;
  wordPauseMs: number;
  style: string;
  styleDegree: number;
  emphasis: EmphasisLevel;
  voiceEffect: string;
  textEffects: TtsTextEffect[];
}

/** The locale of every project the page creates, and of a document without a project. */
export const DEFAULT_LOCALE = "en-US";
/** Speaking pace of the estimate at speed 1. */
const WORDS_PER_MINUTE = 180;

const WHITE_SPACE = /\s+/u;

export function wordCount(text: string): number {
  const trimmed = text.trim();
  return trimmed === "" ? 0 : trimmed.split(WHITE_SPACE).length;
}

/** Seconds: 180 words a minute at speed 1, plus the pauses between words; at least 1 when there are words. */
export function estimatedDurationSeconds(words: number, rate: number, wordPauseMs: number): number {
  if (words === 0) return 0;
  return Math.max(1, Math.round((words / (WORDS_PER_MINUTE * rate)) * 60 + ((words - 1) * wordPauseMs) / 1000));
}

// ---- engines and voices ----------------------------------------------------------------------------

export function usableEngines(engines: TtsEngineSummary[]): TtsEngineSummary[] {
  return engines.filter((engine) => engine.location === "local" || engine.connected);
}

/** The engine to keep after the list arrives: the current one while it is connected, else the first local. */
export function pickEngine(engines: TtsEngineSummary[], current: string): string {
  if (current && engines.some((engine) => engine.id === current && engine.connected)) return current;
  return engines.find((engine) => engine.location === "local")?.id ?? "";
}

export function voiceLanguages(voices: VoiceSummary[]): string[] {
  const found = new Set<string>();
  for (const voice of voices) {
    const languages = voice.languages.length > 0 ? voice.languages : [voice.language];
    for (const language of languages) {
      if (language && language !== "multilingual") found.add(language);
    }
  }
  return [...found].sort();
}

/** How far into the text the script of the document is judged; the opening shows what it is written in. */
const SCRIPT_SAMPLE = 2000;

/**
 * The locale a document is read in: Chinese when at least half of the letters at its start are Han characters
 * (the page creates every project as "en-US", whatever is typed into it), else the project's locale.
 */
export function documentLocale(text: string, projectLocale: string | null): string {
  let letters = 0;
  let han = 0;
  let seen = 0;
  for (const character of text) {
    if (++seen > SCRIPT_SAMPLE) break;
    if (!/\p{L}/u.test(character)) continue;
    letters += 1;
    if (/\p{Script=Han}/u.test(character)) han += 1;
  }
  if (han > 0 && han * 2 >= letters) return "zh-CN";
  return projectLocale ?? DEFAULT_LOCALE;
}

/**
 * Languages that voices name by their own code while a locale names the macrolanguage: the system engine
 * lists Mandarin as "cmn" and Cantonese as "yue", a document's locale says "zh-CN".
 */
const MACROLANGUAGE: Record<string, string> = { cmn: "zh", yue: "zh", hak: "zh", nan: "zh", wuu: "zh", gan: "zh", hsn: "zh", zsm: "ms" };

const languageOf = (tag: string) => {
  const primary = tag.toLowerCase().split("-")[0];
  return MACROLANGUAGE[primary] ?? primary;
};

/** The voice a document starts on: one of its locale, else one of its language, else the first listed. */
export function defaultVoice(voices: VoiceSummary[], locale: string): VoiceSummary | undefined {
  const wanted = locale.toLowerCase();
  const language = languageOf(wanted);
  const tags = (voice: VoiceSummary) => [voice.language, ...voice.languages].map((tag) => tag.toLowerCase());
  return (
    voices.find((voice) => tags(voice).includes(wanted)) ??
    voices.find((voice) => tags(voice).some((tag) => languageOf(tag) === language)) ??
    voices[0]
  );
}

export function visibleVoices(voices: VoiceSummary[], localeFilter: string, search: string): VoiceSummary[] {
  const needle = search.trim().toLowerCase();
  return voices.filter((voice) => {
    if (localeFilter !== "all" && voice.language !== localeFilter && !voice.languages.includes(localeFilter)) {
      return false;
    }
    if (needle === "") return true;
    return `${voice.displayName} ${voice.languages.join(" ")}`.toLowerCase().includes(needle);
  });
}

export interface StudioSwitches {
  style: boolean;
  emphasis: boolean;
  voiceEffect: boolean;
  sayAs: boolean;
  textEffects: boolean;
}

export function studioSwitches(capabilities: TtsCapabilities | null, voice: VoiceSummary | undefined): StudioSwitches {
  if (!capabilities || !voice) return { style: false, emphasis: false, voiceEffect: false, sayAs: false, textEffects: false };
  return {
    style: capabilities.supportsStyles && voice.styles.length > 0,
    emphasis: capabilities.supportsEmphasis && voice.supportsEmphasis,
    voiceEffect: capabilities.supportsVoiceEffects && voice.effects.length > 0,
    sayAs: capabilities.supportsSayAs && voice.supportsSayAs,
    textEffects: capabilities.supportsTextEffects && voice.supportsTextEffects,
  };
}

export function normaliseExportFormat(value: unknown): ExportFormat {
  return EXPORT_FORMATS.includes(value as ExportFormat) ? (value as ExportFormat) : "wav";
}

export function cloudProvider(engine: TtsEngineSummary | undefined): ProviderId | null {
  return engine && engine.location === "cloud" ? engine.provider : null;
}

// ---- keys and requests -------------------------------------------------------------------------------

const orNull = (value: string) => (value === "" ? null : value);

/** The JSON text that names one rendering of the document; audio is reused only for an equal key. */
export function requestKey(text: string, projectLocale: string | null, controls: VoiceControls): string {
  return JSON.stringify({
    text: text.trim(),
    locale: projectLocale ?? DEFAULT_LOCALE,
    engineId: controls.engineId,
    voiceId: controls.voiceId,
    rate: controls.rate,
    pitch: controls.pitch,
    volume: controls.volume,
    wordPauseMs: controls.wordPauseMs,
    style: orNull(controls.style),
    styleDegree: controls.styleDegree,
    emphasis: controls.emphasis,
    voiceEffect: orNull(controls.voiceEffect),
    textEffects: controls.textEffects,
  });
}

/** A multilingual voice follows the project; any other voice speaks its own language. */
export function requestLocale(voice: VoiceSummary | undefined, projectLocale: string | null): string {
  const project = projectLocale ?? DEFAULT_LOCALE;
  if (!voice || voice.language === "multilingual") return project;
  return voice.language || project;
}

/** The speech controls as sent: 1, 0 and 1 for what the engine cannot change; loudness on the 0 to 1 scale. */
function sentControls(controls: VoiceControls, capabilities: TtsCapabilities | null) {
  return {
    rate: capabilities?.supportsRate === false ? 1 : controls.rate,
    pitch: capabilities?.supportsPitch === false ? 0 : controls.pitch,
    volume: capabilities?.supportsVolume === false ? 1 : controls.volume / 100,
  };
}

export function synthesisRequest(args: {
  projectId: string;
  projectLocale: string | null;
  text: string;
  controls: VoiceControls;
  voice: VoiceSummary | undefined;
  capabilities: TtsCapabilities | null;
  cloudAcknowledged: boolean;
}) {
  const { controls } = args;
  return {
    projectId: args.projectId,
    text: args.text.trim(),
    voiceId: controls.voiceId,
    engineId: controls.engineId,
    cloudAcknowledged: args.cloudAcknowledged,
    locale: requestLocale(args.voice, args.projectLocale),
    selectionMode: "entire_document",
    ...sentControls(controls, args.capabilities),
    wordPauseMs: controls.wordPauseMs,
    outputFormat: "wav",
    style: orNull(controls.style),
    styleDegree: controls.styleDegree,
    emphasis: controls.emphasis,
    voiceEffect: orNull(controls.voiceEffect),
    textEffects: controls.textEffects.map((effect) => ({ ...effect })),
  };
}

export function previewRequest(args: {
  projectId: string | null;
  projectLocale: string | null;
  text: string;
  textEffects: TtsTextEffect[];
  controls: VoiceControls;
  voice: VoiceSummary | undefined;
  capabilities: TtsCapabilities | null;
  cloudAcknowledged: boolean;
}) {
  const { controls } = args;
  return {
    projectId: args.projectId,
    text: args.text,
    voiceId: controls.voiceId,
    engineId: controls.engineId,
    cloudAcknowledged: args.cloudAcknowledged,
    locale: requestLocale(args.voice, args.projectLocale),
    ...sentControls(controls, args.capabilities),
    wordPauseMs: controls.wordPauseMs,
    style: orNull(controls.style),
    styleDegree: controls.styleDegree,
    emphasis: controls.emphasis,
    voiceEffect: orNull(controls.voiceEffect),
    textEffects: args.textEffects.map((effect) => ({ ...effect })),
  };
}

export function workspaceSettings(
  controls: VoiceControls,
  extra: { localeFilter: string; exportFormat: ExportFormat; sayAs: string },
): TtsWorkspaceSettings {
  return {
    engineId: controls.engineId,
    voiceId: controls.voiceId,
    localeFilter: extra.localeFilter,
    rate: controls.rate,
    pitch: controls.pitch,
    volume: controls.volume,
    wordPauseMs: controls.wordPauseMs,
    exportFormat: extra.exportFormat,
    style: orNull(controls.style),
    styleDegree: controls.styleDegree,
    emphasis: controls.emphasis,
    voiceEffect: orNull(controls.voiceEffect),
    sayAs: extra.sayAs,
    textEffects: controls.textEffects,
  };
}

// ---- text edits and effects ------------------------------------------------------------------------

const codePoints = (text: string) => Array.from(text);

/** Moves the effects through one edit; positions count code points. */
export function remapTextEffects(oldText: string, newText: string, effects: TtsTextEffect[]): TtsTextEffect[] {
  if (oldText === newText || effects.length === 0) return effects;
  const before = codePoints(oldText);
  const after = codePoints(newText);
  let prefix = 0;
  while (prefix < before.length && prefix < after.length && before[prefix] === after[prefix]) prefix += 1;
  let suffix = 0;
  while (
    suffix < before.length - prefix &&
    suffix < after.length - prefix &&
    before[before.length - 1 - suffix] === after[after.length - 1 - suffix]
  ) {
    suffix += 1;
  }
  const oldEnd = before.length - suffix;
  const newEnd = after.length - suffix;
  const delta = newEnd - oldEnd;
  const kept: TtsTextEffect[] = [];
  for (const effect of effects) {
    let { start, end } = effect;
    if (end <= prefix) {
      // before the change: stays
    } else if (start >= oldEnd) {
      start += delta;
      end += delta;
    } else {
      start = Math.min(start, prefix);
      end = end > oldEnd ? end + delta : newEnd;
    }
    start = Math.min(Math.max(start, 0), after.length);
    end = Math.min(Math.max(end, start), after.length);
    if (start < end) kept.push({ ...effect, start, end });
  }
  return kept;
}

export interface TextEdit {
  text: string;
  effects: TtsTextEffect[];
}

export interface ReplaceNextResult extends TextEdit {
  /** The inserted replacement, in UTF-16 offsets, to be selected. */
  selectionStart: number;
  selectionEnd: number;
}

/**
 * Replaces the selection when it is the find text, else the first match at or after the selection's end,
 * else the first from the start. Null when nothing matches.
 */
export function replaceNext(
  text: string,
  effects: TtsTextEffect[],
  find: string,
  replacement: string,
  selectionStart: number,
  selectionEnd: number,
): ReplaceNextResult | null {
  if (find === "") return null;
  let at = -1;
  if (text.slice(selectionStart, selectionEnd) === find) at = selectionStart;
  if (at < 0) at = text.indexOf(find, selectionEnd);
  if (at < 0) at = text.indexOf(find);
  if (at < 0) return null;
  const next = text.slice(0, at) + replacement + text.slice(at + find.length);
  return {
    text: next,
    effects: remapTextEffects(text, next, effects),
    selectionStart: at,
    selectionEnd: at + replacement.length,
  };
}

/** Replaces every match in one pass from the start; a replacement holding the find text is not searched again. */
export function replaceAll(text: string, effects: TtsTextEffect[], find: string, replacement: string): TextEdit | null {
  if (find === "") return null;
  let current = text;
  let carried = effects;
  let from = 0;
  let replaced = false;
  for (let at = current.indexOf(find, from); at >= 0; at = current.indexOf(find, from)) {
    const next = current.slice(0, at) + replacement + current.slice(at + find.length);
    carried = remapTextEffects(current, next, carried);
    current = next;
    from = at + replacement.length;
    replaced = true;
  }
  return replaced ? { text: current, effects: carried } : null;
}

// ---- playback ----------------------------------------------------------------------------------------

/** Percent of the audio played: 0 without a usable position and duration, else clamped to 0..100. */
export function playbackProgress(position: number, duration: number): number {
  if (!Number.isFinite(position) || !Number.isFinite(duration) || duration <= 0) return 0;
  return Math.min(100, Math.max(0, (position / duration) * 100));
}

/** Bar height in percent for one waveform peak. */
export function peakHeight(peak: number): number {
  return Math.max(4, Math.min(100, peak * 100));
}
