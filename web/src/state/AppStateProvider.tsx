// The page's one store: the workspace snapshot, the shown view, start-up (bootstrap, update status, the
// automatic update check, "job-progress"), and the actions the views call. Views read it through `useAppState`.

import {
  createContext,
  startTransition,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import * as commands from "../bridge/commands";
import { isDesktopRuntime, listenEvent } from "../bridge/runtime";
import { copyOf, sampleSnapshot, sampleUpdateStatus } from "../bridge/sample";
import type {
  AppSettings,
  BootstrapSnapshot,
  JobRecord,
  PronunciationEntry,
  PronunciationRequest,
  ProjectStatus,
  ProjectSummary,
  ProjectType,
  UpdateStatus,
} from "../bridge/types";
import {
  cancelJobLocally,
  clearCompletedLocally,
  mergeJobProgress,
  moveJobLocally,
  replaceJob,
  retryJobLocally,
} from "./jobs";

export type ViewId =
  | "dashboard"
  | "tts"
  | "stt"
  | "projects"
  | "queue"
  | "pronunciation"
  | "providers"
  | "settings"
  | "about";

/** Delay of the one automatic update check after the page mounts. */
export const AUTOMATIC_UPDATE_CHECK_MS = 15_000;
/** Page size of the activity history. */
const HISTORY_PAGE = 50;

export interface AppStateValue {
  snapshot: BootstrapSnapshot;
  view: ViewId;
  loading: boolean;
  error: unknown;
  updateStatus: UpdateStatus;
  checkingForUpdates: boolean;
  selectedProjectId: string | null;
  /** The failure of the last settings save, rolled back; null once a save succeeds. */
  settingsError: unknown;
  setView: (view: ViewId) => void;
  openProject: (project: ProjectSummary) => void;
  updateSettings: (settings: AppSettings) => Promise<void>;
  createProject: (projectType: ProjectType, title: string) => Promise<ProjectSummary>;
  duplicateProject: (id: string) => Promise<ProjectSummary>;
  setProjectStatus: (id: string, status: ProjectStatus) => Promise<void>;
  renameProject: (id: string, title: string) => Promise<void>;
  deleteProject: (id: string) => Promise<void>;
  addPronunciation: (request: PronunciationRequest) => Promise<PronunciationEntry>;
  updatePronunciation: (request: PronunciationEntry) => Promise<PronunciationEntry>;
  deletePronunciation: (id: string) => Promise<void>;
  retryJob: (id: string) => Promise<void>;
  cancelJob: (id: string) => Promise<void>;
  moveJob: (id: string, direction: "up" | "down") => Promise<void>;
  clearCompletedJobs: () => Promise<void>;
  refreshHistory: () => Promise<void>;
  loadMoreHistory: () => Promise<void>;
  clearHistory: () => Promise<void>;
  refresh: () => Promise<void>;
  checkForUpdates: () => Promise<void>;
  openUpdateDownload: () => Promise<void>;
  openAboutLink: (kind: string) => Promise<void>;
}

const AppStateContext = createContext<AppStateValue | null>(null);

function lastCreatedAt(snapshot: BootstrapSnapshot): number | null {
  const history = snapshot.recentHistory;
  return history.length > 0 ? history[history.length - 1].createdAt : null;
}

/** A job action: on the sample list without the program, else the program's answer replaces the job. */
async function runJobAction(
  setJobs: (update: (jobs: JobRecord[]) => JobRecord[]) => void,
  id: string,
  local: (jobs: JobRecord[], id: string) => JobRecord[],
  remote: (id: string) => Promise<JobRecord>,
): Promise<void> {
  if (!isDesktopRuntime()) return setJobs((jobs) => local(jobs, id));
  const record = await remote(id);
  setJobs((jobs) => replaceJob(jobs, record));
}

export function AppStateProvider({ children }: { children: ReactNode }) {
  const [snapshot, setSnapshot] = useState<BootstrapSnapshot>(() => copyOf(sampleSnapshot));
  const [view, setViewState] = useState<ViewId>("dashboard");
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<unknown>(null);
  const [updateStatus, setUpdateStatus] = useState<UpdateStatus>(() => copyOf(sampleUpdateStatus));
  const [checkingForUpdates, setCheckingForUpdates] = useState(false);
  const [selectedProjectId, setSelectedProjectId] = useState<string | null>(null);
  const [settingsError, setSettingsError] = useState<unknown>(null);
  const historyCursor = useRef<number | null>(null);
  // the settings most recently applied by `updateSettings`, so a failed save rolls back only its own change
  const latestSettings = useRef<AppSettings | null>(null);
  // actions read the latest snapshot through this without being re-created on every change
  const snapshotRef = useRef(snapshot);
  snapshotRef.current = snapshot;

  const patchSnapshot = useCallback((patch: (current: BootstrapSnapshot) => BootstrapSnapshot) => {
    setSnapshot((current) => patch(current));
  }, []);

  const setJobs = useCallback(
    (update: (jobs: JobRecord[]) => JobRecord[]) => patchSnapshot((current) => ({ ...current, jobs: update(current.jobs) })),
    [patchSnapshot],
  );

  /** Changes one project's fields in the snapshot, and its updatedAt to now. */
  const patchProject = useCallback(
    (id: string, fields: Partial<ProjectSummary>) => {
      const now = Date.now();
      patchSnapshot((current) => ({
        ...current,
        projects: current.projects.map((project) => (project.id === id ? { ...project, ...fields, updatedAt: now } : project)),
      }));
    },
    [patchSnapshot],
  );

  const setView = useCallback((next: ViewId) => {
    startTransition(() => {
      if (next === "stt") setSelectedProjectId(null);
      setViewState(next);
    });
  }, []);

  const openProject = useCallback((project: ProjectSummary) => {
    startTransition(() => {
      setSelectedProjectId(project.id);
      setViewState(project.projectType === "tts_document" ? "tts" : "stt");
    });
  }, []);

  const refresh = useCallback(async () => {
    setLoading(true);
    try {
      const answer = await commands.bootstrapApp();
      historyCursor.current = lastCreatedAt(answer);
      latestSettings.current = answer.settings;
      startTransition(() => {
        setSnapshot(answer);
        setError(null);
      });
    } catch (failure) {
      setError(failure);
    } finally {
      setLoading(false);
    }
  }, []);

  const updateSettings = useCallback(async (settings: AppSettings) => {
    const previous = latestSettings.current ?? snapshotRef.current.settings;
    latestSettings.current = settings;
    setSnapshot((current) => ({ ...current, settings }));
    try {
      await commands.saveSettings(settings);
      if (latestSettings.current === settings) setSettingsError(null);
    } catch (failure) {
      // roll back only while no later change has replaced ours; a later save carries the whole settings
      if (latestSettings.current === settings) {
        latestSettings.current = previous;
        setSnapshot((current) => (current.settings === settings ? { ...current, settings: previous } : current));
      }
      setSettingsError(failure);
      throw failure;
    }
  }, []);

  const createProject = useCallback(
    async (projectType: ProjectType, title: string) => {
      const created: ProjectSummary | null = isDesktopRuntime()
        ? await commands.createProject(projectType, title)
        : { id: crypto.randomUUID(), title, projectType, status: "active", locale: "en-US", updatedAt: Date.now() };
      if (!created) throw new Error("Project creation returned no project.");
      patchSnapshot((current) => ({ ...current, projects: [created, ...current.projects] }));
      setSelectedProjectId(created.id);
      return created;
    },
    [patchSnapshot],
  );

  const duplicateProject = useCallback(
    async (id: string) => {
      let copy: ProjectSummary | null;
      if (isDesktopRuntime()) {
        copy = await commands.duplicateProject(id);
      } else {
        const source = snapshotRef.current.projects.find((project) => project.id === id);
        if (!source) throw new Error("Project not found");
        copy = { ...source, id: crypto.randomUUID(), status: "active", updatedAt: Date.now() };
      }
      if (!copy) throw new Error("Project not found");
      const created = copy;
      patchSnapshot((current) => ({ ...current, projects: [created, ...current.projects] }));
      return created;
    },
    [patchSnapshot],
  );

  const setProjectStatus = useCallback(
    async (id: string, status: ProjectStatus) => {
      await commands.updateProjectStatus(id, status);
      patchProject(id, { status });
    },
    [patchProject],
  );

  const renameProject = useCallback(
    async (id: string, title: string) => {
      await commands.renameProject(id, title);
      patchProject(id, { title });
    },
    [patchProject],
  );

  const deleteProject = useCallback(
    async (id: string) => {
      await commands.permanentlyDeleteProject(id);
      patchSnapshot((current) => ({ ...current, projects: current.projects.filter((project) => project.id !== id) }));
    },
    [patchSnapshot],
  );

  const addPronunciation = useCallback(
    async (request: PronunciationRequest) => {
      const entry = await commands.addPronunciation(request);
      patchSnapshot((current) => ({ ...current, pronunciations: [entry, ...current.pronunciations] }));
      return entry;
    },
    [patchSnapshot],
  );

  const updatePronunciation = useCallback(
    async (request: PronunciationEntry) => {
      const entry = await commands.updatePronunciation(request);
      patchSnapshot((current) => ({
        ...current,
        pronunciations: current.pronunciations.map((rule) => (rule.id === entry.id ? entry : rule)),
      }));
      return entry;
    },
    [patchSnapshot],
  );

  const deletePronunciation = useCallback(
    async (id: string) => {
      await commands.deletePronunciation(id);
      patchSnapshot((current) => ({ ...current, pronunciations: current.pronunciations.filter((rule) => rule.id !== id) }));
    },
    [patchSnapshot],
  );

  const retryJob = useCallback((id: string) => runJobAction(setJobs, id, retryJobLocally, commands.retryJob), [setJobs]);
  const cancelJob = useCallback((id: string) => runJobAction(setJobs, id, cancelJobLocally, commands.cancelJob), [setJobs]);

  const moveJob = useCallback(
    async (id: string, direction: "up" | "down") => {
      if (!isDesktopRuntime()) return setJobs((jobs) => moveJobLocally(jobs, id, direction));
      const list = await commands.moveJob(id, direction);
      setJobs(() => list);
    },
    [setJobs],
  );

  const clearCompletedJobs = useCallback(async () => {
    if (!isDesktopRuntime()) return setJobs(clearCompletedLocally);
    const list = await commands.clearCompletedJobs();
    setJobs(() => list);
  }, [setJobs]);

  const refreshHistory = useCallback(async () => {
    const page = await commands.listHistory(null, HISTORY_PAGE);
    historyCursor.current = page.nextBefore;
    patchSnapshot((current) => ({ ...current, recentHistory: page.items }));
  }, [patchSnapshot]);

  const loadMoreHistory = useCallback(async () => {
    const before = historyCursor.current;
    if (before === null) return;
    const page = await commands.listHistory(before, HISTORY_PAGE);
    historyCursor.current = page.nextBefore;
    patchSnapshot((current) => ({ ...current, recentHistory: [...current.recentHistory, ...page.items] }));
  }, [patchSnapshot]);

  const clearHistory = useCallback(async () => {
    await commands.clearHistory();
    historyCursor.current = null;
    patchSnapshot((current) => ({ ...current, recentHistory: [] }));
  }, [patchSnapshot]);

  const checkForUpdates = useCallback(async () => {
    setCheckingForUpdates(true);
    try {
      setUpdateStatus(await commands.checkForUpdates(true));
    } finally {
      setCheckingForUpdates(false);
    }
  }, []);

  const openUpdateDownload = useCallback(() => commands.openUpdateDownload(), []);
  const openAboutLink = useCallback((kind: string) => commands.openAboutLink(kind), []);

  // start-up: once per mount
  useEffect(() => {
    let stopped = false;
    void refresh();
    commands.getUpdateStatus().then(
      (status) => {
        if (!stopped) setUpdateStatus(status);
      },
      () => undefined,
    );
    if (!isDesktopRuntime()) {
      return () => {
        stopped = true;
      };
    }
    const timer = setTimeout(() => {
      commands.checkForUpdates(false).then(
        (status) => {
          if (!stopped) setUpdateStatus(status);
        },
        () => undefined,
      );
    }, AUTOMATIC_UPDATE_CHECK_MS);
    let unlisten: (() => Promise<void>) | null = null;
    listenEvent<JobRecord>("job-progress", (event) => {
      if (!stopped) setJobs((jobs) => mergeJobProgress(jobs, event.payload));
    }).then(
      (stop) => {
        if (stopped) void stop().catch(() => undefined);
        else unlisten = stop;
      },
      () => undefined,
    );
    return () => {
      stopped = true;
      clearTimeout(timer);
      if (unlisten) void unlisten().catch(() => undefined);
    };
  }, [refresh, setJobs]);

  const fields: AppStateValue = {
    snapshot,
    view,
    loading,
    error,
    updateStatus,
    checkingForUpdates,
    selectedProjectId,
    settingsError,
    setView,
    openProject,
    updateSettings,
    createProject,
    duplicateProject,
    setProjectStatus,
    renameProject,
    deleteProject,
    addPronunciation,
    updatePronunciation,
    deletePronunciation,
    retryJob,
    cancelJob,
    moveJob,
    clearCompletedJobs,
    refreshHistory,
    loadMoreHistory,
    clearHistory,
    refresh,
    checkForUpdates,
    openUpdateDownload,
    openAboutLink,
  };
  // a new value only when one of its fields changed; the fields keep their order, so the list has one length
  const value = useMemo(() => fields, Object.values(fields));

  return <AppStateContext.Provider value={value}>{children}</AppStateContext.Provider>;
}

export function useAppState(): AppStateValue {
  const value = useContext(AppStateContext);
  if (!value) throw new Error("useAppState must be used within AppStateProvider");
  return value;
}
