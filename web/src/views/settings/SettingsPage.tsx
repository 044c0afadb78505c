// The settings view: appearance, raw recordings, retention periods with the cleanup of expired data,
// backup and restore, and the diagnostics export.

import { useState } from "react";
import * as commands from "../../bridge/commands";
import type { Locale, RetentionPreview, Theme } from "../../bridge/types";
import { useI18n } from "../../i18n/I18nProvider";
import { Icon } from "../../shell/Icon";
import { Modal } from "../../shell/Modal";
import { useAppState } from "../../state/AppStateProvider";
import { errorMessage } from "../../state/errors";
import { CATEGORY_KEYS, megabytes, RETENTION_FIELDS, withRetention } from "./settings";
import "./settings.css";

const LANGUAGES: { code: Locale; name: string }[] = [
  { code: "en", name: "English" },
  { code: "zh-CN", name: "简体中文" },
  { code: "ms-MY", name: "Bahasa Melayu" },
];
const THEMES: { theme: Theme; key: string }[] = [
  { theme: "system", key: "settings.system" },
  { theme: "light", key: "settings.light" },
  { theme: "dark", key: "settings.dark" },
];

interface RestoreInspection {
  token: string;
  appVersion: string;
  schemaVersion: number;
  fileCount: number;
  totalBytes: number;
}

export function SettingsPage() {
  const { t, locale, formatNumber } = useI18n();
  const { snapshot, updateSettings } = useAppState();
  const settings = snapshot.settings;
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [preview, setPreview] = useState<RetentionPreview | null>(null);
  const [inspection, setInspection] = useState<RestoreInspection | null>(null);
  // a retention input shows what is typed until it leaves; the stored value otherwise
  const [typing, setTyping] = useState<{ field: string; text: string } | null>(null);

  // a failed save is reported by the store; nothing more to show here
  const save = (next: typeof settings) => void updateSettings(next).catch(() => undefined);

  const runBusy = async (action: () => Promise<void>) => {
    setBusy(true);
    setNotice(null);
    try {
      await action();
    } catch (failure) {
      setNotice(errorMessage(failure, t));
    } finally {
      setBusy(false);
    }
  };

  const deleteExpired = (held: RetentionPreview) =>
    runBusy(async () => {
      try {
        const answer = await commands.applyRetention(held.previewToken ?? "");
        setPreview(null);
        setNotice(t("settings.cleanupCompleted", { count: answer.totalItems }));
      } catch (failure) {
        // a refused (expired) preview is dropped: the user previews again
        setPreview(null);
        throw failure;
      }
    });

  return (
    <section className="standard-page settings-page page-enter">
      <div className="page-heading">
        <h1>{t("settings.title")}</h1>
      </div>

      <section className="settings-section">
        <h2>{t("settings.appearance")}</h2>
        <label className="setting-row">
          <span>{t("settings.language")}</span>
          <select value={settings.locale} onChange={(event) => save({ ...settings, locale: event.target.value as Locale })}>
            {LANGUAGES.map((language) => (
              <option key={language.code} value={language.code}>
                {language.name}
              </option>
            ))}
          </select>
        </label>
        <div className="setting-row">
          <span>{t("settings.theme")}</span>
          <div className="segmented" role="group" aria-label={t("settings.theme")}>
            {THEMES.map((entry) => (
              <button
                key={entry.theme}
                type="button"
                className={settings.theme === entry.theme ? "is-active" : undefined}
                aria-pressed={settings.theme === entry.theme}
                onClick={() => save({ ...settings, theme: entry.theme })}
              >
                {t(entry.key)}
              </button>
            ))}
          </div>
        </div>
      </section>

      <section className="settings-section">
        <h2>{t("settings.recordings")}</h2>
        <label className="switch-row">
          <input
            type="checkbox"
            checked={settings.rawRecordingEnabled}
            onChange={(event) => save({ ...settings, rawRecordingEnabled: event.target.checked })}
          />
          {t("settings.saveRaw")}
        </label>
      </section>

      <section className="settings-section">
        <h2>{t("settings.retention")}</h2>
        <p>{t("settings.retentionDescription")}</p>
        <div className="setting-row retention-grid">
          {RETENTION_FIELDS.map((entry) => (
            <label key={entry.field}>
              <span>{t(entry.labelKey)}</span>
              <input
                type="number"
                min={1}
                max={entry.max}
                step={1}
                value={typing?.field === entry.field ? typing.text : settings[entry.field]}
                onChange={(event) => {
                  setTyping({ field: entry.field, text: event.target.value });
                  const next = withRetention(settings, entry.field, event.target.value);
                  if (next) save(next);
                }}
                onBlur={() => setTyping(null)}
              />
            </label>
          ))}
        </div>
        <button type="button" className="secondary-button" disabled={busy} onClick={() => void runBusy(async () => setPreview(await commands.previewRetention()))}>
          <Icon name="trash" size={18} />
          {t("settings.previewCleanup")}
        </button>
      </section>

      <section className="settings-section">
        <h2>{t("settings.dataManagement")}</h2>
        <p>{t("settings.backupScope")}</p>
        <div className="setting-row data-location">
          <code>{snapshot.dataRoot}</code>
          <button
            type="button"
            className="secondary-button"
            disabled={busy}
            onClick={() => void runBusy(async () => setNotice(t("settings.backupCreated", { path: await commands.createBackup() })))}
          >
            <Icon name="archive" size={18} />
            {t("settings.backup")}
          </button>
          <button
            type="button"
            className="secondary-button"
            disabled={busy}
            onClick={() => void runBusy(async () => setInspection((await commands.inspectRestoreBackup()) as RestoreInspection | null))}
          >
            <Icon name="upload" size={18} />
            {t("settings.restoreBackup")}
          </button>
        </div>
        <p className="settings-scope-note">{t("settings.externalUntouched")}</p>
        {notice !== null ? (
          <p className="inline-notice" role="status" aria-live="polite">
            {notice}
          </p>
        ) : null}
      </section>

      <DiagnosticsSection />

      {preview ? (
        <Modal title={t("settings.cleanupTitle")} onClose={() => setPreview(null)}>
          <p>{t("settings.cleanupWarning")}</p>
          <ul className="data-preview-list">
            {preview.categories.map((entry) => (
              <li key={entry.category}>
                <strong>{t(CATEGORY_KEYS[entry.category] ?? entry.category)}</strong>
                <span>{t("settings.itemsAndSize", { count: entry.itemCount, size: megabytes(locale, entry.byteSize) })}</span>
              </li>
            ))}
          </ul>
          <p>{t("settings.externalUntouched")}</p>
          <div className="modal-actions">
            <button type="button" className="secondary-button" onClick={() => setPreview(null)}>
              {t("common.cancel")}
            </button>
            <button type="button" className="danger-button" disabled={busy || preview.totalItems === 0} onClick={() => void deleteExpired(preview)}>
              {t("settings.deleteExpired")}
            </button>
          </div>
        </Modal>
      ) : null}

      {inspection ? (
        <Modal title={t("settings.restoreTitle")} onClose={() => setInspection(null)}>
          <p>{t("settings.restoreWarning")}</p>
          <ul className="data-preview-list">
            <li>
              <strong>{t("settings.backupVersion")}</strong>
              <span>{inspection.appVersion}</span>
            </li>
            <li>
              <strong>{t("settings.backupSchema")}</strong>
              <span>{formatNumber(inspection.schemaVersion)}</span>
            </li>
            <li>
              <strong>{t("settings.backupFiles")}</strong>
              <span>{formatNumber(inspection.fileCount)}</span>
            </li>
            <li>
              <strong>{t("settings.backupSize")}</strong>
              <span>{megabytes(locale, inspection.totalBytes)}</span>
            </li>
          </ul>
          <p>{t("settings.providersDisconnect")}</p>
          <div className="modal-actions">
            <button type="button" className="secondary-button" onClick={() => setInspection(null)}>
              {t("common.cancel")}
            </button>
            <button
              type="button"
              className="danger-button"
              disabled={busy}
              onClick={() =>
                void runBusy(async () => {
                  await commands.stageRestoreBackup(inspection.token);
                  setInspection(null);
                  setNotice(t("settings.restoreStaged"));
                })
              }
            >
              {t("settings.stageRestore")}
            </button>
          </div>
        </Modal>
      ) : null}
    </section>
  );
}

