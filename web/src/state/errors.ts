// How the page turns a failed command into text: an AppError shows the translation of its message key,
// never its code, details or remediation.

import type { AppError } from "../bridge/types";

export function isAppError(value: unknown): value is AppError {
  if (typeof value !== "object" || value === null) return false;
  const candidate = value as Record<string, unknown>;
  return (
    typeof candidate.code === "string" &&
    typeof candidate.messageKey === "string" &&
    typeof candidate.retryable === "boolean"
  );
}

export function errorMessage(failure: unknown, t: (key: string) => string): string {
  if (isAppError(failure)) return t(failure.messageKey);
  if (failure instanceof Error) return failure.message;
  return String(failure);
}
