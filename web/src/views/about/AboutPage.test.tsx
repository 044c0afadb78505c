// @vitest-environment jsdom
// The about view: the update result per state, the checked date, the download button, and the one
// failure line of a failed action.

import { act, fireEvent, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { copyOf, sampleUpdateStatus } from "../../bridge/sample";
import type { UpdateStatus } from "../../bridge/types";
import { translate } from "../../i18n/I18nProvider";
import type { RecordingBridge } from "../../test/recordingBridge";
import { bridgeForEachTest, openView, settle } from "../../test/renderApp";
import { checkedAt, updateResult } from "./update";

const status = (patch: Partial<UpdateStatus>): UpdateStatus => ({ ...copyOf(sampleUpdateStatus), ...patch });
const t = (key: string) => translate("en", key);

describe("update result", () => {
  it.each([
    ["available", null, "update.available", "update.availableDescription"],
    ["up_to_date", null, "update.upToDate", "update.upToDateDescription"],
    ["error", "UPDATE_NETWORK_UNAVAILABLE", "update.checkFailed", "update.networkFailedDescription"],
    ["error", "UPDATE_RESPONSE_INVALID", "update.checkFailed", "update.checkFailedDescription"],
    ["not_checked", null, "update.notChecked", "update.notCheckedDescription"],
  ])("%s (%s)", (state, errorCode, stateKey, descriptionKey) => {
    expect(updateResult(status({ state, errorCode }))).toMatchObject({ stateKey, descriptionKey });
  });

  it.each([
    [null, "Never checked"],
    ["not a date", "Never checked"],
    ["", "Never checked"],
  ])("checked at %j shows %j", (value, shown) => {
    expect(checkedAt(value, "en", t)).toBe(shown);
  });

  it("shows a readable time in the locale's medium date and short time", () => {
    expect(checkedAt("2026-09-20T10:30:00Z", "en", t)).toBe(
      new Intl.DateTimeFormat("en", { dateStyle: "medium", timeStyle: "short" }).format(Date.parse("2026-09-20T10:30:00Z")),
    );
  });
});

let bridge: RecordingBridge;

async function openAbout(answer: UpdateStatus) {
  bridge.answers.set("get_update_status", { value: answer });
  await openView(bridge, "about");
}

bridgeForEachTest((fresh) => (bridge = fresh));

describe("about view", () => {
  it("keeps the download button while an update is announced, also after a failed check", async () => {
    await openAbout(status({ state: "error", errorCode: "UPDATE_NETWORK_UNAVAILABLE", updateAvailable: true, latestVersion: "9.9.9", lastCheckedAt: null }));
    expect(document.querySelector(".update-result--error")?.textContent).toContain("Check your internet connection");
    expect(screen.getByRole("button", { name: "Open download page" })).toBeTruthy();
    expect(screen.getByText("Never checked")).toBeTruthy();
    expect(document.querySelector(".about-product img")?.getAttribute("alt")).toBe("");
  });

  it("shows no download button without an announced update, and one failure line for a failed help link", async () => {
    await openAbout(status({ state: "up_to_date", updateAvailable: false, latestVersion: null }));
    expect(screen.queryByRole("button", { name: "Open download page" })).toBeNull();
    expect(screen.getByText("Unavailable")).toBeTruthy();
    bridge.answers.set("open_about_link", { value: { code: "link_failed", messageKey: "error.generic", retryable: false }, fail: true });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "User Guide" })));
    await settle();
    expect(bridge.calls.find((call) => call.command === "open_about_link")?.args).toEqual({ kind: "guide" });
    expect(document.querySelector(".update-action-error")?.textContent).toBe("The download page could not be opened. Try again.");
  });
});
