// Placeholder filling and the locale-aware formatters of numbers, dates, file sizes and durations.
// The dictionaries and the provider that publishes these for the current locale live beside this file.

/** A placeholder: a name of letters, digits and underscores between curly braces. */
const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

export type Values = Record<string, string | number | boolean | null | undefined>;

/** Replaces each placeholder whose name has a value, in one left-to-right pass; others stay as written. */
export function interpolate(text: string, values: Values = {}): string {
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

/** The names of the placeholders of a text, in order of appearance. */
export function placeholdersOf(text: string): string[] {
  return [...text.matchAll(PLACEHOLDER)].map((match) => match[1]);
}

export function formatNumber(locale: string, value: number): string {
  return new Intl.NumberFormat(locale).format(value);
}

export function formatDate(locale: string, value: Date | number): string {
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium" }).format(value);
}

/** Bytes in a megabyte; from here on sizes are shown in megabytes. */
const MEGABYTE = 1_048_576;
/** Bytes in a kilobyte. */
const KILOBYTE = 1024;

export function formatFileSize(locale: string, bytes: number): string {
  // under a kilobyte the count itself: a small file read as "0 kB" would look empty
  if (bytes < KILOBYTE) return new Intl.NumberFormat(locale, { style: "unit", unit: "byte", unitDisplay: "long" }).format(bytes);
  const [value, unit] = bytes >= MEGABYTE ? [bytes / MEGABYTE, "megabyte"] : [bytes / KILOBYTE, "kilobyte"];
  return new Intl.NumberFormat(locale, {
    style: "unit",
    unit,
    unitDisplay: "short",
    maximumFractionDigits: 1,
  }).format(value);
}

/** Whole minutes and seconds as mm:ss; there is no hour field (3600 s read 60:00). */
export function formatDuration(seconds: number): string {
  const total = Math.max(0, Number.isFinite(seconds) ? seconds : 0);
  const minutes = Math.floor(total / 60);
  const rest = Math.floor(total % 60);
  return `${String(minutes).padStart(2, "0")}:${String(rest).padStart(2, "0")}`;
}
