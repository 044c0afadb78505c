// The about view: the product and its version, the update check with its cached status, release notes and
// the download page, and the help links. Every failed action shows the one failure line.

import { useId, useState } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { Icon } from "../../shell/Icon";
import { useAppState } from "../../state/AppStateProvider";
import { checkedAt, updateResult } from "./update";
import "./about.css";

const HELP_LINKS = [
  { kind: "whatsapp", key: "help.whatsapp" },
  { kind: "guide", key: "help.userGuide" },
  { kind: "feedback", key: "help.feedback" },
] as const;

export function AboutPage() {
  const { t, locale } = useI18n();
  const { updateStatus: status, checkingForUpdates, checkForUpdates, openUpdateDownload, openAboutLink } = useAppState();
  const [actionFailed, setActionFailed] = useState(false);
  const productId = useId();
  const updateId = useId();
  const helpId = useId();

  const run = async (action: () => Promise<unknown>) => {
    setActionFailed(false);
    try {
      await action();
    } catch {
      setActionFailed(true);
    }
  };

  const result = updateResult(status);
  return (
    <section className="standard-page about-page page-enter">
      <div className="page-heading">
        <div>
          <h1>{t("about.title")}</h1>
          <p>{t("about.description")}</p>
        </div>
      </div>
      <section className="about-product" aria-labelledby={productId}>
        {/* decorative: the heading beside it names the product */}
        <img src="/brand/icon.png" alt="" width={72} height={72} />
        <div>
          <h2 id={productId}>{t("app.name")}</h2>
          <p>{t("about.productDescription")}</p>
          <p>{t("about.version", { version: status.currentVersion })}</p>
        </div>
      </section>
      <section className="update-panel" aria-labelledby={updateId}>
        <div className="update-panel__heading">
          <div>
            <h2 id={updateId}>{t("update.title")}</h2>
            <p>{t("update.description")}</p>
          </div>
          <button type="button" className="secondary-button" disabled={checkingForUpdates} onClick={() => void run(checkForUpdates)}>
            <Icon name="refresh" size={18} className={checkingForUpdates ? "is-spinning" : undefined} />
            {t(checkingForUpdates ? "update.checking" : "update.checkNow")}
          </button>
        </div>
        <dl className="update-summary">
          <dt>{t("update.currentVersion")}</dt>
          <dd>v{status.currentVersion}</dd>
          <dt>{t("update.latestVersion")}</dt>
          <dd>{status.latestVersion ? `v${status.latestVersion}` : t("common.unavailable")}</dd>
          <dt>{t("update.lastChecked")}</dt>
          <dd>{checkedAt(status.lastCheckedAt, locale, t)}</dd>
        </dl>
        <div className={`update-result update-result--${status.state}`} role="status">
          <Icon name={result.icon} size={20} />
          <div>
            <strong>{t(result.stateKey)}</strong>
            <p>{t(result.descriptionKey, { version: status.latestVersion ?? "" })}</p>
          </div>
          {status.updateAvailable ? (
            <button type="button" className="primary-button" onClick={() => void run(openUpdateDownload)}>
              <Icon name="download" size={18} />
              {t("update.openDownload")}
            </button>
          ) : null}
        </div>
        {status.notes ? (
          <div className="update-notes">
            <h3>{t("update.releaseNotes")}</h3>
            <p>{status.notes}</p>
            {status.publishedAt ? <p className="inline-notice">{t("update.published", { date: checkedAt(status.publishedAt, locale, t) })}</p> : null}
          </div>
        ) : null}
        {actionFailed ? <p className="update-action-error error-copy">{t("update.actionFailed")}</p> : null}
        <p className="settings-note">{t("update.installNotice")}</p>
      </section>
      <section className="update-panel about-section" aria-labelledby={helpId}>
        <h2 id={helpId}>{t("help.title")}</h2>
        <p>{t("help.description")}</p>
        <div className="help-actions">
          {HELP_LINKS.map((link) => (
            <button key={link.kind} type="button" className="secondary-button" onClick={() => void run(() => openAboutLink(link.kind))}>
              {t(link.key)}
            </button>
          ))}
        </div>
      </section>
    </section>
  );
}
