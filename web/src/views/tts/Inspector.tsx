// The inspector beside the document: engine and voice choice, the sound studio, the voice preview, the speech
// ranges and the view's one status line.

import { useI18n } from "../../i18n/I18nProvider";
import { Icon } from "../../shell/Icon";
import { LocationTag } from "../../shell/shared";
import { SAY_AS_VALUES } from "./effects";
import { EMPHASIS_LEVELS, type EmphasisLevel } from "./model";
import type { TextEffectsModel } from "./useTextEffects";
import type { TtsWorkspaceModel } from "./useTtsWorkspace";

interface RangeControlProps {
  label: string;
  value: number;
  min: number;
  max: number;
  step: number;
  shown: string;
  disabled?: boolean;
  /** named by the last refusal: outlined until the status line changes */
  refused?: boolean;
  onChange: (value: number) => void;
}

export function RangeControl({ label, value, min, max, step, shown, disabled = false, refused = false, onChange }: RangeControlProps) {
  const { t } = useI18n();
  const unavailable = t("tts.controlUnavailable");
  return (
    <label className={refused ? "range-control is-refused" : "range-control"} title={disabled ? unavailable : undefined}>
      <span className="range-control__label">{label}</span>
      <output>{disabled ? unavailable : shown}</output>
      {/* the output is labelable too and would take the label, so the range carries its own name */}
      <input
        type="range"
        aria-label={label}
        min={min}
        max={max}
        step={step}
        value={value}
        disabled={disabled}
        aria-invalid={refused || undefined}
        onChange={(event) => onChange(Number(event.target.value))}
      />
    </label>
  );
}

interface VoiceNameSelectProps {
  label: string;
  value: string;
  /** The text of the empty value: the engine's default. */
  defaultLabel: string;
  names: string[] | undefined;
  refused: boolean;
  onChange: (name: string) => void;
}

/** The class of an inspector field, outlined when the last refusal named it. */
const fieldClass = (refused: boolean) => (refused ? "inspector-field is-refused" : "inspector-field");

/** A choice among the selected voice's own names (its styles, its effects). */
function VoiceNameSelect({ label, value, defaultLabel, names, refused, onChange }: VoiceNameSelectProps) {
  return (
    <label className={fieldClass(refused)}>
      <span>{label}</span>
      <select value={value} aria-invalid={refused || undefined} onChange={(event) => onChange(event.target.value)}>
        <option value="">{defaultLabel}</option>
        {names?.map((name) => (
          <option key={name} value={name}>
            {name}
          </option>
        ))}
      </select>
    </label>
  );
}

