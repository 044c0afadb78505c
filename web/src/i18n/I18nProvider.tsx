// The translation provider: `t` and the four formatters for the locale of the user's settings.
// There is no fallback to another language; every key the page and the core use is in every dictionary.

import { createContext, useContext, useMemo, type ReactNode } from "react";
import type { Locale } from "../bridge/types";
import { dictionaries, type MessageKey } from "./dictionaries";
import * as format from "./format";

export interface I18nValue {
  locale: Locale;
  t: (key: MessageKey | string, values?: format.Values) => string;
  formatNumber: (value: number) => string;
  formatDate: (value: Date | number) => string;
  formatFileSize: (bytes: number) => string;
  formatDuration: (seconds: number) => string;
}

/** Translates a key in one locale; a key missing from the dictionary is shown as the key itself. */
export function translate(locale: Locale, key: string, values: format.Values = {}): string {
  // an unknown locale cannot come from the core (it validates settings); read it as English
  const dictionary = (dictionaries[locale] ?? dictionaries.en) as Record<string, string>;
  const text = dictionary[key];
  return format.interpolate(text ?? key, values);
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
