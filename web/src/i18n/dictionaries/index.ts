// The three interface dictionaries by locale code, and the locales with their own (untranslated) labels.

import type { Locale } from "../../bridge/types";
import { en, type MessageKey } from "./en";
import { msMY } from "./ms-MY";
import { zhCN } from "./zh-CN";

export type { MessageKey };

export const dictionaries: Record<Locale, Record<MessageKey, string>> = {
  en,
  "zh-CN": zhCN,
  "ms-MY": msMY,
};

/** The interface locales in menu order; each label is shown as it stands in every language. */
export const interfaceLocales: { code: Locale; label: string }[] = [
  { code: "en", label: "English" },
  { code: "zh-CN", label: "简体中文" },
  { code: "ms-MY", label: "Bahasa Melayu" },
];
