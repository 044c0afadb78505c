// Capturing a live session: the locale's capability and its input devices, the source and the speaker count
// (the session's own once there is one), and the record, pause, resume, source switch, stop, cancel and
// microphone test actions, with the stop under way until the core answers it.

import { useEffect, useRef, useState } from "react";
import * as commands from "../../bridge/commands";
import type { ProjectSummary } from "../../bridge/types";
import { useAppState } from "../../state/AppStateProvider";
import { isHeld, type InputDevice, type SttCapability } from "./model";
import type { SttSessionState } from "./useSttSession";

export type SourceKind = "microphone" | "desktop";

const DEFAULT_LOCALE = "en-US";
const DEFAULT_DEVICE = "system-default";
const DESKTOP_DEVICE = "desktop-default";

export function useSttCapture(project: ProjectSummary | null, recording: boolean, state: SttSessionState) {
  const { snapshot } = useAppState();
  const { workspace, openedSession, busy, setFailure, runSttAction } = state;
  const [locale, setLocale] = useState(project?.locale ?? DEFAULT_LOCALE);
  const [capability, setCapability] = useState<SttCapability | null>(null);
  const [devices, setDevices] = useState<InputDevice[]>([]);
  const [deviceId, setDeviceId] = useState(DEFAULT_DEVICE);
  /** Why the device list is empty, when it could not be read. */
  const [deviceProblem, setDeviceProblem] = useState<unknown>(null);
  const [microphoneTested, setMicrophoneTested] = useState(false);
  const [source, setSource] = useState<SourceKind>("microphone");
  const [speakerCount, setSpeakerCount] = useState(1);
  /** The stop sent and not yet answered: the core waits a while for the recogniser to take in what was captured. */
  const [stopSent, setStopSent] = useState<{ sessionId: string; at: number } | null>(null);

  const session = workspace.session;
  const held = isHeld(session);
  const ready = capability?.available === true && capability.offlineGuaranteed === true;
  const supportsDesktopAudio = capability?.supportsDesktopAudio === true;

  // a project opened (or its locale or title changed): its locale, and the microphone to be tested again
  useEffect(() => {
    if (!project) return;
    setLocale(project.locale || DEFAULT_LOCALE);
    setMicrophoneTested(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [project?.id, project?.locale, project?.title]);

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
  }, [locale, setFailure]);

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

  const stop = () => {
    if (!session) return;
    const sessionId = session.id;
    setStopSent({ sessionId, at: Date.now() });
    void runSttAction(() => commands.stopLiveStt(sessionId)).finally(() => setStopSent(null));
  };
  // capture ends as the stop is sent; the session's state changes only once the core answers
  const stopping = stopSent !== null && stopSent.sessionId === session?.id ? stopSent : null;
  const cancel = () => session && void runSttAction(() => commands.cancelLiveStt(session.id));
  const testMicrophone = () =>
    void runSttAction(async () => {
      await commands.testAudioInput(locale);
      setMicrophoneTested(true);
    });

  return {
    locale, setLocale, capability, devices, deviceId, setDeviceId, deviceProblem, microphoneTested, source,
    speakerCount, setSpeakerCount, ready, held, supportsDesktopAudio, record, chooseSource, stop, stopping, cancel,
    testMicrophone,
  };
}
