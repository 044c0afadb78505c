// The state and commands of the speech-to-text workspace, put together from one hook per concern: the open
// project's workspace and the actions run on it, the live session as it runs, capture, importing an audio
// file, editing the transcript, exporting it, and the project itself. Each takes what it needs from the ones
// before it; the screens that show this state are in SttWorkspace.tsx.

import { useAppState } from "../../state/AppStateProvider";
import { useRef } from "react";
import { advanceCaptureClock, clockReading, NO_CAPTURE_CLOCK } from "./model";
import { useSttCapture } from "./useSttCapture";
import { useSttEditing } from "./useSttEditing";
import { useSttExport } from "./useSttExport";
import { useSttImport } from "./useSttImport";
import { useSttLive } from "./useSttLive";
import { useSttProject } from "./useSttProject";
import { useSttSession } from "./useSttSession";

export { EXPORT_FORMATS } from "./useSttExport";
export type { SaveState } from "./useSttSession";
export type { SourceKind } from "./useSttCapture";

export function useSttWorkspace() {
  const { snapshot, selectedProjectId } = useAppState();
  const project =
    snapshot.projects.find((entry) => entry.id === selectedProjectId && entry.projectType !== "tts_document") ?? null;

  // The order of these calls is the order their effects run in: the project is opened (and reloaded) first.
  const state = useSttSession(project);
  const { interim, setInterim, recording } = useSttLive(project, state);
  const capture = useSttCapture(project, recording, state);
  const { importing, upload, importIntoNewProject, cancelImport } = useSttImport(project, capture, state);
  // the clock counts the time captured, and stands still from the moment a stop is sent
  const clock = useRef(NO_CAPTURE_CLOCK);
  clock.current = advanceCaptureClock(clock.current, state.workspace.session, state.now, capture.stopping?.at ?? null);
  const elapsed = clockReading(clock.current, state.workspace, state.now, capture.stopping !== null);
  const editing = useSttEditing(project, elapsed, setInterim, state);
  const exporting = useSttExport(project, state);
  const { title, saveProject, editTitle, startProject, takeTitleFocus } = useSttProject(project, importIntoNewProject, state);

  const { workspace, busy, failure, saveState, importCancelled, now } = state;
  return {
    project, workspace, busy, failure, saveState, importCancelled, now, elapsed, interim, recording,
    detectingSpeakers: workspace.session?.diarizationState === "running",
    ...capture, importing, upload, cancelImport, ...editing, ...exporting, title, saveProject, editTitle, startProject,
    takeTitleFocus,
  };
}

export type SttWorkspaceModel = ReturnType<typeof useSttWorkspace>;
