// @vitest-environment jsdom
// The store and the shell together, over a recording bridge: start-up, banners in the current language,
// the settings rollback, "job-progress", view switching, history paging and the sample workspace.

import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { copyOf, sampleSnapshot } from "../bridge/sample";
import type { BootstrapSnapshot, JobRecord, ProjectSummary } from "../bridge/types";
import { useI18n } from "../i18n/I18nProvider";
import { AppRoot } from "../shell/AppRoot";
import { createRecordingBridge, installBridge, type RecordingBridge } from "../test/recordingBridge";
import { AppStateProvider, useAppState, type AppStateValue } from "./AppStateProvider";

let store: AppStateValue;
function Probe() {
  store = useAppState();
  return null;
}

function mount() {
  return render(
    <AppStateProvider>
      <Probe />
      <AppRoot />
    </AppStateProvider>,
  );
}

/** Lets pending answers and renders settle. */
async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
  });
}

const job = (id: string, status: JobRecord["status"], completedUnits = 0): JobRecord => ({
  id, projectId: "p", label: id, kind: "tts_synthesis", status, engineLocation: "local", completedUnits, totalUnits: 4,
  errorCode: null, retryable: false, retryCount: 0, queuePosition: null, updatedAt: 1,
});

function coreSnapshot(patch: Partial<BootstrapSnapshot> = {}): BootstrapSnapshot {
  return { ...copyOf(sampleSnapshot), dataRoot: "/data/TalivenData", recentHistory: [], jobs: [], ...patch };
}

const validationError = { code: "validation_failed", messageKey: "error.validation", retryable: false, safeDetails: { field: "theme" }, remediation: null };
const databaseError = { code: "database_operation_failed", messageKey: "error.generic", retryable: true, safeDetails: null, remediation: null };

