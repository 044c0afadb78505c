// A live session as it runs: the clock and the reload every second while it records or its recorded audio is
// still being transcribed, and its three events
// (a final segment, the line still being heard, a changed session) while it is on screen.

import { useEffect, useRef, useState } from "react";
import { isDesktopRuntime, listenEvent } from "../../bridge/runtime";
import type { ProjectSummary } from "../../bridge/types";
import {
  applyInterimEvent,
  applySegmentEvent,
  isRecording,
  isStillTranscribing,
  type InterimLine,
  type TranscriptSegment,
} from "./model";
import type { SttSessionState } from "./useSttSession";

/** How often the workspace is reloaded while the session records or is still being transcribed. */
const RECORDING_TICK_MS = 1000;

export function useSttLive(project: ProjectSummary | null, { workspace, workspaceRef, showWorkspace, reload, setNow }: SttSessionState) {
  const [interim, setInterim] = useState<InterimLine | null>(null);
  const interimRef = useRef(interim);
  interimRef.current = interim;
  const session = workspace.session;
  const recording = isRecording(session);
  const transcribing = isStillTranscribing(workspace);

  // a project opened (or its locale or title changed) starts without a line heard
  useEffect(() => {
    if (project) setInterim(null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [project?.id, project?.locale, project?.title]);

  // the clock and the reload while recording, and while a stopped session is still being transcribed
  useEffect(() => {
    if (!recording && !transcribing) return;
    const timer = setInterval(() => {
      setNow(Date.now());
      reload().catch(() => undefined);
    }, RECORDING_TICK_MS);
    return () => clearInterval(timer);
  }, [recording, transcribing, reload, setNow]);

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
      showWorkspace(next.workspace);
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
  }, [sessionId, reload, workspaceRef, showWorkspace]);

  return { interim, setInterim, recording, tickMs: RECORDING_TICK_MS };
}
