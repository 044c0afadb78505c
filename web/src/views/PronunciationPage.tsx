// The pronunciation dictionary: the form that adds and edits a rule (scope, project, language, engine,
// letter case) and the list of rules with their edit and delete buttons. The languages offered come from
// the connected engines' voices, the rules and the active projects.

import { useEffect, useMemo, useRef, useState } from "react";
import * as commands from "../bridge/commands";
import type { PronunciationEntry } from "../bridge/types";
import { useI18n } from "../i18n/I18nProvider";
import { nextRowLanding, useFocusLanding } from "../shell/focusLanding";
import { Icon } from "../shell/Icon";
import { FailureNotice } from "../shell/shared";
import { useAppState } from "../state/AppStateProvider";
import {
  emptyForm,
  languageLabel,
  languageOptions,
  pronunciationRequest,
  voiceLanguages,
  type PronunciationForm,
} from "./pronunciation";
import { useActionFailure } from "./useActionFailure";
import "./pronunciation.css";

/**
 * The engines a rule may be limited to: all of them, or the system engine this build has, named as the
 * text-to-speech view names it (the core lists it; on this platform it is not the system the stored engine id
 * names). Cloud engines are not offered. A stored engine id the core does not list still shows, as it is.
 */
function engineChoices(localEngines: string[], chosen: string, t: (key: string) => string) {
  const choices = [{ id: "", label: t("pronunciation.allEngines") }, ...localEngines.map((id) => ({ id, label: t("tts.systemVoices") }))];
  if (chosen && !localEngines.includes(chosen)) choices.push({ id: chosen, label: chosen });
  return choices;
}

