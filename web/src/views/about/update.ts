// How the about view reads an update status: the shown time of a text date, and the state text and
// description of the result.

import type { UpdateStatus } from "../../bridge/types";

/** A text time as the locale's medium date and short time; null or unreadable is "never checked". */
export function checkedAt(value: string | null | undefined, locale: string, t: (key: string) => string): string {
  const time = value ? Date.parse(value) : Number.NaN;
  if (!Number.isFinite(time)) return t("update.neverChecked");
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(time);
}

export function updateResult(status: UpdateStatus): { stateKey: string; descriptionKey: string; icon: "download" | "shield" | "info" } {
  switch (status.state) {
    case "available":
      return { stateKey: "update.available", descriptionKey: "update.availableDescription", icon: "download" };
    case "up_to_date":
      return { stateKey: "update.upToDate", descriptionKey: "update.upToDateDescription", icon: "shield" };
    case "error":
      return {
        stateKey: "update.checkFailed",
        descriptionKey: status.errorCode === "UPDATE_NETWORK_UNAVAILABLE" ? "update.networkFailedDescription" : "update.checkFailedDescription",
        icon: "info",
      };
    default:
      return { stateKey: "update.notChecked", descriptionKey: "update.notCheckedDescription", icon: "info" };
  }
}
