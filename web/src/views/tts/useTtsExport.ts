// The export of the document's audio: the chosen format, the file named after the project, and the
// name-conflict question the core may ask back. It takes the loaded audio from useDocumentAudio, the
// project and title from useTtsDocument, and the status line.

import { useCallback, useState } from "react";
import * as commands from "../../bridge/commands";
import type { ExportAnswer, ProjectSummary } from "../../bridge/types";
import type { I18nValue } from "../../i18n/I18nProvider";
import type { AudioArtifact, ExportFormat } from "./model";

interface TtsExportInput {
  artifact: AudioArtifact | null;
  project: ProjectSummary | undefined;
  title: string;
  say: (key: string, values?: Record<string, string | number>) => void;
  report: (failure: unknown) => void;
  t: I18nValue["t"];
}

export function useTtsExport({ artifact, project, title, say, report, t }: TtsExportInput) {
  const [exportFormat, setExportFormat] = useState<ExportFormat>("wav");
  const [conflictToken, setConflictToken] = useState<string | null>(null);

  const handleExportAnswer = useCallback(
    (answer: ExportAnswer) => {
      if (answer?.status === "conflict") {
        setConflictToken(answer.conflictToken ?? null);
      } else if (answer?.status === "completed") {
        setConflictToken(null);
        say("tts.exported", { file: answer.fileName ?? "" });
      } else {
        setConflictToken(null);
      }
    },
    [say],
  );

  const exportAudio = useCallback(async () => {
    if (!artifact) return;
    const name = `${project?.title || title.trim() || t("tts.title")}.${exportFormat}`;
    try {
      handleExportAnswer(await commands.beginAudioExport(artifact.id, name, exportFormat));
    } catch (failure) {
      report(failure);
    }
  }, [artifact, project?.title, title, exportFormat, handleExportAnswer, report, t]);

  const resolveExport = useCallback(
    async (choice: "replace" | "keep_both" | "cancel") => {
      if (!conflictToken) return;
      try {
        handleExportAnswer(await commands.resolveAudioExport(conflictToken, choice));
      } catch (failure) {
        setConflictToken(null);
        report(failure);
      }
    },
    [conflictToken, handleExportAnswer, report],
  );

  return { exportFormat, setExportFormat, conflictToken, exportAudio, resolveExport };
}
