// The queue: every job with its progress, state and actions (move, retry, cancel), clearing of finished
// jobs, and the activity history in pages. All queue actions share one failure line.

import { useCallback, useEffect, useRef, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { nextRowLanding, useFocusLanding } from "../shell/focusLanding";
import { Icon } from "../shell/Icon";
import { JobStateBadge, LocationTag } from "../shell/shared";
import { useAppState } from "../state/AppStateProvider";
import { jobErrorMessage } from "./jobErrors";
import { historyKey, jobKindLook, moveButtons, progressOf, showsLoadMore } from "./library";
import "./queue.css";

export function QueuePage() {
  const { t, formatNumber, formatDate } = useI18n();
  const { snapshot, clearCompletedJobs, moveJob, retryJob, cancelJob, refreshHistory, loadMoreHistory, clearHistory } =
    useAppState();
  // a flag rather than the text, so the line follows a change of language
  const [actionFailed, setActionFailed] = useState(false);

  const runAction = useCallback(async (action: () => Promise<unknown>) => {
    setActionFailed(false);
    try {
      await action();
      return true;
    } catch {
      setActionFailed(true);
      return false;
    }
  }, []);

  // each opening shows the newest page; a failure shows on the line of the other queue actions
  useEffect(() => {
    void runAction(refreshHistory);
  }, [runAction, refreshHistory]);

  const list = useRef<HTMLElement>(null);
  const land = useFocusLanding();
  /** A cancelled job has no cancel button left: the focus goes to the next job's, else to the list. */
  const cancel = (jobId: string, control: Element) => {
    land(nextRowLanding(list.current, control, ".job-detail-row", [".job-cancel"], () => list.current));
    void runAction(() => cancelJob(jobId)).then((done) => done || land(null));
  };

  const moves = moveButtons(snapshot.jobs);
  const history = snapshot.recentHistory;

  return (
    <section className="standard-page page-enter">
      <div className="page-heading">
        <h1>{t("queue.title")}</h1>
        <button type="button" className="secondary-button" onClick={() => void runAction(clearCompletedJobs)}>
          {t("queue.clearCompleted")}
        </button>
      </div>
      {actionFailed ? (
        <p className="inline-notice error-copy" role="alert">
          {t("queue.actionFailed")}
        </p>
      ) : null}
      <section ref={list} className="table-panel" aria-label={t("queue.title")} tabIndex={-1}>
        {snapshot.jobs.length === 0 ? (
          <div className="empty-state">
            <Icon name="queue" size={28} />
            <p>{t("queue.empty")}</p>
          </div>
        ) : (
          snapshot.jobs.map((job) => {
            const look = jobKindLook(job);
            const active = job.status === "running" || job.status === "queued";
            const move = moves.get(job.id);
            const progress = progressOf(job);
            return (
              <div key={job.id} className="job-detail-row">
                <span className={`row-icon row-icon--${job.status}`}>
                  <Icon name={look.icon} size={18} />
                </span>
                <div className="job-detail-row__main">
                  <strong>{job.label}</strong>
                  <span className="row-meta">
                    {job.kind.replaceAll("_", " ")}
                    {job.engineLocation === "cloud" ? (
                      <>
                        {" · "}
                        <LocationTag location={job.engineLocation} />
                      </>
                    ) : null}
                  </span>
                  {active ? <progress value={progress.value} max={progress.max} aria-label={job.label} /> : null}
                  {job.errorCode ? (
                    <span className="error-copy">{t(jobErrorMessage(job.errorCode))}</span>
                  ) : null}
                </div>
                <JobStateBadge status={job.status} />
                <span className="job-detail-row__count">
                  {formatNumber(job.completedUnits)}/{formatNumber(job.totalUnits)}
                </span>
                {move ? (
                  <span className="queue-order-actions">
                    <button
                      type="button"
                      className="icon-button"
                      aria-label={t("queue.moveUp")}
                      disabled={!move.up}
                      onClick={() => void runAction(() => moveJob(job.id, "up"))}
                    >
                      <Icon name="chevronUp" size={18} />
                    </button>
                    <button
                      type="button"
                      className="icon-button"
                      aria-label={t("queue.moveDown")}
                      disabled={!move.down}
                      onClick={() => void runAction(() => moveJob(job.id, "down"))}
                    >
                      <Icon name="chevronDown" size={18} />
                    </button>
                  </span>
                ) : null}
                {job.retryable ? (
                  <button type="button" className="row-action" onClick={() => void runAction(() => retryJob(job.id))}>
                    <Icon name="refresh" size={16} />
                    {t("common.retry")}
                  </button>
                ) : null}
                {active ? (
                  <button
                    type="button"
                    className="icon-button job-cancel"
                    aria-label={t("common.cancel")}
                    onClick={(event) => cancel(job.id, event.currentTarget)}
                  >
                    <Icon name="close" size={18} />
                  </button>
                ) : null}
              </div>
            );
          })
        )}
      </section>
      <div className="page-heading history-heading">
        <div>
          <h2>{t("history.title")}</h2>
          <p className="history-description">{t("history.description")}</p>
        </div>
        <button type="button" className="secondary-button" onClick={() => void runAction(clearHistory)}>
          {t("history.clear")}
        </button>
      </div>
      <section className="table-panel history-panel" aria-label={t("history.title")}>
        {history.length === 0 ? (
          <div className="empty-state">
            <p>{t("history.empty")}</p>
          </div>
        ) : (
          history.map((event) => (
            <div key={event.id} className="history-row">
              <span className="row-icon">
                <Icon name="queue" size={18} />
              </span>
              <span className="history-row__text">{t(historyKey(event.eventType))}</span>
              <span className="history-row__date">{formatDate(event.createdAt)}</span>
            </div>
          ))
        )}
      </section>
      {showsLoadMore(history.length) ? (
        <button type="button" className="secondary-button history-load-more" onClick={() => void runAction(loadMoreHistory)}>
          {t("history.loadMore")}
        </button>
      ) : null}
    </section>
  );
}
