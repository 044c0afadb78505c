// The line-art icon catalogue: one small SVG per role, drawn with the current text colour.
// Without a label an icon is hidden from assistive technology; with one it carries it as its name.

import type { ReactElement } from "react";

const p = (d: string) => <path d={d} />;

const pictures = {
  archive: (
    <>
      <rect x="3" y="4" width="18" height="4" rx="1" />
      {p("M5 8v11a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V8M10 12h4")}
    </>
  ),
  audio: p("M9 18V5l11-2v13M9 18a3 3 0 1 1-6 0 3 3 0 0 1 6 0Zm11-2a3 3 0 1 1-6 0 3 3 0 0 1 6 0Z"),
  book: p("M2 4h6a4 4 0 0 1 4 4v12a3 3 0 0 0-3-3H2ZM22 4h-6a4 4 0 0 0-4 4v12a3 3 0 0 1 3-3h7Z"),
  chevronDown: p("m6 9 6 6 6-6"),
  chevronRight: p("m9 6 6 6-6 6"),
  chevronUp: p("m18 15-6-6-6 6"),
  help: (
    <>
      <circle cx="12" cy="12" r="9" />
      {p("M9.1 9a3 3 0 0 1 5.8 1c0 2-3 2.5-3 4.5M12 17.5h.01")}
    </>
  ),
  cloud: p("M7 18a5 5 0 0 1-.6-9.96A6 6 0 0 1 18 9a4.5 4.5 0 0 1-.5 9Z"),
  copy: (
    <>
      <rect x="9" y="9" width="12" height="12" rx="2" />
      {p("M5 15H4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v1")}
    </>
  ),
  download: p("M12 3v12m-5-5 5 5 5-5M4 21h16"),
  fileAudio: (
    <>
      {p("M14 3H6a1 1 0 0 0-1 1v16a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V8Z")}
      {p("M14 3v5h5M10 17v-4l4-1v4M10 17a1.2 1.2 0 1 1-2.4 0 1.2 1.2 0 0 1 2.4 0Zm4-1a1.2 1.2 0 1 1-2.4 0 1.2 1.2 0 0 1 2.4 0Z")}
    </>
  ),
  fileText: (
    <>
      {p("M14 3H6a1 1 0 0 0-1 1v16a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V8Z")}
      {p("M14 3v5h5M9 13h6M9 17h6M9 9h2")}
    </>
  ),
  folder: p("M3 6a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1Z"),
  gauge: (
    <>
      {p("M4 18a9 9 0 1 1 16 0")}
      {p("m12 14 4-5")}
      <circle cx="12" cy="14" r="1.2" />
    </>
  ),
  globe: (
    <>
      <circle cx="12" cy="12" r="9" />
      {p("M3 12h18M12 3a14 14 0 0 1 0 18M12 3a14 14 0 0 0 0 18")}
    </>
  ),
  home: p("M3 11 12 4l9 7M5 10v10h5v-6h4v6h5V10"),
  language: p("M4 5h9M8.5 3v2M6 5c0 4 3 7 6 8M11 5c0 4-3 8-7 9M13 21l4-9 4 9M14.5 18h5"),
  queue: p("M9 6h11M9 12h11M9 18h11M4 6l1 1 2-2M4 12l1 1 2-2M4 18l1 1 2-2"),
  mic: (
    <>
      <rect x="9" y="3" width="6" height="11" rx="3" />
      {p("M5 11a7 7 0 0 0 14 0M12 18v3M2.5 9v4M21.5 9v4")}
    </>
  ),
  moon: p("M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5Z"),
  more: (
    <>
      <circle cx="5" cy="12" r="1" />
      <circle cx="12" cy="12" r="1" />
      <circle cx="19" cy="12" r="1" />
    </>
  ),
  pause: p("M8 5v14M16 5v14"),
  edit: p("M4 20h4L19 9l-4-4L4 16Zm9-13 4 4"),
  play: p("M7 4.5v15l12-7.5Z"),
  plus: p("M12 5v14M5 12h14"),
  refresh: p("M20 11a8 8 0 0 0-14.6-4.5L4 8M4 4v4h4M4 13a8 8 0 0 0 14.6 4.5L20 16M20 20v-4h-4"),
  restore: p("M3 12a9 9 0 1 0 3-6.7L3 8M3 3v5h5M12 8v4l3 2"),
  save: (
    <>
      {p("M5 3h11l4 4v13a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1Z")}
      {p("M8 3v5h7V3M8 21v-7h8v7")}
    </>
  ),
  search: (
    <>
      <circle cx="11" cy="11" r="7" />
      {p("m20 20-4-4")}
    </>
  ),
  settings: (
    <>
      <circle cx="12" cy="12" r="3" />
      {p("M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1Z")}
    </>
  ),
  shield: p("M12 3 4 6v6c0 5 3.5 8 8 9 4.5-1 8-4 8-9V6Z"),
  sliders: (
    <>
      {p("M4 7h10M18 7h2M4 17h2M10 17h10M4 12h6M14 12h6")}
      <circle cx="16" cy="7" r="2" />
      <circle cx="8" cy="17" r="2" />
      <circle cx="12" cy="12" r="2" />
    </>
  ),
  sparkles: p("M12 3l1.8 4.7L18.5 9.5l-4.7 1.8L12 16l-1.8-4.7L5.5 9.5l4.7-1.8ZM19 15l.8 2.2 2.2.8-2.2.8L19 21l-.8-2.2L16 18l2.2-.8Z"),
  stop: <rect x="6" y="6" width="12" height="12" rx="1.5" />,
  sun: (
    <>
      <circle cx="12" cy="12" r="4" />
      {p("M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4")}
    </>
  ),
  trash: p("M4 7h16M9 7V4h6v3M6 7l1 13a1 1 0 0 0 1 1h8a1 1 0 0 0 1-1l1-13M10 11v6M14 11v6"),
  undo: p("M9 14 4 9l5-5M4 9h11a5 5 0 0 1 0 10h-3"),
  upload: p("M12 21V9m-5 5 5-5 5 5M4 3h16"),
  volume: p("M4 9v6h4l5 4V5L8 9ZM16.5 8.5a5 5 0 0 1 0 7M19 6a8.5 8.5 0 0 1 0 12"),
  close: p("M6 6l12 12M18 6 6 18"),
  // the about entry of the sidebar: a letter i in a circle (not one of the catalogue's roles)
  info: (
    <>
      <circle cx="12" cy="12" r="9" />
      {p("M12 11v6M12 7.5h.01")}
    </>
  ),
} satisfies Record<string, ReactElement>;

export type IconName = keyof typeof pictures;

/** Stroke width of every icon. */
const STROKE_WIDTH = 1.75;

export function Icon({
  name,
  size = 20,
  label,
  className,
}: {
  name: IconName;
  size?: number;
  label?: string;
  className?: string;
}) {
  const a11y = label ? { role: "img", "aria-label": label } : { "aria-hidden": true as const };
  return (
    <svg
      className={className}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={STROKE_WIDTH}
      strokeLinecap="round"
      strokeLinejoin="round"
      focusable="false"
      {...a11y}
    >
      {pictures[name]}
    </svg>
  );
}