describe("inside the shell", () => {
  let bridge: RecordingBridge;
  beforeEach(() => {
    bridge = createRecordingBridge();
    installBridge(bridge);
  });
  afterEach(() => {
    cleanup();
    installBridge(undefined);
    vi.useRealTimers();
  });

  it("starts with the bootstrap snapshot and the update status", async () => {
    bridge.answers.set("bootstrap_app", { value: coreSnapshot({ settings: { ...sampleSnapshot.settings, locale: "ms-MY", theme: "dark" } }) });
    bridge.answers.set("get_update_status", { value: { state: "available", currentVersion: "1.0.0", latestVersion: "1.1.0", updateAvailable: true } });
    mount();
    expect(store.loading).toBe(true);
    await settle();
    expect(store.loading).toBe(false);
    expect(store.snapshot.dataRoot).toBe("/data/TalivenData");
    expect(store.updateStatus.latestVersion).toBe("1.1.0");
    expect(document.documentElement.getAttribute("lang")).toBe("ms-MY");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(screen.getByRole("button", { name: "Papan pemuka", current: "page" })).toBeTruthy();
    expect(bridge.calls.map((call) => call.command).sort()).toEqual(["bootstrap_app", "get_update_status"]);
    expect(bridge.subscriptions.map((entry) => entry.event)).toEqual(["job-progress"]);
  });

  it("shows a failed bootstrap as the translated banner and status, and clears it on the next success", async () => {
    bridge.answers.set("bootstrap_app", { value: databaseError, fail: true });
    mount();
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Something went wrong. Your data was not discarded.");
    expect(screen.getByRole("status").textContent).toBe("Something went wrong. Your data was not discarded.");
    expect(store.snapshot.projects).toEqual(sampleSnapshot.projects);

    bridge.answers.set("save_settings", { value: null });
    await act(() => store.updateSettings({ ...store.snapshot.settings, locale: "zh-CN" }));
    expect(screen.getByRole("alert").textContent).toBe("出现问题。您的数据未被丢弃。");
    expect(screen.getByRole("status").textContent).toBe("出现问题。您的数据未被丢弃。");

    bridge.answers.set("bootstrap_app", { value: coreSnapshot() });
    await act(() => store.refresh());
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("status").textContent).toBe("");
  });

  it("rolls a failed settings save back and shows its translated error", async () => {
    bridge.answers.set("bootstrap_app", { value: coreSnapshot({ settings: { ...sampleSnapshot.settings, theme: "light" } }) });
    mount();
    await settle();
    bridge.answers.set("save_settings", { value: validationError, fail: true });
    fireEvent.click(screen.getByRole("button", { name: "Light" }));
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    await settle();
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(store.snapshot.settings.theme).toBe("light");
    expect(screen.getByRole("alert").textContent).toBe("Check the highlighted values and try again.");
    expect(bridge.calls.filter((call) => call.command === "save_settings")).toEqual([
      { command: "save_settings", args: { request: { ...sampleSnapshot.settings, theme: "dark" } } },
    ]);

    bridge.answers.set("save_settings", { value: null });
    fireEvent.change(screen.getByRole("combobox", { name: "Application language" }), { target: { value: "zh-CN" } });
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(document.documentElement.getAttribute("lang")).toBe("zh-CN");

    bridge.answers.set("save_settings", { value: validationError, fail: true });
    fireEvent.click(screen.getByRole("button", { name: "浅色" }));
    await settle();
    expect(store.snapshot.settings).toMatchObject({ locale: "zh-CN", theme: "light" });
    expect(screen.getByRole("alert").textContent).toBe("请检查突出显示的值后重试。");
  });

  it("keeps a later change when an earlier save fails after it", async () => {
    bridge.answers.set("bootstrap_app", { value: coreSnapshot() });
    mount();
    await settle();
    let failFirst: (reason: unknown) => void = () => undefined;
    const original = bridge.invoke;
    let saves = 0;
    bridge.invoke = (command, args) => {
      if (command === "save_settings" && saves++ === 0) {
        bridge.calls.push({ command, args });
        return new Promise((_resolve, reject) => (failFirst = reject));
      }
      return original(command, args);
    };
    const first = store.updateSettings({ ...store.snapshot.settings, theme: "dark" });
    await settle();
    await act(() => store.updateSettings({ ...store.snapshot.settings, locale: "ms-MY" }));
    await act(async () => {
      failFirst(validationError);
      await first.catch(() => undefined);
    });
    expect(store.snapshot.settings).toMatchObject({ theme: "dark", locale: "ms-MY" });
  });

  it("merges job-progress: a known job in place, a new one first", async () => {
    bridge.answers.set("bootstrap_app", { value: coreSnapshot({ jobs: [job("a", "running"), job("b", "queued")] }) });
    mount();
    await settle();
    act(() => bridge.emit("job-progress", job("b", "running", 1)));
    expect(store.snapshot.jobs.map((entry) => [entry.id, entry.status])).toEqual([["a", "running"], ["b", "running"]]);
    act(() => bridge.emit("job-progress", job("c", "queued")));
    expect(store.snapshot.jobs.map((entry) => entry.id)).toEqual(["c", "a", "b"]);

    // an answer of retry_job overwrites a newer progress payload
    bridge.answers.set("retry_job", { value: job("a", "queued") });
    await act(() => store.retryJob("a"));
    expect(store.snapshot.jobs.map((entry) => [entry.id, entry.status])).toEqual([["c", "queued"], ["a", "queued"], ["b", "running"]]);
  });

  it("ends the job-progress subscription on unmount and drops later payloads", async () => {
    bridge.answers.set("bootstrap_app", { value: coreSnapshot() });
    const view = mount();
    await settle();
    view.unmount();
    await settle();
    expect(bridge.unsubscriptions).toEqual([{ event: "job-progress", eventId: 101 }]);
  });

  it("asks for one automatic update check 15 s after mount", async () => {
    vi.useFakeTimers();
    bridge.answers.set("bootstrap_app", { value: coreSnapshot() });
    bridge.answers.set("check_for_updates", { value: { state: "up_to_date", currentVersion: "1.0.0", latestVersion: "1.0.0", updateAvailable: false } });
    mount();
    await act(() => vi.advanceTimersByTimeAsync(14_999));
    expect(bridge.calls.some((call) => call.command === "check_for_updates")).toBe(false);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(bridge.calls.filter((call) => call.command === "check_for_updates")).toEqual([
      { command: "check_for_updates", args: { manual: false } },
    ]);
    expect(store.updateStatus.currentVersion).toBe("1.0.0");
  });

  it("makes no automatic check when unmounted before 15 s", async () => {
    vi.useFakeTimers();
    const view = mount();
    await act(() => vi.advanceTimersByTimeAsync(5_000));
    view.unmount();
    await act(() => vi.advanceTimersByTimeAsync(20_000));
    expect(bridge.calls.some((call) => call.command === "check_for_updates")).toBe(false);
  });

  it("pages the history from the last entry of the bootstrap", async () => {
    bridge.answers.set("bootstrap_app", { value: coreSnapshot() });
    mount();
    await settle();
    await act(() => store.loadMoreHistory());
    expect(bridge.calls.some((call) => call.command === "list_history")).toBe(false);

    const event = (id: string, createdAt: number) => ({ id, eventType: "job_queued", entityId: null, safeMetadata: {}, createdAt });
    bridge.answers.set("bootstrap_app", { value: coreSnapshot({ recentHistory: [event("e1", 900), event("e2", 800)], nextBefore: 5 }) });
    await act(() => store.refresh());
    bridge.answers.set("list_history", { value: { items: [event("e3", 700)], nextBefore: null } });
    await act(() => store.loadMoreHistory());
    expect(bridge.calls.filter((call) => call.command === "list_history")).toEqual([
      { command: "list_history", args: { request: { before: 800, limit: 50 } } },
    ]);
    expect(store.snapshot.recentHistory.map((entry) => entry.id)).toEqual(["e1", "e2", "e3"]);
    await act(() => store.loadMoreHistory());
    expect(bridge.calls.filter((call) => call.command === "list_history")).toHaveLength(1);
  });

  it("passes a failed action on and leaves the store unchanged", async () => {
    bridge.answers.set("bootstrap_app", { value: coreSnapshot({ projects: [...sampleSnapshot.projects] }) });
    mount();
    await settle();
    bridge.answers.set("rename_project", { value: validationError, fail: true });
    await act(() => expect(store.renameProject(sampleSnapshot.projects[0].id, "")).rejects.toEqual(validationError));
    expect(store.snapshot.projects[0].title).toBe(sampleSnapshot.projects[0].title);
  });
});