export function PronunciationPage() {
  const { t, locale: interfaceLocale } = useI18n();
  const { snapshot, addPronunciation, updatePronunciation, deletePronunciation } = useAppState();
  const [form, setForm] = useState<PronunciationForm>(() => emptyForm(snapshot.projects));
  const [editing, setEditing] = useState<string | null>(null);
  const [discovered, setDiscovered] = useState<string[]>([]);
  const [localEngines, setLocalEngines] = useState<string[]>([]);
  const { failure, run } = useActionFailure();
  const sourceField = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLElement>(null);
  const land = useFocusLanding();

  useEffect(() => {
    let open = true;
    (async () => {
      const engines = await commands.listTtsEngines();
      if (open) setLocalEngines(engines.filter((engine) => engine.location === "local").map((engine) => engine.id));
      const lists = await Promise.allSettled(
        engines.filter((engine) => engine.connected).map((engine) => commands.listVoices(engine.id)),
      );
      const tags = lists.flatMap((list) => (list.status === "fulfilled" ? voiceLanguages(list.value) : []));
      if (open) setDiscovered(languageOptions(tags));
    })().catch(() => undefined);
    return () => {
      open = false;
    };
  }, []);

  const activeProjects = snapshot.projects.filter((project) => project.status === "active");
  const options = useMemo(
    () =>
      languageOptions(
        discovered,
        snapshot.pronunciations.map((rule) => rule.locale),
        snapshot.projects.filter((project) => project.status === "active").map((project) => project.locale),
      ).map((code) => ({ code, label: languageLabel(code, interfaceLocale) })),
    [discovered, snapshot.pronunciations, snapshot.projects, interfaceLocale],
  );

  const change = (patch: Partial<PronunciationForm>) => setForm((current) => ({ ...current, ...patch }));
  const reset = () => {
    setForm(emptyForm(snapshot.projects));
    setEditing(null);
  };

  const save = () => {
    const request = pronunciationRequest(form);
    if (!request) return;
    void run(async () => {
      if (editing) await updatePronunciation({ ...request, id: editing });
      else await addPronunciation(request);
      reset();
    });
  };

  const edit = (rule: PronunciationEntry) => {
    setForm({
      source: rule.source,
      replacement: rule.replacement,
      scope: rule.scope,
      projectId: rule.projectId ?? "",
      locale: rule.locale ?? "",
      engineId: rule.engineId ?? "",
      caseSensitive: rule.caseSensitive,
    });
    setEditing(rule.id);
  };

  /** Deletes a rule; the focus goes on to the next rule's delete button, else the first field of the form. */
  const remove = (rule: PronunciationEntry, control: Element) => {
    if (editing === rule.id) reset();
    land(nextRowLanding(list.current, control, ".data-row", [".danger-text"], () => sourceField.current));
    void run(() => deletePronunciation(rule.id)).then((done) => done || land(null));
  };

  // a stored locale that is not among the options still shows as chosen
  const localeChoices = form.locale && !options.some((option) => option.code === form.locale)
    ? [...options, { code: form.locale, label: form.locale }]
    : options;

  return (
    <section className="standard-page page-enter">
      <div className="page-heading">
        <h1>{t("pronunciation.title")}</h1>
      </div>
      <form
        className="pronunciation-form content-panel"
        onSubmit={(event) => {
          event.preventDefault();
          save();
        }}
      >
        <label className="pronunciation-form__field">
          <span>{t("pronunciation.source")}</span>
          <input ref={sourceField} value={form.source} maxLength={500} onChange={(event) => change({ source: event.target.value })} />
        </label>
        <Icon name="chevronRight" className="pronunciation-form__arrow" />
        <label className="pronunciation-form__field">
          <span>{t("pronunciation.replacement")}</span>
          <input
            value={form.replacement}
            maxLength={500}
            onChange={(event) => change({ replacement: event.target.value })}
          />
        </label>
        <label className="pronunciation-form__field">
          <span>{t("pronunciation.scope")}</span>
          <select value={form.scope} onChange={(event) => change({ scope: event.target.value as PronunciationForm["scope"] })}>
            <option value="global">{t("common.global")}</option>
            <option value="project">{t("common.project")}</option>
          </select>
        </label>
        {form.scope === "project" ? (
          <label className="pronunciation-form__field">
            <span>{t("common.project")}</span>
            <select value={form.projectId} onChange={(event) => change({ projectId: event.target.value })}>
              {activeProjects.map((project) => (
                <option key={project.id} value={project.id}>
                  {project.title}
                </option>
              ))}
            </select>
          </label>
        ) : null}
        <label className="pronunciation-form__field">
          <span>{t("pronunciation.locale")}</span>
          <select value={form.locale} onChange={(event) => change({ locale: event.target.value })}>
            <option value="">{t("pronunciation.allLanguages")}</option>
            {localeChoices.map((option) => (
              <option key={option.code} value={option.code}>
                {option.label}
              </option>
            ))}
          </select>
        </label>
        <label className="pronunciation-form__field">
          <span>{t("pronunciation.engine")}</span>
          <select value={form.engineId} onChange={(event) => change({ engineId: event.target.value })}>
            {engineChoices(localEngines, form.engineId, t).map((choice) => (
              <option key={choice.id} value={choice.id}>
                {choice.label}
              </option>
            ))}
          </select>
        </label>
        <label className="checkbox-row">
          <input
            type="checkbox"
            checked={form.caseSensitive}
            onChange={(event) => change({ caseSensitive: event.target.checked })}
          />
          {t("pronunciation.caseSensitive")}
        </label>
        <div className="pronunciation-form__actions">
          {editing ? (
            <button type="button" className="secondary-button" onClick={reset}>
              {t("common.cancel")}
            </button>
          ) : null}
          <button type="submit" className="primary-button">
            <Icon name={editing ? "save" : "plus"} size={18} />
            {editing ? t("common.save") : t("pronunciation.add")}
          </button>
        </div>
      </form>
      <FailureNotice failure={failure} />
      <section ref={list} className="table-panel" aria-label={t("pronunciation.title")}>
        {snapshot.pronunciations.length === 0 ? (
          <div className="empty-state">
            <Icon name="book" size={28} />
            <p>{t("pronunciation.empty")}</p>
          </div>
        ) : (
          snapshot.pronunciations.map((rule) => (
            <div key={rule.id} className="data-row">
              <span className="row-icon">
                <Icon name="volume" size={18} />
              </span>
              <div className="row-main">
                <span className="dictionary-pair">
                  <strong>{rule.source}</strong>
                  <Icon name="chevronRight" size={16} />
                  <strong>{rule.replacement}</strong>
                </span>
                <span className="row-meta">
                  {rule.locale ?? t("common.allLocales")} · {rule.engineId ?? t("pronunciation.allEngines")} ·{" "}
                  {t(rule.scope === "project" ? "common.project" : "common.global")}
                </span>
              </div>
              <div className="data-row__actions">
                <button type="button" className="icon-button" aria-label={t("common.edit")} onClick={() => edit(rule)}>
                  <Icon name="edit" size={18} />
                </button>
                <button
                  type="button"
                  className="icon-button danger-text"
                  aria-label={t("common.delete")}
                  onClick={(event) => remove(rule, event.currentTarget)}
                >
                  <Icon name="trash" size={18} />
                </button>
              </div>
            </div>
          ))
        )}
      </section>
    </section>
  );
}
