// The start screen: two quick actions, the six most recent active projects and the first five jobs.

import { useI18n } from "../i18n/I18nProvider";
import { Icon } from "../shell/Icon";
import { DecorativeWaveform, FailureNotice, formatAge, JobStateBadge, LocationTag } from "../shell/shared";
import { useAppState } from "../state/AppStateProvider";
import { jobKindLook, projectTypeLook } from "./library";
import { useActionFailure } from "./useActionFailure";
import "./dashboard.css";

/** How many active projects and jobs the dashboard lists. */
const RECENT_PROJECTS = 6;
const FIRST_JOBS = 5;

export function DashboardPage() {
  const { t } = useI18n();
  const { snapshot, setView, openProject, retryJob } = useAppState();
  const { failure, run } = useActionFailure();
  const projects = snapshot.projects.filter((project) => project.status === "active").slice(0, RECENT_PROJECTS);
  const jobs = snapshot.jobs.slice(0, FIRST_JOBS);

  return (
    <section className="dashboard-page page-enter">
      <div className="dashboard-heading">
        <h1>{t("dashboard.title")}</h1>
        <DecorativeWaveform compact />
      </div>
      <div className="quick-actions">
        <button type="button" className="quick-action" data-opens-editor=".document-editor__canvas textarea" onClick={() => setView("tts")}>
          <span className="quick-action__icon">
            <Icon name="fileText" size={24} />
          </span>
          <span className="quick-action__text">
            <strong>{t("dashboard.newTts")}</strong>
            <span>{t("dashboard.newTtsDescription")}</span>
          </span>
          <Icon name="chevronRight" />
        </button>
        <button type="button" className="quick-action" onClick={() => setView("stt")}>
          <span className="quick-action__icon quick-action__icon--mic">
            <Icon name="mic" size={24} />
          </span>
          <span className="quick-action__text">
            <strong>{t("dashboard.newStt")}</strong>
            <span>{t("dashboard.newSttDescription")}</span>
          </span>
          <Icon name="chevronRight" />
        </button>
      </div>
      <FailureNotice failure={failure} />
      <div className="dashboard-grid">
        <section className="content-panel recent-panel" aria-labelledby="dashboard-recent">
          <div className="panel-heading">
            <h2 id="dashboard-recent">{t("dashboard.recentProjects")}</h2>
            <button type="button" className="link-button" onClick={() => setView("projects")}>
              {t("dashboard.viewAll")}
            </button>
          </div>
          <div className="project-list">
            {projects.map((project) => {
              const look = projectTypeLook(project);
              return (
                <button key={project.id} type="button" className="project-row" onClick={() => openProject(project)}>
                  <span className="row-icon">
                    <Icon name={look.icon} size={18} />
                  </span>
                  <span className="row-main">
                    <strong>{project.title}</strong>
                    <span className="row-meta">
                      {look.label} • {formatAge(project.updatedAt)}
                    </span>
                  </span>
                  <Icon name="chevronRight" size={18} />
                </button>
              );
            })}
          </div>
        </section>
        <section className="content-panel queue-panel" aria-labelledby="dashboard-queue">
          <div className="panel-heading">
            <h2 id="dashboard-queue">{t("queue.title")}</h2>
            <button type="button" className="link-button" onClick={() => setView("queue")}>
              {t("dashboard.viewAll")}
            </button>
          </div>
          <div className="queue-list">
            {jobs.map((job) => {
              const look = jobKindLook(job);
              return (
                <div key={job.id} className="queue-row">
                  <span className={`row-icon row-icon--${job.status}`}>
                    <Icon name={look.icon} size={18} />
                  </span>
                  <div className="queue-row__main">
                    <strong>{job.label}</strong>
                    <span className="row-meta">
                      {look.label}
                      {job.engineLocation === "cloud" ? (
                        <>
                          {" • "}
                          <LocationTag location={job.engineLocation} />
                        </>
                      ) : null}
                    </span>
                    {job.status === "running" ? (
                      <progress value={job.completedUnits} max={job.totalUnits} aria-label={job.label} />
                    ) : null}
                  </div>
                  <JobStateBadge status={job.status} />
                  {job.retryable ? (
                    <button type="button" className="row-action" onClick={() => void run(() => retryJob(job.id))}>
                      <Icon name="refresh" size={16} />
                      {t("common.retry")}
                    </button>
                  ) : null}
                </div>
              );
            })}
          </div>
        </section>
      </div>
    </section>
  );
}
