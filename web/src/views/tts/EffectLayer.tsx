// What shows the text effects: the highlight layer over the document (same box and text as the textarea,
// transparent text, following its scrolling) and the legend under it, whose entries remove an effect on a
// click and open the selection menu on a right-click.

import { useEffect, useRef, type CSSProperties, type RefObject } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { nextRowLanding, useFocusLanding } from "../../shell/focusLanding";
import { effectColors, effectHighlightBackground, highlightPieces, type TextEffectKind } from "./effects";
import type { TtsTextEffect, VoiceSummary } from "./model";
import type { RefusedPart } from "./refusal";
import type { TextEffectsModel } from "./useTextEffects";

export function EffectHighlights({
  text,
  effects,
  textareaRef,
}: {
  text: string;
  effects: TtsTextEffect[];
  textareaRef: RefObject<HTMLTextAreaElement | null>;
}) {
  const layer = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const area = textareaRef.current;
    if (!area) return;
    const follow = () => {
      if (layer.current) {
        layer.current.scrollTop = area.scrollTop;
        layer.current.scrollLeft = area.scrollLeft;
      }
    };
    follow();
    area.addEventListener("scroll", follow);
    return () => area.removeEventListener("scroll", follow);
  }, [textareaRef, effects.length]);

  if (effects.length === 0) return null;
  return (
    <div ref={layer} className="document-effect-highlights" aria-hidden="true">
      {highlightPieces(text, effects).map((piece, index) =>
        piece.positions.length === 0 ? (
          <span key={index}>{piece.text}</span>
        ) : (
          <mark key={index} className="document-effect-highlight" style={{ background: effectHighlightBackground(piece.kinds) }}>
            {piece.text}
            <span className="document-effect-highlight__label">{piece.positions.join(" · ")}</span>
          </mark>
        ),
      )}
    </div>
  );
}

export function EffectLegend({
  text,
  effects,
  voices,
  editor,
  textareaRef,
  refused,
}: {
  text: string;
  effects: TtsTextEffect[];
  voices: VoiceSummary[];
  editor: TextEffectsModel;
  textareaRef: RefObject<HTMLTextAreaElement | null>;
  /** what the last refusal named: every effect, or the emphasis effects alone */
  refused: ReadonlySet<RefusedPart>;
}) {
  const { t } = useI18n();
  const list = useRef<HTMLDivElement>(null);
  const land = useFocusLanding();
  if (effects.length === 0) return null;
  const points = Array.from(text);
  return (
    <section className="document-effect-indicators" aria-label={t("tts.selectionEffects")}>
      <h2>{t("tts.effectLegend")}</h2>
      <div ref={list} className="document-effect-indicators__list">
        {effects.map((effect, index) => {
          const shown =
            effect.kind === "voice" ? (voices.find((voice) => voice.id === effect.value)?.displayName ?? effect.value) : effect.value;
          const named = refused.has("effects") || (refused.has("emphasisEffects") && effect.kind === "emphasis");
          return (
            <button
              key={`${effect.start}-${effect.end}-${effect.kind}`}
              type="button"
              className={named ? "is-refused" : undefined}
              aria-invalid={named || undefined}
              title={t("tts.removeEffect")}
              style={{ "--effect-color": effectColors[effect.kind as TextEffectKind] ?? effectColors.mute } as CSSProperties}
              onClick={(event) => {
                // the next entry, else the one before, else the document the effects belong to
                land(nextRowLanding(list.current, event.currentTarget, "button", [""], () => textareaRef.current));
                editor.removeEffect(index);
              }}
              onContextMenu={(event) => {
                event.preventDefault();
                editor.openMenu(effect.start, effect.end, event.clientX, event.clientY);
              }}
            >
              <span>
                {index + 1}. {t(`tts.effect.${effect.kind}`)}
              </span>
              <q>{points.slice(effect.start, effect.end).join("")}</q>
              {shown ? <span className="document-effect-indicators__value">{shown}</span> : null}
              <span aria-hidden="true">×</span>
            </button>
          );
        })}
      </div>
    </section>
  );
}