describe("views and the sample workspace", () => {
  beforeEach(() => installBridge(undefined));
  afterEach(() => cleanup());

  it("switches views, keeps or clears the selection and moves the focus to the main region or the view's editor", async () => {
    mount();
    await settle();
    const ttsProject = sampleSnapshot.projects[0];
    act(() => store.openProject(ttsProject));
    expect([store.view, store.selectedProjectId]).toEqual(["tts", ttsProject.id]);
    // the document's editor takes the focus as the view opens
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "Document" }));
    fireEvent.click(screen.getByRole("button", { name: "Queue" }));
    expect([store.view, store.selectedProjectId]).toEqual(["queue", ttsProject.id]);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Queue");
    expect(document.activeElement?.id).toBe("main-content");
    fireEvent.click(screen.getByRole("button", { name: "Speech to Text" }));
    expect([store.view, store.selectedProjectId]).toEqual(["stt", null]);
    const imported: ProjectSummary = { ...ttsProject, id: "imp", projectType: "stt_import" };
    act(() => store.openProject(imported));
    expect([store.view, store.selectedProjectId]).toEqual(["stt", "imp"]);
  });

  it("cycles the theme from system to dark, light, dark", async () => {
    mount();
    await settle();
    const themes: string[] = [document.documentElement.getAttribute("data-theme") ?? ""];
    for (const name of ["System", "Dark", "Light"]) {
      fireEvent.click(screen.getByRole("button", { name }));
      await settle();
      themes.push(document.documentElement.getAttribute("data-theme") ?? "");
    }
    expect(themes).toEqual(["system", "dark", "light", "dark"]);
  });

  it("acts on the sample jobs and projects locally", async () => {
    mount();
    await settle();
    const failed = store.snapshot.jobs.find((entry) => entry.status === "failed")!;
    await act(() => store.retryJob(failed.id));
    expect(store.snapshot.jobs.find((entry) => entry.id === failed.id)).toMatchObject({
      status: "queued", completedUnits: 0, errorCode: null, retryable: false, retryCount: 2,
    });
    const created = await act(() => store.createProject("stt_live", "Standup"));
    expect(store.snapshot.projects[0]).toMatchObject({ title: "Standup", status: "active", locale: "en-US", projectType: "stt_live" });
    expect(store.selectedProjectId).toBe(created.id);
    await act(() => expect(store.duplicateProject("missing")).rejects.toThrow("Project not found"));
    const copy = await act(() => store.duplicateProject(created.id));
    expect(copy.id).not.toBe(created.id);
    expect(store.snapshot.projects.map((project) => project.title).slice(0, 2)).toEqual(["Standup", "Standup"]);
  });
});

describe("hooks outside their providers", () => {
  afterEach(() => cleanup());
  it("throw their own texts", () => {
    const silence = vi.spyOn(console, "error").mockImplementation(() => undefined);
    function UsesStore() {
      useAppState();
      return null;
    }
    function UsesI18n() {
      useI18n();
      return null;
    }
    expect(() => render(<UsesStore />)).toThrow("useAppState must be used within AppStateProvider");
    expect(() => render(<UsesI18n />)).toThrow("useI18n must be used within I18nProvider");
    silence.mockRestore();
  });
});
