// Editing the transcript on screen: the search and the selected segment, more segments loaded, a segment's
// text, speaker and uncertainty saved as the user leaves it, split, merge, delete and restore, the notes, the
// bookmarks, the recoveries, and another session of the project opened.

import { useEffect, useMemo, useState } from "react";
import * as commands from "../../bridge/commands";
import type { ProjectSummary } from "../../bridge/types";
import { useI18n } from "../../i18n/I18nProvider";
import { applyMerge, replaceSegments, splitValues, visibleSegments, type InterimLine, type TranscriptSegment } from "./model";
import type { SttSessionState } from "./useSttSession";

export function useSttEditing(
  project: ProjectSummary | null,
  elapsed: number,
  setInterim: (line: InterimLine | null) => void,
  state: SttSessionState,
) {
  const { t } = useI18n();
  const {
    workspace, showWorkspace, workspaceRef, openedSession, editedIds, focusedId, notesDirty, stateAfterSave, setSaveState,
    busy, setBusy, setFailure, runSttAction,
  } = state;
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const session = workspace.session;

  // another project starts with no search; a project opened (or its locale or title changed), with no selection
  const projectId = project?.id ?? null;
  useEffect(() => setSearch(""), [projectId]);
  useEffect(() => {
    if (project) setSelectedId(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectId, project?.locale, project?.title]);

  const visible = useMemo(() => visibleSegments(workspace.segments, search), [workspace.segments, search]);
  const selected = workspace.segments.find((segment) => segment.id === selectedId) ?? null;

  const openSession = (id: string) => {
    if (id === session?.id || busy) return;
    openedSession.current = id;
    editedIds.current = new Set();
    focusedId.current = null;
    setSelectedId(null);
    setInterim(null);
    void runSttAction(() => Promise.resolve());
  };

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
      showWorkspace({ ...current, segments: [...current.segments, ...added], segmentsNextAfterPosition: page.nextAfterPosition ?? null });
    } catch (caught) {
      setFailure(caught);
    } finally {
      setBusy(false);
    }
  };

  // ---- segments -----------------------------------------------------------------------------------------

  const patchSegment = (id: string, patch: Partial<TranscriptSegment>) => {
    showWorkspace({
      ...workspaceRef.current,
      segments: workspaceRef.current.segments.map((segment) => (segment.id === id ? { ...segment, ...patch } : segment)),
    });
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
      if (answer && typeof answer === "object" && answer.id === segment.id) showWorkspace(replaceSegments(workspaceRef.current, [answer]));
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
      if (merged && typeof merged === "object" && merged.id === selected.id) showWorkspace(applyMerge(workspaceRef.current, merged));
    });
  const setDeleted = (id: string, deleted: boolean) => void runSttAction(() => commands.setTranscriptSegmentDeleted(id, deleted));

  // ---- notes, bookmarks, recovery -------------------------------------------------------------------------

  const setNotes = (notes: string) => {
    notesDirty.current = true;
    showWorkspace({ ...workspaceRef.current, notes });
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

  return {
    selected, setSelectedId, search, setSearch, visible, openSession, loadMore, editSegment, focusSegment, leaveSegment,
    toggleUncertain, split, merge, setDeleted, setNotes, addBookmark, recover, deleteRecovery,
  };
}
