// The translation provider: `t` and the four formatters for the locale of the user's settings.
// There is no fallback to another language; every key the page and the core use is in every dictionary.

import { createContext, useContext, useMemo, type ReactNode } from "react";
import type { Locale } from "../bridge/types";
import { dictionaries, plurals, type MessageKey } from "./dictionaries";
import * as format from "./format";

export interface I18nValue {
  locale: Locale;
  t: (key: MessageKey | string, values?: format.Values) => string;
  formatNumber: (value: number) => string;
  formatDate: (value: Date | number) => string;
  formatFileSize: (bytes: number) => string;
  formatDuration: (seconds: number) => string;
}

const pluralRules = new Map<string, Intl.PluralRules>();

/** The plural category of a count in a locale (CLDR rules, as the browser holds them). */
export function pluralCategory(locale: Locale, count: number): Intl.LDMLPluralRule {
  let rules = pluralRules.get(locale);
  if (!rules) pluralRules.set(locale, (rules = new Intl.PluralRules(locale)));
  return rules.select(count);
}

/**
 * Translates a key in one locale; a key missing from the dictionary is shown as the key itself. A counted text
 * given a numeric `count` takes the form of the count's plural category, the count written in the locale's digits.
 */
export function translate(locale: Locale, key: string, values: format.Values = {}): string {
  // an unknown locale cannot come from the core (it validates settings); read it as English
  const known = dictionaries[locale] ? locale : "en";
  const dictionary = dictionaries[known] as Record<string, string>;
  const forms = (plurals[known] as Record<string, Partial<Record<Intl.LDMLPluralRule, string>>>)[key];
  const count = values.count;
  if (forms && typeof count === "number") {
    const text = forms[pluralCategory(known, count)] ?? forms.other ?? dictionary[key] ?? key;
    return format.interpolate(text, { ...values, count: format.formatNumber(known, count) });
  }
  return format.interpolate(dictionary[key] ?? key, values);
}

export function buildI18n(locale: Locale): I18nValue {
  return {
    locale,
    t: (key, values) => translate(locale, key, values),
    formatNumber: (value) => format.formatNumber(locale, value),
    formatDate: (value) => format.formatDate(locale, value),
    formatFileSize: (bytes) => format.formatFileSize(locale, bytes),
    formatDuration: (seconds) => format.formatDuration(seconds),
  };
}

const I18nContext = createContext<I18nValue | null>(null);

export function I18nProvider({ locale, children }: { locale: Locale; children: ReactNode }) {
  const value = useMemo(() => buildI18n(locale), [locale]);
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error("useI18n must be used within I18nProvider");
  return value;
}