export function Inspector({ model, editor }: { model: TtsWorkspaceModel; editor: TextEffectsModel }) {
  const { t } = useI18n();
  const {
    engines, engineId, selectedEngine, isCloud, voiceSearch, localeFilter, languages, shownVoices, voices, voiceId,
    selectedVoice, switches, capabilities, style, styleDegree, emphasis, voiceEffect, rate, pitch, volume, wordPauseMs,
    busy, preparing, notice, refused,
  } = model;
  const studioShown = switches.style || switches.emphasis || switches.voiceEffect || switches.sayAs || switches.textEffects;
  const styleDegreeShown = style !== "" && engineId === "azure";

  return (
    <aside className="inspector-panel">
      <label className="inspector-field">
        <span>{t("tts.engine")}</span>
        <span className="select-with-tag">
          <select value={selectedEngine ? engineId : ""} onChange={(event) => model.changeEngine(event.target.value)}>
            {selectedEngine ? null : <option value="">{t("common.unavailable")}</option>}
            {engines.map((engine) => (
              <option key={engine.id} value={engine.id}>
                {engine.location === "cloud" && engine.provider ? t(`providers.${engine.provider}`) : t("tts.systemVoices")}
              </option>
            ))}
          </select>
          {selectedEngine ? <LocationTag location={selectedEngine.location} /> : null}
        </span>
      </label>
      {isCloud ? (
        <div className="cloud-engine-notice">
          <Icon name="cloud" size={18} />
          <div>
            <strong>{t("tts.cloudSelected")}</strong>
            <p>{t("tts.cloudSelectedBody")}</p>
          </div>
        </div>
      ) : null}

      <div className={languages.length > 0 ? "voice-catalog-tools has-language-filter" : "voice-catalog-tools"}>
        <input
          type="search"
          aria-label={t("tts.searchVoices")}
          placeholder={t("tts.searchVoices")}
          value={voiceSearch}
          onChange={(event) => model.setVoiceSearch(event.target.value)}
        />
        {languages.length > 0 ? (
          <select aria-label={t("tts.filterLanguage")} value={localeFilter} onChange={(event) => model.setLocaleFilter(event.target.value)}>
            <option value="all">{t("common.allLocales")}</option>
            {languages.map((language) => (
              <option key={language} value={language}>
                {language}
              </option>
            ))}
          </select>
        ) : null}
        <button
          type="button"
          className="icon-button"
          aria-label={t("common.refresh")}
          title={t("common.refresh")}
          disabled={busy}
          onClick={model.refreshVoices}
        >
          <Icon name="refresh" size={18} />
        </button>
      </div>

      <label className={fieldClass(refused.has("voice"))}>
        <span>{t("tts.voice")}</span>
        <select
          value={voiceId}
          disabled={voices.length === 0}
          aria-invalid={refused.has("voice") || undefined}
          onChange={(event) => model.setVoiceId(event.target.value)}
        >
          {shownVoices.length === 0 ? (
            <option value={voiceId}>{t("common.unavailable")}</option>
          ) : (
            shownVoices.map((voice) => (
              <option key={voice.id} value={voice.id}>
                {`${voice.displayName} — ${voice.language}`}
              </option>
            ))
          )}
        </select>
      </label>

      {studioShown ? (
        <section className="sound-studio">
          <h2>
            {t("tts.soundStudio")}
            {selectedVoice?.quality ? <span className="text-tag">{selectedVoice.quality}</span> : null}
          </h2>
          <div className="sound-studio__grid">
            {switches.style ? (
              <VoiceNameSelect
                label={t("tts.speakingStyle")}
                value={style}
                defaultLabel={t("tts.styleDefault")}
                names={selectedVoice?.styles}
                refused={refused.has("style")}
                onChange={model.setStyle}
              />
            ) : null}
            {switches.emphasis ? (
              <label className={fieldClass(refused.has("emphasis"))}>
                <span>{t("tts.emphasis")}</span>
                <select
                  value={emphasis}
                  aria-invalid={refused.has("emphasis") || undefined}
                  onChange={(event) => model.setEmphasis(event.target.value as EmphasisLevel)}
                >
                  {EMPHASIS_LEVELS.map((level) => (
                    <option key={level} value={level}>
                      {t(`tts.emphasis.${level}`)}
                    </option>
                  ))}
                </select>
              </label>
            ) : null}
            {switches.voiceEffect ? (
              <VoiceNameSelect
                label={t("tts.voiceEffect")}
                value={voiceEffect}
                defaultLabel={t("tts.effectDefault")}
                names={selectedVoice?.effects}
                refused={refused.has("voiceEffect")}
                onChange={model.setVoiceEffect}
              />
            ) : null}
          </div>
          {switches.sayAs || switches.textEffects ? (
            <div className="sound-studio__effects">
              {switches.sayAs ? (
                <>
                  <label className="inspector-field">
                    <span>{t("tts.pronounceAs")}</span>
                    <select value={model.sayAs} onChange={(event) => model.setSayAs(event.target.value)}>
                      {SAY_AS_VALUES.map((value) => (
                        <option key={value} value={value}>
                          {t(`tts.sayAs.${value}`)}
                        </option>
                      ))}
                    </select>
                  </label>
                  <button type="button" className="secondary-button" onClick={() => editor.addEffect("say_as", model.sayAs)}>
                    {t("tts.applyPronunciation")}
                  </button>
                </>
              ) : null}
              {switches.textEffects ? (
                <>
                  <button type="button" className="secondary-button" onClick={() => editor.addEffect("mute")}>
                    {t("tts.muteSelection")}
                  </button>
                  <button type="button" className="secondary-button" onClick={() => editor.addEffect("beep")}>
                    {t("tts.beepSelection")}
                  </button>
                </>
              ) : null}
            </div>
          ) : null}
          {styleDegreeShown ? (
            <RangeControl
              label={t("tts.styleDegree")}
              value={styleDegree}
              min={0.01}
              max={2}
              step={0.05}
              shown={styleDegree.toFixed(2)}
              onChange={model.setStyleDegree}
            />
          ) : null}
        </section>
      ) : null}

      <button
        type="button"
        className="secondary-button"
        disabled={!selectedVoice || busy || preparing !== null}
        onClick={model.requestPreview}
      >
        {preparing === "preview" ? <span className="loading-spinner" aria-hidden="true" /> : <Icon name="volume" size={18} />}
        {t("tts.previewVoice")}
      </button>

      {capabilities?.supportsRate ? (
        <RangeControl label={t("tts.speed")} value={rate} min={0.5} max={2} step={0.05} shown={`${rate.toFixed(2)}×`} refused={refused.has("rate")} onChange={model.setRate} />
      ) : null}
      {capabilities?.supportsPitch ? (
        <RangeControl label={t("tts.pitch")} value={pitch} min={-1} max={1} step={0.1} shown={pitch.toFixed(1)} refused={refused.has("pitch")} onChange={model.setPitch} />
      ) : null}
      {capabilities?.supportsVolume ? (
        <RangeControl label={t("tts.volume")} value={volume} min={0} max={100} step={5} shown={`${volume}%`} refused={refused.has("volume")} onChange={model.setVolume} />
      ) : null}
      <RangeControl
        label={t("tts.wordPause")}
        value={wordPauseMs}
        min={0}
        max={2000}
        step={50}
        shown={`${wordPauseMs} ms`}
        onChange={model.setWordPauseMs}
      />
      <p className="control-help">{t("tts.wordPauseHelp")}</p>
      <p className="control-help">{t("tts.keyboardHint")}</p>
      <p className="inline-notice" role="status">
        {notice ? notice(t) : ""}
      </p>
    </aside>
  );
}
