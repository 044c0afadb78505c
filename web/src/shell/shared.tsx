// Small pieces the views share: the cloud tag, the job state badge, a view's failure line, the decorative
// waveform and `formatAge`.

import type { EngineLocation, JobStatus } from "../bridge/types";
import { useI18n } from "../i18n/I18nProvider";
import { errorMessage } from "../state/errors";

export function LocationTag({ location }: { location: EngineLocation }) {
  const { t } = useI18n();
  if (location === "local") return null;
  return <span className="text-tag text-tag--cloud">{t("common.cloud")}</span>;
}

const jobStateKeys = {
  queued: "queue.queued",
  running: "queue.running",
  completed: "queue.completed",
  failed: "queue.failed",
  cancelled: "queue.cancelled",
} as const;

export function JobStateBadge({ status }: { status: JobStatus }) {
  const { t } = useI18n();
  return <span className={`job-state job-state--${status}`}>{t(jobStateKeys[status])}</span>;
}

/** A view's failure line, translated; nothing while there is no failure. */
export function FailureNotice({ failure }: { failure: unknown }) {
  const { t } = useI18n();
  if (failure === null) return null;
  return (
    <p className="inline-notice error-copy" role="alert">
      {errorMessage(failure, t)}
    </p>
  );
}

/** Bar heights of the decorative waveform, in percent of its height. */
export const waveformBars = [
  13, 22, 17, 31, 20, 42, 28, 19, 34, 52, 26, 17, 38, 46, 22, 15, 36, 58, 42, 25, 47, 32, 18, 39, 54, 31, 22, 49, 63,
  35, 21, 44, 29, 17, 38, 51, 24, 32, 59, 41, 28, 47, 34, 19, 53, 38, 25, 45, 62, 33, 18, 41, 56, 27, 36, 48, 22, 31,
  43, 19, 35, 52, 26, 16, 39, 47, 24, 33, 58, 30,
];

/** The compact form draws each bar at least this high, and otherwise at this share of its height. */
const COMPACT_MINIMUM = 5;
const COMPACT_SCALE = 0.55;

export function DecorativeWaveform({ compact = false }: { compact?: boolean }) {
  const { t } = useI18n();
  return (
    <div className={compact ? "waveform waveform--compact" : "waveform"} role="img" aria-label={t("a11y.audioWaveform")}>
      {waveformBars.map((height, index) => (
        <span
          key={index}
          style={{ height: `${compact ? Math.max(COMPACT_MINIMUM, height * COMPACT_SCALE) : height}%` }}
        />
      ))}
    </div>
  );
}

/** Minutes, hours or days since a time stamp; the unit words are the same in every language. */
export function formatAge(timestampMs: number, nowMs: number = Date.now()): string {
  const minutes = Math.max(1, Math.floor((nowMs - timestampMs) / 60_000));
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours} hr`;
  return `${Math.floor(hours / 24)} d`;
}
