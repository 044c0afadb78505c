// The sidebar's entries in order, with their label keys and icons.

import type { MessageKey } from "../i18n/dictionaries";
import type { ViewId } from "../state/AppStateProvider";
import type { IconName } from "./Icon";

export const navigationItems: { id: ViewId; labelKey: MessageKey; icon: IconName }[] = [
  { id: "dashboard", labelKey: "nav.dashboard", icon: "home" },
  { id: "tts", labelKey: "nav.tts", icon: "volume" },
  { id: "stt", labelKey: "nav.stt", icon: "mic" },
  { id: "projects", labelKey: "nav.projects", icon: "folder" },
  { id: "queue", labelKey: "nav.queue", icon: "queue" },
  { id: "pronunciation", labelKey: "nav.pronunciation", icon: "book" },
  { id: "providers", labelKey: "nav.providers", icon: "sliders" },
  { id: "settings", labelKey: "nav.settings", icon: "settings" },
  { id: "about", labelKey: "nav.about", icon: "info" },
];
