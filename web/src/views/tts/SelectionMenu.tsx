// The menu a right-click on selected text opens: play the selection, give it another voice, its own speed,
// tone and loudness (engine panel) and its effects (effect panel), or clear its effects. Pointer presses
// inside stay inside; a press outside, Escape or its close button closes it. Opened, it takes the focus and
// keeps Tab inside; closed, it gives the focus back to where it was opened from.

import { useEffect, useRef, type CSSProperties, type ReactNode } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { enterDialog, leaveDialog } from "../../shell/focusLanding";
import { Icon } from "../../shell/Icon";
import { focusableIn } from "../../shell/Modal";
import { SAY_AS_VALUES } from "./effects";
import { RangeControl } from "./Inspector";
import { EMPHASIS_LEVELS } from "./model";
import type { TextEffectsModel } from "./useTextEffects";
import type { TtsWorkspaceModel } from "./useTtsWorkspace";

/** Kinds the engine panel sets and the voice select sets; the effects badge counts the others. */
const ENGINE_KINDS = new Set(["voice", "rate", "pitch", "volume"]);

export function SelectionContextMenu({ model, editor }: { model: TtsWorkspaceModel; editor: TextEffectsModel }) {
  const { t } = useI18n();
  const { menu, detail } = editor;
  const root = useRef<HTMLDivElement>(null);
  const close = editor.closeMenu;
  const isOpen = menu !== null;

  useEffect(() => {
    const element = root.current;
    if (!isOpen || !element) return;
    const opener = enterDialog(element);
    const play = element.querySelector<HTMLButtonElement>(".selection-context-menu__play:not(:disabled)");
    (play ?? focusableIn(element)[0])?.focus();
    // the menu's own controls are gone with it: their focus goes back; a focus put elsewhere stays there
    return () => leaveDialog(element, opener);
  }, [isOpen]);

  useEffect(() => {
    if (!menu) return;
    const onPointer = (event: PointerEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) close();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        close();
        return;
      }
      const element = root.current;
      if (event.key !== "Tab" || !element || !element.contains(document.activeElement)) return;
      // Tab goes round the menu's controls, as in a dialog; taken anew, since the panels change
      const focusable = focusableIn(element);
      const index = focusable.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey ? (index <= 0 ? focusable.length - 1 : index - 1) : index === focusable.length - 1 ? 0 : index + 1;
      event.preventDefault();
      focusable[next]?.focus();
    };
    window.addEventListener("pointerdown", onPointer);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("pointerdown", onPointer);
      window.removeEventListener("keydown", onKey);
    };
  }, [menu, close]);

  if (!menu) return null;
  const { voices, voiceId, selectedVoice, capabilities, switches, busy, preparing, rate, pitch, volume, sayAs, engineId } = model;
  const number = (kind: string, fallback: number) => {
    const value = Number(editor.valueFor(kind, null));
    return editor.valueFor(kind, null) === null || !Number.isFinite(value) ? fallback : value;
  };
  const speed = number("rate", rate);
  const tone = number("pitch", pitch);
  const loudness = Math.round(number("volume", volume / 100) * 100);
  const otherEffects = model.textEffects.filter(
    (effect) => effect.start === menu.start && effect.end === menu.end && !ENGINE_KINDS.has(effect.kind),
  ).length;
  const preparingSelection = preparing === "selection";
  const range = { start: menu.start, end: menu.end };

  const header = (
    <header className="selection-context-menu__header">
      <span>{t("tts.selectedText")}</span>
      <q>{menu.text}</q>
      <button type="button" className="icon-button" aria-label={t("common.close")} onClick={close}>
        ×
      </button>
    </header>
  );
  const toggle = (panel: "engine" | "effect") => editor.setDetail(detail === panel ? null : panel);

  const primary = (
    <div className="selection-context-menu__panel selection-context-menu__primary">
      {header}
      <button
        type="button"
        className="primary-button selection-context-menu__play"
        aria-label={preparingSelection ? t("tts.preparingVoice") : undefined}
        disabled={!selectedVoice || busy || preparing !== null}
        onClick={editor.playSelection}
      >
        {preparingSelection ? <span className="loading-spinner" aria-hidden="true" /> : <Icon name="play" size={16} />}
        {t("tts.playSelection")}
      </button>
      {voices.length > 1 ? (
        <label className="inspector-field">
          <span>{t("tts.selectionVoice")}</span>
          <select
            value={editor.valueFor("voice", voiceId) ?? voiceId}
            onChange={(event) => {
              const voice = voices.find((entry) => entry.id === event.target.value);
              if (voice) editor.addEffect("voice", voice.id, range, voice.language);
            }}
          >
            {voices.map((voice) => (
              <option key={voice.id} value={voice.id}>
                {voice.displayName} — {voice.language}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      <button type="button" className="selection-context-menu__section" aria-expanded={detail === "engine"} onClick={() => toggle("engine")}>
        <strong>{t("tts.engine")}</strong>
        <span>
          {speed.toFixed(2)}× · {tone.toFixed(1)} · {loudness}%
        </span>
        <Icon name="chevronRight" size={16} />
      </button>
      <button type="button" className="selection-context-menu__section" aria-expanded={detail === "effect"} onClick={() => toggle("effect")}>
        <strong>{t("tts.effects")}</strong>
        <span>{t("tts.effectSettings")}</span>
        {otherEffects > 0 ? <span className="selection-context-menu__badge">{otherEffects}</span> : null}
        <Icon name="chevronRight" size={16} />
      </button>
      <button type="button" className="secondary-button" onClick={editor.clearMenuRange}>
        {t("tts.clearSelectionEffects")}
      </button>
    </div>
  );

  let detailPanel: ReactNode = null;
  if (detail === "engine") {
    detailPanel = (
      <section className="selection-context-menu__panel selection-engine-panel" aria-label={t("tts.selectionEngineSettings")}>
        {header}
        {capabilities?.supportsRate ? (
          <RangeControl label={t("tts.selectionSpeed")} value={speed} min={0.5} max={2} step={0.05} shown={`${speed.toFixed(2)}×`}
            onChange={(value) => editor.addEffect("rate", String(value), range)} />
        ) : null}
        {capabilities?.supportsPitch ? (
          <RangeControl label={t("tts.selectionTone")} value={tone} min={-1} max={1} step={0.1} shown={tone.toFixed(1)}
            onChange={(value) => editor.addEffect("pitch", String(value), range)} />
        ) : null}
        {capabilities?.supportsVolume ? (
          <RangeControl label={t("tts.selectionLoudness")} value={loudness} min={0} max={100} step={5} shown={`${loudness}%`}
            onChange={(value) => editor.addEffect("volume", String(value / 100), range)} />
        ) : null}
      </section>
    );
  } else if (detail === "effect") {
    const timbre = number("timbre", 0);
    detailPanel = (
      <section className="selection-context-menu__panel selection-effect-panel" aria-label={t("tts.selectionEffectSettings")}>
        {header}
        <h3>{t("tts.localVoiceEffects")}</h3>
        <p className="control-help">{t("tts.localVoiceEffectsDescription")}</p>
        <div className="selection-context-menu__effects">
          <button type="button" className="secondary-button" onClick={() => editor.addEffect("soft", null, range)}>{t("tts.speakSoftly")}</button>
          <button type="button" className="secondary-button" onClick={() => editor.addEffect("breath", null, range)}>{t("tts.addBreath")}</button>
          <button type="button" className="secondary-button" onClick={() => editor.addEffect("whisper", null, range)}>{t("tts.whisperEffect")}</button>
          <button type="button" className="secondary-button" onClick={() => editor.addEffect("drc", null, range)}>{t("tts.drcEffect")}</button>
        </div>
        <RangeControl label={t("tts.selectionTimbre")} value={timbre} min={-1} max={1} step={0.1} shown={timbre.toFixed(1)}
          onChange={(value) => editor.addEffect("timbre", String(value), range)} />
        <label className="inspector-field">
          <span>{t("tts.emphasis")}</span>
          <select
            value={editor.valueFor("emphasis", "none") ?? "none"}
            onChange={(event) =>
              event.target.value === "none" ? editor.removeKindOnMenu("emphasis") : editor.addEffect("emphasis", event.target.value, range)
            }
          >
            {EMPHASIS_LEVELS.map((level) => (
              <option key={level} value={level}>{t(`tts.emphasis.${level}`)}</option>
            ))}
          </select>
          <span className="control-help">{t("tts.emphasisSelectionDescription")}</span>
        </label>
        {switches.style ? (
          <label className="inspector-field">
            <span>{t("tts.speakingStyle")}</span>
            <select value={editor.valueFor("style", selectedVoice?.styles[0] ?? "") ?? ""} onChange={(event) => editor.addEffect("style", event.target.value, range)}>
              {selectedVoice?.styles.map((name) => <option key={name} value={name}>{name}</option>)}
            </select>
          </label>
        ) : null}
        {switches.sayAs ? (
          <label className="inspector-field">
            <span>{t("tts.pronounceAs")}</span>
            <select value={editor.valueFor("say_as", sayAs) ?? sayAs} onChange={(event) => editor.addEffect("say_as", event.target.value, range)}>
              {SAY_AS_VALUES.map((value) => <option key={value} value={value}>{t(`tts.sayAs.${value}`)}</option>)}
            </select>
          </label>
        ) : null}
        {switches.voiceEffect && engineId === "amazon" ? (
          <label className="inspector-field">
            <span>{t("tts.voiceEffect")}</span>
            <select value={editor.valueFor("voice_effect", selectedVoice?.effects[0] ?? "") ?? ""} onChange={(event) => editor.addEffect("voice_effect", event.target.value, range)}>
              {selectedVoice?.effects.map((name) => <option key={name} value={name}>{name}</option>)}
            </select>
          </label>
        ) : null}
        {switches.textEffects ? (
          <div className="selection-context-menu__effects">
            <button type="button" className="secondary-button" onClick={() => editor.addEffect("mute", null, range)}>{t("tts.muteSelection")}</button>
            <button type="button" className="secondary-button" onClick={() => editor.addEffect("beep", null, range)}>{t("tts.beepSelection")}</button>
          </div>
        ) : null}
      </section>
    );
  }

  const classes = [
    "selection-context-menu",
    `selection-context-menu--${menu.detailSide}`,
    detail ? "selection-context-menu--detail" : "",
  ].join(" ");
  return (
    <div
      ref={root}
      className={classes}
      role="dialog"
      aria-label={t("tts.selectionMenu")}
      style={{ left: menu.x, top: menu.y } as CSSProperties}
      onPointerDown={(event) => event.stopPropagation()}
      onContextMenu={(event) => event.preventDefault()}
    >
      {primary}
      {detailPanel}
    </div>
  );
}
