// Which parts of the workspace a refused synthesis or preview names: the core refuses with the field it
// checked, and the page outlines the controls behind that field so "Check the highlighted values" points at
// something.

import { isAppError } from "../../state/errors";

export type RefusedPart =
  | "voice" | "rate" | "pitch" | "volume" | "style" | "emphasis" | "voiceEffect" | "effects" | "emphasisEffects";

/** The settings that decide which of a field's controls were the ones refused. */
export interface RefusalSettings {
  rate: number;
  pitch: number;
  /** in percent, as the volume control shows it */
  volume: number;
  style: string;
  emphasis: string;
  voiceEffect: string;
  effectCount: number;
}

/** The field a validation refusal names, or null for any other failure. */
export function refusedField(failure: unknown): string | null {
  if (!isAppError(failure) || failure.code !== "validation_failed") return null;
  return failure.safeDetails?.field ?? null;
}

export function refusedParts(field: string | null, s: RefusalSettings): Set<RefusedPart> {
  const parts = new Set<RefusedPart>();
  const add = (part: RefusedPart, when = true) => when && parts.add(part);
  switch (field) {
    case "synthesis":
    case "unsupported_tts_control":
      add("rate", s.rate !== 1);
      add("pitch", s.pitch !== 0);
      add("volume", s.volume !== 100);
      break;
    case "unsupported_tts_feature":
      add("style", s.style !== "");
      add("emphasis", s.emphasis !== "none");
      add("voiceEffect", s.voiceEffect !== "");
      add("effects", s.effectCount > 0);
      break;
    case "emphasis":
      add("emphasisEffects");
      break;
    case "tts_text_effect":
    case "text_effect":
    case "text_effects":
      add("effects");
      break;
    case "style":
      add("style");
      break;
    case "voice_effect":
      add("voiceEffect");
      break;
    case "voice":
    case "engine":
      add("voice");
      break;
  }
  return parts;
}
