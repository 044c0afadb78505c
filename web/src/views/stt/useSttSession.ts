// The open project's workspace: the session on screen, its segments, notes, bookmarks and recoveries, reloaded
// from the core and merged into what is on screen without losing what the user typed or loaded; whether that
// is saved; the clock the elapsed times read; and `runSttAction`, through which every action runs (busy, its
// failure, a stopped import, then the reload).

import { useCallback, useEffect, useRef, useState } from "react";
import * as commands from "../../bridge/commands";
import type { ProjectSummary } from "../../bridge/types";
import { isAppError } from "../../state/errors";
import { emptyWorkspace, mergeWorkspace, workspaceOf, type Workspace } from "./model";

export type SaveState = "saved" | "saving" | "unsaved";

export function useSttSession(project: ProjectSummary | null) {
  const [workspace, setWorkspace] = useState<Workspace>(emptyWorkspace);
  const [saveState, setSaveState] = useState<SaveState>("saved");
  const [now, setNow] = useState(() => Date.now());
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);
  const [importCancelled, setImportCancelled] = useState(false);

  // what reloads and events read without being re-created on every change
  const workspaceRef = useRef(workspace);
  workspaceRef.current = workspace;
  const openedId = useRef<string | null>(null);
  /** The session on screen; none: the project's latest. */
  const openedSession = useRef<string | null>(null);
  /** Segments with typed changes not yet saved, and the one holding the focus. */
  const editedIds = useRef(new Set<string>());
  const focusedId = useRef<string | null>(null);
  /** Notes typed and not yet stored (also those typed before the project has a session). */
  const notesDirty = useRef(false);

  /** Puts a workspace on screen, where reloads and events read it at once. */
  const showWorkspace = useCallback((next: Workspace) => {
    workspaceRef.current = next;
    setWorkspace(next);
  }, []);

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
      showWorkspace(merged);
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
    [showWorkspace, storeNotes, stateAfterSave],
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
      showWorkspace(emptyWorkspace());
    }
    if (!project) return;
    setSaveState("saved");
    reload(project.id).catch((caught) => setFailure(caught));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectId, project?.locale, project?.title, reload]);

  return {
    workspace, showWorkspace, workspaceRef, openedSession, editedIds, focusedId, notesDirty, reload, storeNotes,
    stateAfterSave, saveState, setSaveState, now, setNow, busy, setBusy, failure, setFailure, importCancelled,
    setImportCancelled, runSttAction,
  };
}

export type SttSessionState = ReturnType<typeof useSttSession>;
