// The project library: type and status filters, the title search, the two ways to a new project, and the
// status changes archive, restore, trash and permanent deletion (the last two through the deletion dialog).

import { useRef, useState } from "react";
import type { ProjectStatus, ProjectSummary, ProjectType } from "../bridge/types";
import { useI18n } from "../i18n/I18nProvider";
import { nextRowLanding, useFocusLanding } from "../shell/focusLanding";
import { Icon } from "../shell/Icon";
import { onTabListKeyDown, tabIndexOf } from "../shell/tabList";
import { Modal } from "../shell/Modal";
import { FailureNotice } from "../shell/shared";
import { useAppState } from "../state/AppStateProvider";
import { filterProjects, projectTypeLook, type ProjectTypeFilter } from "./library";
import { useActionFailure } from "./useActionFailure";
import "./projects.css";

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
  const list = useRef<HTMLElement>(null);
  const land = useFocusLanding();
  // the button that opened the deletion dialog: its row goes when the project leaves the shown list
  const opener = useRef<Element | null>(null);

  /** After a project leaves the list: the next project's title, else the list itself. */
  const landAfter = (control: Element | null) =>
    land(nextRowLanding(list.current, control, ".data-row", [".data-row__title"], () => list.current));

  /** A status change that takes the project out of the shown list, and the focus to the next one. */
  const moveOut = (control: Element, projectId: string, status: ProjectStatus) => {
    landAfter(control);
    void run(() => setProjectStatus(projectId, status)).then((done) => done || land(null));
  };

  const shown = filterProjects(snapshot.projects, statusFilter, typeFilter, search);

  const create = (projectType: ProjectType, title: string) =>
    void run(async () => openProject(await createProject(projectType, title)));

  const askDeletion = (project: ProjectSummary, permanent: boolean) => {
    opener.current = document.activeElement;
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
    landAfter(opener.current);
    try {
      if (pending.permanent) await deleteProject(pending.project.id);
      else await setProjectStatus(pending.project.id, "trashed");
      setPending(null);
    } catch {
      land(null);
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
      <div className="project-type-tabs" role="tablist" onKeyDown={onTabListKeyDown} aria-label={t("projects.projectType")}>
        {typeTabs.map((tab) => (
          <button
            key={tab.id}
            type="button"
            role="tab"
            tabIndex={tabIndexOf(typeFilter === tab.id)}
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
      <section ref={list} className="table-panel" aria-label={t("projects.title")} tabIndex={-1}>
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
                        onClick={(event) => moveOut(event.currentTarget, project.id, "archived")}
                      >
                        {t("common.archive")}
                      </button>
                    </>
                  ) : (
                    <button
                      type="button"
                      className="row-action"
                      onClick={(event) => moveOut(event.currentTarget, project.id, "active")}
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
