// The project library: type and status filters, the title search, the two ways to a new project, and the
// status changes archive, restore, trash and permanent deletion (the last two through the deletion dialog).

import { useState } from "react";
import type { ProjectStatus, ProjectSummary, ProjectType } from "../bridge/types";
import { useI18n } from "../i18n/I18nProvider";
import { Icon } from "../shell/Icon";
import { Modal } from "../shell/Modal";
import { FailureNotice } from "../shell/shared";
import { useAppState } from "../state/AppStateProvider";
import { filterProjects, projectTypeLook, type ProjectTypeFilter } from "./library";
import { useActionFailure } from "./useActionFailure";

const typeTabs: { id: ProjectTypeFilter; key: string }[] = [
  { id: "all", key: "projects.all" },
  { id: "tts", key: "nav.tts" },
  { id: "stt", key: "nav.stt" },
];

const statusTabs: { id: ProjectStatus; key: string }[] = [
  { id: "active", key: "projects.active" },
  { id: "archived", key: "projects.archived" },
  { id: "trashed", key: "projects.trash" },
];

interface PendingDeletion {
  project: ProjectSummary;
  permanent: boolean;
}

export function ProjectsPage() {
  const { t, formatDate } = useI18n();
  const { snapshot, createProject, openProject, duplicateProject, setProjectStatus, deleteProject } = useAppState();
  const [statusFilter, setStatusFilter] = useState<ProjectStatus>("active");
  const [typeFilter, setTypeFilter] = useState<ProjectTypeFilter>("all");
  const [search, setSearch] = useState("");
  const [pending, setPending] = useState<PendingDeletion | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [deletionFailed, setDeletionFailed] = useState(false);
  const { failure, run } = useActionFailure();

  const shown = filterProjects(snapshot.projects, statusFilter, typeFilter, search);

  const create = (projectType: ProjectType, title: string) =>
    void run(async () => openProject(await createProject(projectType, title)));

  const askDeletion = (project: ProjectSummary, permanent: boolean) => {
    setDeletionFailed(false);
    setPending({ project, permanent });
  };

  const closeDeletion = () => {
    if (!deleting) setPending(null);
  };

  const confirmDeletion = async () => {
    if (!pending || deleting) return;
    setDeleting(true);
    setDeletionFailed(false);
    try {
      if (pending.permanent) await deleteProject(pending.project.id);
      else await setProjectStatus(pending.project.id, "trashed");
      setPending(null);
    } catch {
      setDeletionFailed(true);
    } finally {
      setDeleting(false);
    }
  };

  return (
    <section className="standard-page page-enter">
      <div className="page-heading">
        <h1>{t("projects.title")}</h1>
        <div className="page-heading__actions">
          <button type="button" className="secondary-button" onClick={() => create("stt_live", t("stt.newLiveProjectTitle"))}>
            <Icon name="mic" size={18} />
            {t("projects.newStt")}
          </button>
          <button type="button" className="primary-button" onClick={() => create("tts_document", t("dashboard.newTts"))}>
            <Icon name="plus" size={18} />
            {t("projects.newTts")}
          </button>
        </div>
      </div>
      <div className="project-type-tabs" role="tablist" aria-label={t("projects.projectType")}>
        {typeTabs.map((tab) => (
          <button
            key={tab.id}
            type="button"
            role="tab"
            className={typeFilter === tab.id ? "is-active" : undefined}
            aria-selected={typeFilter === tab.id}
            onClick={() => setTypeFilter(tab.id)}
          >
            {t(tab.key)}
          </button>
        ))}
      </div>
      <div className="toolbar-row">
        <div className="segmented">
          {statusTabs.map((tab) => (
            <button
              key={tab.id}
              type="button"
              className={statusFilter === tab.id ? "is-active" : undefined}
              aria-pressed={statusFilter === tab.id}
              onClick={() => setStatusFilter(tab.id)}
            >
              {t(tab.key)}
            </button>
          ))}
        </div>
        <label className="inline-search">
          <Icon name="search" size={18} />
          <input
            type="search"
            placeholder={t("projects.search")}
            aria-label={t("projects.search")}
            value={search}
            onChange={(event) => setSearch(event.target.value)}
          />
        </label>
      </div>
      <FailureNotice failure={failure} />
      <section className="table-panel" aria-label={t("projects.title")}>
        {shown.length === 0 ? (
          <div className="empty-state">
            <Icon name="folder" size={28} />
            <p>{t("projects.empty")}</p>
          </div>
        ) : (
          shown.map((project) => {
            const look = projectTypeLook(project);
            return (
              <div key={project.id} className="data-row">
                <span className="row-icon">
                  <Icon name={look.icon} size={18} />
                </span>
                <button type="button" className="data-row__title" onClick={() => openProject(project)}>
                  <strong>{project.title}</strong>
                  <span className="row-meta">
                    {look.label} · {project.locale} · {formatDate(project.updatedAt)}
                  </span>
                </button>
                <div className="data-row__actions">
                  {project.status === "active" ? (
                    <>
                      <button type="button" className="row-action" onClick={() => void run(() => duplicateProject(project.id))}>
                        {t("projects.duplicate")}
                      </button>
                      <button
                        type="button"
                        className="row-action"
                        onClick={() => void run(() => setProjectStatus(project.id, "archived"))}
                      >
                        {t("common.archive")}
                      </button>
                    </>
                  ) : (
                    <button
                      type="button"
                      className="row-action"
                      onClick={() => void run(() => setProjectStatus(project.id, "active"))}
                    >
                      {t("common.restore")}
                    </button>
                  )}
                  {project.status === "trashed" ? (
                    <button type="button" className="row-action danger-text" onClick={() => askDeletion(project, true)}>
                      {t("projects.permanentDelete")}
                    </button>
                  ) : (
                    <button type="button" className="row-action" onClick={() => askDeletion(project, false)}>
                      {t("common.delete")}
                    </button>
                  )}
                </div>
              </div>
            );
          })
        )}
      </section>
      {pending ? (
        <Modal title={t(pending.permanent ? "projects.permanentDelete" : "projects.deleteTitle")} onClose={closeDeletion}>
          <p>{t(pending.permanent ? "projects.deleteWarning" : "projects.trashWarning")}</p>
          <p>
            <strong>{pending.project.title}</strong>
          </p>
          {deletionFailed ? (
            <p className="error-copy" role="alert">
              {t("projects.deleteFailed")}
            </p>
          ) : null}
          <div className="modal-actions">
            <button type="button" className="secondary-button" disabled={deleting} onClick={closeDeletion}>
              {t("common.cancel")}
            </button>
            <button
              type="button"
              className="danger-button"
              disabled={deleting}
              aria-busy={deleting}
              onClick={() => void confirmDeletion()}
            >
              {t(pending.permanent ? "projects.permanentDelete" : "common.delete")}
            </button>
          </div>
        </Modal>
      ) : null}
    </section>
  );
}
