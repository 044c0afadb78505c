// The page component of each view id.

import type { ComponentType } from "react";
import type { ViewId } from "../state/AppStateProvider";
import { AboutPage } from "./about/AboutPage";
import { DashboardPage } from "./DashboardPage";
import { ProjectsPage } from "./ProjectsPage";
import { PronunciationPage } from "./PronunciationPage";
import { ProvidersPage } from "./providers/ProvidersPage";
import { QueuePage } from "./QueuePage";
import { SettingsPage } from "./settings/SettingsPage";
import { SttWorkspace } from "./stt/SttWorkspace";
import { TtsWorkspace } from "./tts/TtsWorkspace";

export const viewComponents: Record<ViewId, ComponentType> = {
  dashboard: DashboardPage,
  tts: TtsWorkspace,
  stt: SttWorkspace,
  projects: ProjectsPage,
  queue: QueuePage,
  pronunciation: PronunciationPage,
  providers: ProvidersPage,
  settings: SettingsPage,
  about: AboutPage,
};
