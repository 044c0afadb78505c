// The state and commands of the speech-to-text workspace: the open project, its reloaded workspace merged
// into the one on screen, the capability and device answers, the clock while recording, the three live
// events of the session, and every action through `runSttAction`.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import * as commands from "../../bridge/commands";
import { isDesktopRuntime, listenEvent } from "../../bridge/runtime";
import type { ProjectType } from "../../bridge/types";
import { useI18n } from "../../i18n/I18nProvider";
import { useAppState } from "../../state/AppStateProvider";
import { isAppError } from "../../state/errors";
import {
  applyInterimEvent,
  applyMerge,
  applySegmentEvent,
  elapsedOf,
  emptyWorkspace,
  isHeld,
  isRecording,
  isStillTranscribing,
  mergeWorkspace,
  replaceSegments,
  splitValues,
  visibleSegments,
  workspaceOf,
  type ImportProgress,
  type InputDevice,
  type InterimLine,
  type SttCapability,
  type TranscriptSegment,
  type Workspace,
} from "./model";

export type SaveState = "saved" | "saving" | "unsaved";
export type SourceKind = "microphone" | "desktop";

const DEFAULT_LOCALE = "en-US";
const DEFAULT_DEVICE = "system-default";
const DESKTOP_DEVICE = "desktop-default";
/** How often the workspace is reloaded while the session records. */
const RECORDING_TICK_MS = 1000;
export const EXPORT_FORMATS = ["txt", "md", "json", "srt", "vtt"] as const;

