// @vitest-environment jsdom
// The settings view: which typed retention values are taken, sizes per locale, and the cleanup and restore
// dialogs over a recording bridge (the preview token, a refused token, an empty preview, a cancelled picker).

import { act, fireEvent, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { copyOf, sampleSnapshot } from "../../bridge/sample";
import type { RecordingBridge } from "../../test/recordingBridge";
import { bridgeForEachTest, openView, settle } from "../../test/renderApp";
import { megabytes, withRetention } from "./settings";

const settings = copyOf(sampleSnapshot.settings);

describe("retention input", () => {
  it.each([
    ["historyRetentionDays", "0", null],
    ["historyRetentionDays", "3651", null],
    ["historyRetentionDays", "2.5", null],
    ["historyRetentionDays", "", null],
    ["historyRetentionDays", "3650", 3650],
    ["recoveryRetentionDays", "365", 365],
    ["recoveryRetentionDays", "366", null],
  ] as const)("%s typed %j gives %j", (field, typed, stored) => {
    const next = withRetention(settings, field, typed);
    expect(next === null ? null : next[field]).toBe(stored);
  });

  it.each([
    ["en", 1_572_864, "1.5 MB"],
    ["en", 1_048_576 * 2.345, "2.35 MB"],
    ["ms-MY", 1_572_864, "1.5 MB"],
    ["en", 0, "0 MB"],
  ])("%s: %d bytes are %s", (locale, bytes, shown) => {
    expect(megabytes(locale, bytes).replace(/\s/g, " ")).toBe(shown);
  });
});

let bridge: RecordingBridge;
/** The view's notice line (the shell has a status region of its own). */
const notice = () => document.querySelector(".settings-page .inline-notice[role=status]")?.textContent ?? null;
const calls = (command: string) => bridge.calls.filter((call) => call.command === command);

const categories = (count: number) =>
  ["history", "logs", "raw_recordings", "recovery", "generated_audio", "cache"].map((category) => ({ category, itemCount: count, byteSize: count * 1_048_576 }));

const openSettings = () => openView(bridge, "settings");

async function click(name: string) {
  await act(async () => fireEvent.click(screen.getByRole("button", { name })));
  await settle();
}

bridgeForEachTest((fresh) => (bridge = fresh));

describe("data care", () => {
  it("deletes with the held preview's token; a refused token drops the preview and shows why", async () => {
    await openSettings();
    bridge.answers.set("preview_retention", { value: { categories: categories(2), totalItems: 12, totalBytes: 0, externalFilesAffected: false, previewToken: "tok-1" } });
    await click("Preview expired data");
    expect(screen.getByRole("dialog").textContent).toContain("2 items");
    bridge.answers.set("apply_retention", { value: { categories: categories(2), totalItems: 12, totalBytes: 0, externalFilesAffected: false } });
    await click("Delete expired data");
    expect(calls("apply_retention")[0].args).toEqual({ request: { previewToken: "tok-1" } });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(notice()).toBe("Deleted 12 expired items.");

    await click("Preview expired data");
    bridge.answers.set("apply_retention", {
      value: { code: "validation_failed", messageKey: "error.validation", retryable: false, safeDetails: { field: "retention_preview" } },
      fail: true,
    });
    await click("Delete expired data");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(notice()).toBe("Check the highlighted values and try again.");
  });

  it("disables the delete button for an empty preview; a cancelled restore picker opens nothing", async () => {
    await openSettings();
    bridge.answers.set("preview_retention", { value: { categories: categories(0), totalItems: 0, totalBytes: 0, externalFilesAffected: false, previewToken: "tok-2" } });
    await click("Preview expired data");
    expect(screen.getAllByText(/^0 items/)).toHaveLength(6);
    expect((screen.getByRole("button", { name: "Delete expired data" }) as HTMLButtonElement).disabled).toBe(true);
    await click("Cancel");
    expect(screen.queryByRole("dialog")).toBeNull();

    bridge.answers.set("inspect_restore_backup", { value: null });
    await click("Restore backup");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(notice()).toBeNull();
  });
});