function DiagnosticsSection() {
  const { t } = useI18n();
  const [notice, setNotice] = useState<string | null>(null);
  const [preview, setPreview] = useState<{ includedFields: string[]; excludedCategories: string[] } | null>(null);
  const [exporting, setExporting] = useState(false);

  const open = async () => {
    setNotice(null);
    try {
      setPreview(await commands.previewDiagnostics());
    } catch (failure) {
      setNotice(errorMessage(failure, t));
    }
  };

  const exportFile = async () => {
    setExporting(true);
    try {
      setNotice(await commands.exportDiagnostics());
      setPreview(null);
    } catch (failure) {
      setNotice(errorMessage(failure, t));
    } finally {
      setExporting(false);
    }
  };

  return (
    <section className="settings-section">
      <h2>{t("help.diagnostics")}</h2>
      <p>{t("help.diagnosticsBody")}</p>
      <button type="button" className="secondary-button" disabled={exporting} onClick={() => void open()}>
        <Icon name="download" size={18} />
        {t("help.diagnostics")}
      </button>
      {notice !== null ? (
        <p className="inline-notice" role="status" aria-live="polite">
          {notice}
        </p>
      ) : null}
      {preview ? (
        <Modal title={t("help.diagnosticsPreviewTitle")} onClose={() => setPreview(null)}>
          <div className="diagnostic-preview-grid">
            <section>
              <h3>{t("help.diagnosticsIncluded")}</h3>
              <ul>
                {preview.includedFields.map((field) => (
                  <li key={field}>
                    <code>{field}</code>
                  </li>
                ))}
              </ul>
            </section>
            <section>
              <h3>{t("help.diagnosticsExcluded")}</h3>
              <ul>
                {preview.excludedCategories.map((category) => (
                  <li key={category}>
                    <code>{category}</code>
                  </li>
                ))}
              </ul>
            </section>
          </div>
          <div className="modal-actions">
            <button type="button" className="secondary-button" onClick={() => setPreview(null)}>
              {t("common.cancel")}
            </button>
            <button type="button" className="primary-button" disabled={exporting} onClick={() => void exportFile()}>
              {t("help.diagnosticsExport")}
            </button>
          </div>
        </Modal>
      ) : null}
    </section>
  );
}
