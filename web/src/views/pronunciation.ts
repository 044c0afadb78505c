// The pronunciation view's rules that read without the page: language tags in their canonical form, the
// language options of the form, and the request a filled form sends (or none).

import type { PronunciationRequest, ProjectSummary } from "../bridge/types";

/** The browser's canonical form of a language tag ("en-us" reads "en-US"), or null when it is no tag. */
export function canonicalLocale(tag: string): string | null {
  try {
    return Intl.getCanonicalLocales(tag)[0] ?? null;
  } catch {
    return null;
  }
}

/** The distinct canonical tags of several sources, invalid ones left out, in locale-aware order. */
export function languageOptions(...sources: readonly (readonly (string | null | undefined)[])[]): string[] {
  const codes = new Set<string>();
  for (const source of sources) {
    for (const tag of source) {
      const code = tag ? canonicalLocale(tag) : null;
      if (code) codes.add(code);
    }
  }
  return [...codes].sort((a, b) => a.localeCompare(b));
}

/** A language's name in the interface language, " — " and its code; the code alone when it has no name. */
export function languageLabel(code: string, interfaceLocale: string): string {
  let name: string | undefined;
  try {
    name = new Intl.DisplayNames([interfaceLocale], { type: "language" }).of(code);
  } catch {
    name = undefined;
  }
  return name && name !== code ? `${name} — ${code}` : code;
}

/** What the languages of a voice list offer: every voice's languages and its own language. */
export function voiceLanguages(voices: readonly unknown[]): string[] {
  const tags: string[] = [];
  for (const voice of voices) {
    const { languages, language } = (voice ?? {}) as { languages?: unknown; language?: unknown };
    if (Array.isArray(languages)) tags.push(...languages.filter((tag): tag is string => typeof tag === "string"));
    if (typeof language === "string") tags.push(language);
  }
  return tags;
}

export interface PronunciationForm {
  source: string;
  replacement: string;
  scope: "global" | "project";
  projectId: string;
  locale: string;
  engineId: string;
  caseSensitive: boolean;
}

export function emptyForm(projects: readonly ProjectSummary[]): PronunciationForm {
  return {
    source: "",
    replacement: "",
    scope: "global",
    projectId: projects.find((project) => project.status === "active")?.id ?? "",
    locale: "",
    engineId: "",
    caseSensitive: false,
  };
}

/** The request of a filled form; null when it would save nothing (blank texts, a project scope without a project). */
export function pronunciationRequest(form: PronunciationForm): PronunciationRequest | null {
  const source = form.source.trim();
  const replacement = form.replacement.trim();
  if (!source || !replacement) return null;
  if (form.scope === "project" && !form.projectId) return null;
  const locale = form.locale.trim();
  return {
    source,
    replacement,
    scope: form.scope,
    projectId: form.scope === "project" ? form.projectId : null,
    locale: locale === "" ? null : locale,
    engineId: form.engineId === "" ? null : form.engineId,
    caseSensitive: form.caseSensitive,
  };
}
