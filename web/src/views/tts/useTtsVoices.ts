// Engines, voices and the controls that shape the sound: the engine list, each engine's voices and
// capabilities (and the chosen voice's own), the voice search and language filter, the rules that keep the
// voice and the studio controls fitting the list, and the stored settings applied when a project opens. It
// takes the text and project locale (the voice follows the document's language until one is chosen), the
// text effects from useTtsDocument (they are part of the controls and go with an engine change), the
// player's reset and the status line.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import * as commands from "../../bridge/commands";
import type { ProviderProfile, TtsEngineSummary } from "../../bridge/types";
import {
  defaultVoice,
  documentLocale,
  pickEngine,
  studioSwitches,
  usableEngines,
  visibleVoices,
  voiceLanguages,
  type EmphasisLevel,
  type TtsCapabilities,
  type TtsTextEffect,
  type TtsWorkspaceSettings,
  type VoiceControls,
  type VoiceSummary,
} from "./model";

interface TtsVoicesInput {
  text: string;
  projectLocale: string | null;
  providers: ProviderProfile[];
  textEffects: TtsTextEffect[];
  setTextEffects: (effects: TtsTextEffect[]) => void;
  resetDocumentPlayback: () => void;
  report: (failure: unknown) => void;
}

export function useTtsVoices({ text, projectLocale, providers, textEffects, setTextEffects, resetDocumentPlayback, report }: TtsVoicesInput) {
  const [engines, setEngines] = useState<TtsEngineSummary[]>([]);
  const [engineId, setEngineId] = useState("");
  const [voices, setVoices] = useState<VoiceSummary[]>([]);
  const [voicesEngineId, setVoicesEngineId] = useState("");
  const [voiceId, setVoiceId] = useState("");
  const [capabilities, setCapabilities] = useState<TtsCapabilities | null>(null);
  const [voiceSearch, setVoiceSearch] = useState("");
  const [localeFilter, setLocaleFilter] = useState("all");
  const [rate, setRate] = useState(1);
  const [pitch, setPitch] = useState(0);
  const [volume, setVolume] = useState(100);
  const [wordPauseMs, setWordPauseMs] = useState(0);
  const [style, setStyle] = useState("");
  const [styleDegree, setStyleDegree] = useState(1);
  const [emphasis, setEmphasis] = useState<EmphasisLevel>("none");
  const [voiceEffect, setVoiceEffect] = useState("");
  const [sayAs, setSayAs] = useState("digits");

  // ---- derived values ----
  const usable = useMemo(() => usableEngines(engines), [engines]);
  const selectedEngine = usable.find((engine) => engine.id === engineId);
  const isCloud = selectedEngine?.location === "cloud";
  const providerProfile: ProviderProfile | undefined = isCloud
    ? providers.find((profile) => profile.provider === selectedEngine?.provider)
    : undefined;
  const engineVoices = useMemo(() => (voicesEngineId === engineId ? voices : []), [voices, voicesEngineId, engineId]);
  const voicesReady = engineId !== "" && voicesEngineId === engineId;
  const selectedVoice = engineVoices.find((voice) => voice.id === voiceId);
  const languages = useMemo(() => voiceLanguages(engineVoices), [engineVoices]);
  const shownVoices = useMemo(() => visibleVoices(engineVoices, localeFilter, voiceSearch), [engineVoices, localeFilter, voiceSearch]);
  const switches = studioSwitches(capabilities, selectedVoice);
  const controls: VoiceControls = useMemo(
    () => ({ engineId, voiceId, rate, pitch, volume, wordPauseMs, style, styleDegree, emphasis, voiceEffect, textEffects }),
    [engineId, voiceId, rate, pitch, volume, wordPauseMs, style, styleDegree, emphasis, voiceEffect, textEffects],
  );
  const readingLocale = documentLocale(text, projectLocale);

  const latest = useRef({ engines, engineId, readingLocale });
  latest.current = { engines, engineId, readingLocale };
  // whether the voice was chosen by the user or stored with the project; until then it follows the document's locale
  const voiceChosen = useRef(false);

  // ---- loading ----
  const loadVoices = useCallback(
    (id: string) => {
      Promise.all([commands.listVoices(id), commands.getTtsCapabilities(id)]).then(([listed, caps]) => {
        if (latest.current.engineId !== id) return;
        const list = (listed ?? []) as VoiceSummary[];
        const found = caps as TtsCapabilities;
        setVoices(list);
        setVoicesEngineId(id);
        setCapabilities(found);
        setVoiceId((current) =>
          list.some((voice) => voice.id === current) ? current : defaultVoice(list, latest.current.readingLocale)?.id ?? "",
        );
        if (!found?.supportsPitch) setPitch(0);
        if (!found?.supportsVolume) setVolume(100);
      }, report);
    },
    [report],
  );

  useEffect(() => {
    commands.listTtsEngines().then((list) => {
      setEngines(list);
      setEngineId((current) => pickEngine(list, current));
    }, report);
  }, [report]);

  useEffect(() => {
    if (engineId) loadVoices(engineId);
  }, [engineId, loadVoices]);

  // Some voices of an engine take fewer controls than the engine (no pitch on a neural voice, say):
  // ask again for the chosen voice so the page never offers a control the request would refuse.
  useEffect(() => {
    if (!engineId || !voiceId || voicesEngineId !== engineId) return;
    let current = true;
    commands.getTtsCapabilities(engineId, voiceId).then((caps) => {
      if (!current || latest.current.engineId !== engineId) return;
      const found = caps as TtsCapabilities;
      setCapabilities(found);
      if (!found?.supportsPitch) setPitch(0);
      if (!found?.supportsVolume) setVolume(100);
    }, report);
    return () => {
      current = false;
    };
  }, [engineId, voiceId, voicesEngineId, report]);

  /** The settings stored with a project that has just opened; a stored voice counts as chosen. */
  const applyStoredSettings = useCallback((stored: Partial<TtsWorkspaceSettings>) => {
    const known = latest.current.engines;
    const storedEngine = stored.engineId ?? "";
    setEngineId(known.length > 0 ? pickEngine(known, storedEngine) : storedEngine);
    setVoiceId(stored.voiceId ?? "");
    voiceChosen.current = !!stored.voiceId;
    setLocaleFilter(stored.localeFilter ?? "all");
    if (typeof stored.rate === "number") setRate(stored.rate);
    if (typeof stored.pitch === "number") setPitch(stored.pitch);
    if (typeof stored.volume === "number") setVolume(stored.volume);
    if (typeof stored.wordPauseMs === "number") setWordPauseMs(stored.wordPauseMs);
    setStyle(stored.style ?? "");
    if (typeof stored.styleDegree === "number") setStyleDegree(stored.styleDegree);
    if (stored.emphasis) setEmphasis(stored.emphasis);
    setVoiceEffect(stored.voiceEffect ?? "");
    if (stored.sayAs) setSayAs(stored.sayAs);
  }, []);

  // ---- engine, voice and controls ----
  const changeEngine = useCallback(
    (id: string) => {
      resetDocumentPlayback();
      setVoices([]);
      setVoicesEngineId("");
      setVoiceId("");
      voiceChosen.current = false;
      setCapabilities(null);
      setTextEffects([]);
      setEngineId(id);
    },
    [resetDocumentPlayback, setTextEffects],
  );

  const refreshVoices = useCallback(() => {
    if (latest.current.engineId) loadVoices(latest.current.engineId);
  }, [loadVoices]);

  /** The user picks a voice: from now on it no longer follows the document's language. */
  const chooseVoice = useCallback((id: string) => {
    voiceChosen.current = true;
    setVoiceId(id);
  }, []);

  // the language filter and the voice follow the voice list
  useEffect(() => {
    if (!voicesReady) return;
    if (localeFilter !== "all" && !languages.includes(localeFilter)) {
      setLocaleFilter("all");
      return;
    }
    if (shownVoices.length === 0) return;
    if (!voiceChosen.current) {
      const fitting = defaultVoice(shownVoices, readingLocale);
      if (fitting && fitting.id !== voiceId) setVoiceId(fitting.id);
      return;
    }
    if (!shownVoices.some((voice) => voice.id === voiceId)) setVoiceId(shownVoices[0].id);
  }, [voicesReady, languages, localeFilter, shownVoices, voiceId, readingLocale]);

  // a voice keeps only the style, effect and emphasis it supports
  useEffect(() => {
    if (!selectedVoice) return;
    setStyle((current) => (selectedVoice.styles.includes(current) ? current : ""));
    setVoiceEffect((current) => (selectedVoice.effects.includes(current) ? current : ""));
    if (!selectedVoice.supportsEmphasis) setEmphasis("none");
  }, [selectedVoice]);

  return {
    usable, engineId, selectedEngine, isCloud, providerProfile, engineVoices, shownVoices, voiceId, selectedVoice,
    capabilities, voiceSearch, setVoiceSearch, localeFilter, setLocaleFilter, languages, switches, controls, rate,
    setRate, pitch, setPitch, volume, setVolume, wordPauseMs, setWordPauseMs, style, setStyle, styleDegree,
    setStyleDegree, emphasis, setEmphasis, voiceEffect, setVoiceEffect, sayAs, setSayAs, applyStoredSettings,
    changeEngine, refreshVoices, chooseVoice,
  };
}
