// The three interface dictionaries by locale code, and the locales with their own (untranslated) labels.

import type { Locale } from "../../bridge/types";
import { en, enPlurals, type MessageKey, type PluralForms } from "./en";
import { msMY, msMYPlurals } from "./ms-MY";
import { zhCN, zhCNPlurals } from "./zh-CN";

export type { MessageKey, PluralForms };

export const dictionaries: Record<Locale, Record<MessageKey, string>> = {
  en,
  "zh-CN": zhCN,
  "ms-MY": msMY,
};

/** The counted texts of each language, a form per plural category. */
export const plurals: Record<Locale, PluralForms> = {
  en: enPlurals,
  "zh-CN": zhCNPlurals,
  "ms-MY": msMYPlurals,
};

/** The interface locales in menu order; each label is shown as it stands in every language. */
export const interfaceLocales: { code: Locale; label: string }[] = [
  { code: "en", label: "English" },
  { code: "zh-CN", label: "简体中文" },
  { code: "ms-MY", label: "Bahasa Melayu" },
];