export function useSttWorkspace() {
  const { t } = useI18n();
  const { snapshot, selectedProjectId, createProject, renameProject, refresh, openProject } = useAppState();
  const project =
    snapshot.projects.find((entry) => entry.id === selectedProjectId && entry.projectType !== "tts_document") ?? null;

  const [locale, setLocale] = useState(project?.locale ?? DEFAULT_LOCALE);
  const [capability, setCapability] = useState<SttCapability | null>(null);
  const [devices, setDevices] = useState<InputDevice[]>([]);
  const [deviceId, setDeviceId] = useState(DEFAULT_DEVICE);
  const [workspace, setWorkspace] = useState<Workspace>(emptyWorkspace);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);
  const [conflictToken, setConflictToken] = useState<string | null>(null);
  const [exportedFile, setExportedFile] = useState<string | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [microphoneTested, setMicrophoneTested] = useState(false);
  const [source, setSource] = useState<SourceKind>("microphone");
  const [interim, setInterim] = useState<InterimLine | null>(null);
  const [title, setTitle] = useState(project?.title ?? "");
  const [saveState, setSaveState] = useState<SaveState>("saved");
  const [speakerCount, setSpeakerCount] = useState(1);
  /** Why the device list is empty, when it could not be read. */
  const [deviceProblem, setDeviceProblem] = useState<unknown>(null);
  /** The running import: when it started, how far it got and the project it fills (a new project's id comes with its first progress). */
  const [importing, setImporting] = useState<{ startedAt: number; progress: ImportProgress | null; projectId: string | null } | null>(null);
  const [importCancelled, setImportCancelled] = useState(false);

  // what reloads and events read without being re-created on every change
  const workspaceRef = useRef(workspace);
  workspaceRef.current = workspace;
  const interimRef = useRef(interim);
  interimRef.current = interim;
  const openedId = useRef<string | null>(null);
  /** The session on screen; none: the project's latest. */
  const openedSession = useRef<string | null>(null);
  /** Segments with typed changes not yet saved, and the one holding the focus. */
  const editedIds = useRef(new Set<string>());
  const focusedId = useRef<string | null>(null);
  /** Notes typed and not yet stored (also those typed before the project has a session). */
  const notesDirty = useRef(false);

  const session = workspace.session;
  const recording = isRecording(session);
  const held = isHeld(session);
  const detectingSpeakers = session?.diarizationState === "running";
  const ready = capability?.available === true && capability.offlineGuaranteed === true;
  const supportsDesktopAudio = capability?.supportsDesktopAudio === true;

  const stateAfterSave = useCallback((): SaveState => (notesDirty.current || editedIds.current.size > 0 ? "unsaved" : "saved"), []);

  const storeNotes = useCallback(async (sessionId: string) => {
    const notes = workspaceRef.current.notes;
    await commands.saveSttNotes(sessionId, notes);
    // typing meanwhile leaves the notes unsaved
    if (workspaceRef.current.notes === notes) notesDirty.current = false;
  }, []);

  const reload = useCallback(
    async (projectId: string | null = openedId.current) => {
      if (!projectId) return;
      let wanted = openedSession.current;
      let loaded;
      try {
        loaded = await commands.loadSttWorkspace(projectId, wanted);
      } catch (caught) {
        // the session on screen is gone (its recovery was deleted): the latest one follows
        if (!wanted || !isAppError(caught) || caught.safeDetails?.field !== "stt_session") throw caught;
        if (openedSession.current === wanted) openedSession.current = null;
        wanted = null;
        loaded = await commands.loadSttWorkspace(projectId);
      }
      const answer = workspaceOf(loaded);
      // another project, or another session chosen meanwhile: that one's reload answers
      if (openedId.current !== projectId || openedSession.current !== wanted) return;
      openedSession.current = answer.session?.id ?? null;
      const hadSession = workspaceRef.current.session !== null;
      const protectedIds = new Set(editedIds.current);
      if (focusedId.current) protectedIds.add(focusedId.current);
      const merged = mergeWorkspace(workspaceRef.current, answer, { segmentIds: protectedIds, notes: notesDirty.current });
      workspaceRef.current = merged;
      setWorkspace(merged);
      setNow(Date.now());
      // notes typed before there was a session are stored as soon as one exists
      if (!hadSession && merged.session && notesDirty.current && merged.notes !== "") {
        setSaveState("saving");
        try {
          await storeNotes(merged.session.id);
          setSaveState(stateAfterSave());
        } catch (caught) {
          setSaveState("unsaved");
          throw caught;
        }
      }
    },
    [storeNotes, stateAfterSave],
  );

  const runSttAction = useCallback(
    async (action: () => Promise<unknown>): Promise<boolean> => {
      setBusy(true);
      setFailure(null);
      setImportCancelled(false);
      try {
        await action();
        await reload();
        return true;
      } catch (caught) {
        setFailure(caught ?? new Error(String(caught)));
        return false;
      } finally {
        setBusy(false);
      }
    },
    [reload],
  );

  // opening a project: a new id starts over; a changed locale or title takes the project's again
  const projectId = project?.id ?? null;
  useEffect(() => {
    if (openedId.current !== projectId) {
      openedId.current = projectId;
      openedSession.current = null;
      setImportCancelled(false);
      editedIds.current = new Set();
      focusedId.current = null;
      notesDirty.current = false;
      workspaceRef.current = emptyWorkspace();
      setWorkspace(workspaceRef.current);
      setSearch("");
      setConflictToken(null);
      setExportedFile(null);
    }
    if (!project) return;
    setLocale(project.locale || DEFAULT_LOCALE);
    setTitle(project.title);
    setSaveState("saved");
    setSelectedId(null);
    setInterim(null);
    setMicrophoneTested(false);
    reload(project.id).catch((caught) => setFailure(caught));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectId, project?.locale, project?.title, reload]);

  // the session's source and speaker count are the ones shown
  const sessionDevice = session?.inputDeviceId;
  const sessionSpeakers = session?.requestedSpeakerCount;
  useEffect(() => {
    if (sessionDevice === undefined) return;
    setSource(sessionDevice === DESKTOP_DEVICE ? "desktop" : "microphone");
  }, [sessionDevice]);
  useEffect(() => {
    if (typeof sessionSpeakers === "number" && sessionSpeakers > 0) setSpeakerCount(sessionSpeakers);
  }, [sessionSpeakers]);

  // the capability of the locale, then its devices; an answer for an older locale is dropped
  const latestLocale = useRef(locale);
  useEffect(() => {
    latestLocale.current = locale;
    (async () => {
      const answer = (await commands.getSttCapability(locale)) as SttCapability;
      if (latestLocale.current !== locale) return;
      setCapability(answer);
      let found: InputDevice[] = [];
      let problem: unknown = null;
      if (answer?.available) {
        // no microphone is a fact to show beside the device list, not a failed action
        found = await (commands.listAudioInputDevices(locale) as Promise<InputDevice[]>).catch((caught: unknown) => {
          problem = caught ?? new Error(String(caught));
          return [];
        });
      }
      if (latestLocale.current !== locale) return;
      setDeviceProblem(problem);
      setDevices(found);
      setDeviceId(found.find((device) => device.isDefault)?.id ?? DEFAULT_DEVICE);
    })().catch((caught) => {
      if (latestLocale.current === locale) setFailure(caught);
    });
  }, [locale]);

  // the clock and the reload while recording, and while a stopped session is still being transcribed
  const transcribing = isStillTranscribing(workspace);
  useEffect(() => {
    if (!recording && !transcribing) return;
    const timer = setInterval(() => {
      setNow(Date.now());
      reload().catch(() => undefined);
    }, RECORDING_TICK_MS);
    return () => clearInterval(timer);
  }, [recording, transcribing, reload]);

  // the live events of the open session
  const sessionId = session?.id ?? null;
  useEffect(() => {
    if (!sessionId || !isDesktopRuntime()) return;
    let open = true;
    const stops: Array<() => Promise<void>> = [];
    const keep = (stop: () => Promise<void>) => {
      if (open) stops.push(stop);
      else void stop().catch(() => undefined);
    };
    listenEvent<TranscriptSegment>("stt-segment", (event) => {
      if (!open) return;
      const next = applySegmentEvent(workspaceRef.current, interimRef.current, event.payload);
      workspaceRef.current = next.workspace;
      setWorkspace(next.workspace);
      setInterim(next.interim);
    }).then(keep, () => undefined);
    listenEvent<InterimLine>("stt-interim", (event) => {
      if (open) setInterim(applyInterimEvent(workspaceRef.current, interimRef.current, event.payload));
    }).then(keep, () => undefined);
    listenEvent("stt-session", () => {
      if (open) reload().catch(() => undefined);
    }).then(keep, () => undefined);
    return () => {
      open = false;
      for (const stop of stops) void stop().catch(() => undefined);
    };
  }, [sessionId, reload]);

  // a notice of an export belongs to the session it exported
  useEffect(() => {
    setExportedFile(null);
    setConflictToken(null);
  }, [sessionId]);

  // the progress of this project's import, and its clock
  const importRunning = importing !== null;
  useEffect(() => {
    if (!importRunning) return;
    let open = true;
    let stop: (() => Promise<void>) | null = null;
    if (isDesktopRuntime()) {
      listenEvent<ImportProgress>("stt-import-progress", (event) => {
        const id = event.payload?.projectId;
        if (!open || !id) return;
        setImporting((current) => (current && (current.projectId ?? id) === id ? { ...current, projectId: id, progress: event.payload } : current));
      }).then(
        (end) => {
          if (open) stop = end;
          else void end().catch(() => undefined);
        },
        () => undefined,
      );
    }
    const timer = setInterval(() => setNow(Date.now()), RECORDING_TICK_MS);
    return () => {
      open = false;
      clearInterval(timer);
      if (stop) void stop().catch(() => undefined);
    };
  }, [importRunning]);

  const visible = useMemo(() => visibleSegments(workspace.segments, search), [workspace.segments, search]);
  const selected = workspace.segments.find((segment) => segment.id === selectedId) ?? null;
  const elapsed = elapsedOf(session, now);

  // ---- capture ----------------------------------------------------------------------------------------

  const record = () => {
    if (!project || !ready) return;
    void runSttAction(async () => {
      if (session && recording) await commands.pauseLiveStt(session.id);
      else if (session && held) await commands.resumeLiveStt(session.id);
      else {
        const started = (await commands.startLiveStt({
          projectId: project.id,
          locale,
          inputDeviceId: source === "desktop" ? DESKTOP_DEVICE : deviceId,
          rawRecordingEnabled: snapshot.settings.rawRecordingEnabled,
          speakerCount,
        })) as { id?: string } | null;
        if (started?.id) openedSession.current = started.id;
      }
    });
  };

  const chooseSource = (next: SourceKind) => {
    if (next === source || busy || (next === "desktop" && !supportsDesktopAudio)) return;
    if (session && (recording || held)) {
      void runSttAction(() => commands.switchLiveSttSource(session.id, next === "desktop" ? DESKTOP_DEVICE : DEFAULT_DEVICE));
    } else {
      setSource(next);
    }
  };

  const stop = () => session && void runSttAction(() => commands.stopLiveStt(session.id));
  const cancel = () => session && void runSttAction(() => commands.cancelLiveStt(session.id));
  /** Runs an import into `projectId` (null: the new project the core makes); null when cancelled or stopped. */
  const runImport = async <T>(projectId: string | null, start: () => Promise<T | null>): Promise<T | null> => {
    setImportCancelled(false);
    setImporting({ startedAt: Date.now(), progress: null, projectId });
    try {
      return await start();
    } catch (caught) {
      if (!isAppError(caught) || caught.code !== "import_cancelled") throw caught;
      setImportCancelled(true);
      return null;
    } finally {
      setImporting(null);
    }
  };
  const upload = () =>
    project &&
    void runSttAction(async () => {
      const answer = (await runImport(project.id, () => commands.importMediaForTranscription(project.id, locale, speakerCount))) as { sessionId?: string } | null;
      if (answer?.sessionId) openedSession.current = answer.sessionId;
    });
  /** "Transcribe an audio file": the core makes the project once the recording is in; it opens then. */
  const importIntoNewProject = async () => {
    const title = t("stt.newImportProjectTitle");
    const answer = await runImport(null, () => commands.importMediaIntoNewProject(title, locale, speakerCount));
    if (!answer) return;
    await refresh();
    openProject({ id: answer.projectId, title, projectType: "stt_import", status: "active", locale, updatedAt: Date.now() });
  };
  const cancelImport = () => {
    const target = importing?.projectId;
    if (!target) return;
    commands.cancelMediaImport(target).catch((caught) => setFailure(caught));
  };
  const openSession = (id: string) => {
    if (id === session?.id || busy) return;
    openedSession.current = id;
    editedIds.current = new Set();
    focusedId.current = null;
    setSelectedId(null);
    setInterim(null);
    void runSttAction(() => Promise.resolve());
  };
  const testMicrophone = () =>
    void runSttAction(async () => {
      await commands.testAudioInput(locale);
      setMicrophoneTested(true);
    });

  const loadMore = async () => {
    const cursor = workspaceRef.current.segmentsNextAfterPosition;
    if (!session || cursor === null) return;
    setBusy(true);
    setFailure(null);
    try {
      const page = await commands.listTranscriptSegments(session.id, cursor);
      const current = workspaceRef.current;
      if (current.session?.id !== session.id) return;
      const loaded = new Set(current.segments.map((segment) => segment.id));
      const added = (page.items as TranscriptSegment[]).filter((segment) => !loaded.has(segment.id));
      const next = { ...current, segments: [...current.segments, ...added], segmentsNextAfterPosition: page.nextAfterPosition ?? null };
      workspaceRef.current = next;
      setWorkspace(next);
    } catch (caught) {
      setFailure(caught);
    } finally {
      setBusy(false);
    }
  };

  // ---- segments -----------------------------------------------------------------------------------------

  const patchSegment = (id: string, patch: Partial<TranscriptSegment>) => {
    const next = {
      ...workspaceRef.current,
      segments: workspaceRef.current.segments.map((segment) => (segment.id === id ? { ...segment, ...patch } : segment)),
    };
    workspaceRef.current = next;
    setWorkspace(next);
  };

  const editSegment = (id: string, patch: { editedText?: string; speakerLabel?: string }) => {
    const change: Partial<TranscriptSegment> = { ...patch };
    if (patch.speakerLabel !== undefined) change.speakerLabel = patch.speakerLabel === "" ? null : patch.speakerLabel;
    editedIds.current.add(id);
    patchSegment(id, change);
    setSaveState("unsaved");
  };

  const saveSegment = async (segment: TranscriptSegment) => {
    setSaveState("saving");
    const saved = await runSttAction(async () => {
      const answer = (await commands.updateTranscriptSegment({
        id: segment.id,
        editedText: segment.editedText,
        speakerLabel: segment.speakerLabel,
        uncertain: segment.uncertain,
        expectedRevision: segment.revision,
      })) as TranscriptSegment;
      editedIds.current.delete(segment.id);
      // the answered segment carries the new revision the next save sends
      if (answer && typeof answer === "object" && answer.id === segment.id) {
        workspaceRef.current = replaceSegments(workspaceRef.current, [answer]);
        setWorkspace(workspaceRef.current);
      }
    });
    setSaveState(saved ? stateAfterSave() : "unsaved");
  };

  const focusSegment = (id: string) => {
    focusedId.current = id;
  };

  /** Focus left a segment's input: an edited segment is saved. */
  const leaveSegment = (id: string) => {
    if (focusedId.current === id) focusedId.current = null;
    const segment = workspaceRef.current.segments.find((entry) => entry.id === id);
    if (segment && editedIds.current.has(id)) void saveSegment(segment);
  };

  const toggleUncertain = (segment: TranscriptSegment) => {
    patchSegment(segment.id, { uncertain: !segment.uncertain });
    void saveSegment({ ...segment, uncertain: !segment.uncertain });
  };

  const split = () => {
    const values = selected ? splitValues(selected) : null;
    if (!selected || !values) return;
    void runSttAction(() => commands.splitTranscriptSegment(selected.id, values.splitMs, values.splitIndex, selected.revision));
  };

  const merge = () =>
    selected &&
    void runSttAction(async () => {
      const merged = (await commands.mergeTranscriptSegment(selected.id, selected.revision)) as TranscriptSegment;
      if (merged && typeof merged === "object" && merged.id === selected.id) {
        workspaceRef.current = applyMerge(workspaceRef.current, merged);
        setWorkspace(workspaceRef.current);
      }
    });
  const setDeleted = (id: string, deleted: boolean) => void runSttAction(() => commands.setTranscriptSegmentDeleted(id, deleted));

  // ---- notes, bookmarks, recovery, export -----------------------------------------------------------------

  const setNotes = (notes: string) => {
    notesDirty.current = true;
    workspaceRef.current = { ...workspaceRef.current, notes };
    setWorkspace(workspaceRef.current);
    setSaveState("unsaved");
  };

  const addBookmark = () =>
    session &&
    void runSttAction(() => commands.addSttBookmark(session.id, selected ? selected.startMs : elapsed, t("stt.bookmarkLabel")));

  const recover = (id: string) =>
    void runSttAction(async () => {
      await commands.recoverSttSession(id);
      // the recovered session is the one to go on with
      openedSession.current = id;
    });
  const deleteRecovery = (id: string) =>
    void runSttAction(async () => {
      await commands.deleteSttRecovery(id);
      if (openedSession.current === id) openedSession.current = null;
    });

  const exportTranscript = (format: string) =>
    session &&
    void runSttAction(async () => {
      const answer = await commands.beginTranscriptExport(session.id, format, `${project?.title ?? ""}.${format}`);
      if (answer?.status === "conflict" && answer.conflictToken) setConflictToken(answer.conflictToken);
      else if (answer?.status === "completed") setExportedFile(answer.fileName ?? "");
    });

  const resolveExport = (choice: "cancel" | "keep_both" | "replace") => {
    const token = conflictToken;
    setConflictToken(null);
    if (!token) return;
    void runSttAction(async () => {
      const answer = await commands.resolveTranscriptExport(token, choice);
      if (answer?.status === "completed") setExportedFile(answer.fileName ?? "");
    });
  };

  const closeConflict = () => setConflictToken(null);

  // ---- the project ------------------------------------------------------------------------------------------

  const saveProject = async () => {
    const trimmed = title.trim();
    if (!project || trimmed === "") return;
    setBusy(true);
    setFailure(null);
    setSaveState("saving");
    try {
      if (trimmed !== project.title) await renameProject(project.id, trimmed);
      const current = workspaceRef.current.session;
      // without a session the notes wait, still unsaved, and go out once one exists
      if (current) await storeNotes(current.id);
      setSaveState(stateAfterSave());
    } catch (caught) {
      setSaveState("unsaved");
      setFailure(caught ?? new Error(String(caught)));
    } finally {
      setBusy(false);
    }
  };

  const editTitle = (next: string) => {
    setTitle(next);
    setSaveState("unsaved");
  };

  const startProject = async (projectType: Exclude<ProjectType, "tts_document">) => {
    setBusy(true);
    setFailure(null);
    try {
      if (projectType === "stt_live") {
        await createProject(projectType, t("stt.newLiveProjectTitle"));
        return;
      }
      await importIntoNewProject();
    } catch (caught) {
      setFailure(caught ?? new Error(String(caught)));
    } finally {
      setBusy(false);
    }
  };

  return {
    project, locale, setLocale, capability, devices, deviceId, setDeviceId, workspace, selected, setSelectedId,
    search, setSearch, busy, failure, conflictToken, exportedFile, microphoneTested, source, interim, title,
    saveState, speakerCount, setSpeakerCount, ready, recording, held, detectingSpeakers, supportsDesktopAudio,
    elapsed, visible, record, chooseSource, stop, cancel, upload, testMicrophone, loadMore, editSegment,
    focusSegment, leaveSegment, toggleUncertain, split, merge, setDeleted, setNotes, addBookmark, recover,
    deleteRecovery, exportTranscript, resolveExport, closeConflict, saveProject, editTitle, startProject,
    deviceProblem, importing, importCancelled, cancelImport, openSession, now,
  };
}

export type SttWorkspaceModel = ReturnType<typeof useSttWorkspace>;
