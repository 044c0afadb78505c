// Exporting the transcript: a format's export through the core's save dialog, a conflict with an existing
// file resolved by the user's choice, and the notice of the file written (which belongs to its session).

import { useEffect, useState } from "react";
import * as commands from "../../bridge/commands";
import type { ProjectSummary } from "../../bridge/types";
import type { SttSessionState } from "./useSttSession";

export const EXPORT_FORMATS = ["txt", "md", "json", "srt", "vtt"] as const;

export function useSttExport(project: ProjectSummary | null, { workspace, runSttAction }: SttSessionState) {
  const [conflictToken, setConflictToken] = useState<string | null>(null);
  const [exportedFile, setExportedFile] = useState<string | null>(null);
  const session = workspace.session;

  // a notice of an export belongs to the project and the session it exported
  const projectId = project?.id ?? null;
  const sessionId = session?.id ?? null;
  useEffect(() => {
    setExportedFile(null);
    setConflictToken(null);
  }, [projectId, sessionId]);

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

  return { conflictToken, exportedFile, exportTranscript, resolveExport, closeConflict };
}
