// Transcribing an audio file: into the open project (a new session) or into a new project the core makes
// once the recording is in; the import's progress from its picked file's first report, its clock, and the
// way to stop it.

import { useEffect, useState } from "react";
import * as commands from "../../bridge/commands";
import { isDesktopRuntime, listenEvent } from "../../bridge/runtime";
import type { ProjectSummary } from "../../bridge/types";
import { useI18n } from "../../i18n/I18nProvider";
import { useAppState } from "../../state/AppStateProvider";
import { isAppError } from "../../state/errors";
import type { ImportProgress } from "./model";
import type { SttSessionState } from "./useSttSession";

/** How often the import's clock moves. */
const IMPORT_TICK_MS = 1000;

/** The running import: when its file's first progress came, how far it got and the project it fills (a new project's id comes with that progress). */
export interface RunningImport {
  startedAt: number;
  progress: ImportProgress | null;
  projectId: string | null;
}

export function useSttImport(
  project: ProjectSummary | null,
  { locale, speakerCount }: { locale: string; speakerCount: number },
  { openedSession, setNow, setFailure, setImportCancelled, runSttAction }: SttSessionState,
) {
  const { t } = useI18n();
  const { refresh, openProject } = useAppState();
  const [importing, setImporting] = useState<RunningImport | null>(null);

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
        setImporting((current) => {
          if (!current || (current.projectId ?? id) !== id) return current;
          // the clock starts with the picked file's first progress, not with the dialog
          return { startedAt: current.progress ? current.startedAt : Date.now(), projectId: id, progress: event.payload };
        });
      }).then(
        (end) => {
          if (open) stop = end;
          else void end().catch(() => undefined);
        },
        () => undefined,
      );
    }
    const timer = setInterval(() => setNow(Date.now()), IMPORT_TICK_MS);
    return () => {
      open = false;
      clearInterval(timer);
      if (stop) void stop().catch(() => undefined);
    };
  }, [importRunning, setNow]);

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

  return { importing, upload, importIntoNewProject, cancelImport };
}
