// The project itself: its title as typed, saving it with the notes, and starting a project from the screen
// without one (a live project made at once, an import project made by the core with its recording).

import { useCallback, useEffect, useRef, useState } from "react";
import type { ProjectSummary, ProjectType } from "../../bridge/types";
import { useI18n } from "../../i18n/I18nProvider";
import { stopHolding } from "../../shell/keyHolder";
import { useAppState } from "../../state/AppStateProvider";
import type { SttSessionState } from "./useSttSession";

export function useSttProject(
  project: ProjectSummary | null,
  importIntoNewProject: () => Promise<void>,
  { workspaceRef, storeNotes, stateAfterSave, setSaveState, setBusy, setFailure }: SttSessionState,
) {
  const { t } = useI18n();
  const { createProject, renameProject } = useAppState();
  const [title, setTitle] = useState(project?.title ?? "");
  // a live project just started: its title takes the focus, its default name selected for the typing
  const titleFocusPending = useRef(false);
  const takeTitleFocus = useCallback(() => {
    const pending = titleFocusPending.current;
    titleFocusPending.current = false;
    return pending;
  }, []);

  // a project opened (or renamed): its title
  useEffect(() => {
    if (project) setTitle(project.title);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [project?.id, project?.locale, project?.title]);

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
        titleFocusPending.current = true;
        await createProject(projectType, t("stt.newLiveProjectTitle"));
        return;
      }
      await importIntoNewProject();
    } catch (caught) {
      titleFocusPending.current = false;
      stopHolding();
      setFailure(caught ?? new Error(String(caught)));
    } finally {
      setBusy(false);
    }
  };

  return { title, saveProject, editTitle, startProject, takeTitleFocus };
}
