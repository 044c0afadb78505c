// The providers view: the text-to-speech tab with the provider rail, each provider's guide, list prices,
// connection form and details; the speech-to-text tab with the local recognition models. Profile texts
// from the core (label, region, endpoint, credential hint) are shown as plain text only.

import { useState, type FormEvent } from "react";
import * as commands from "../../bridge/commands";
import type { ProviderId, ProviderProfile } from "../../bridge/types";
import { useI18n } from "../../i18n/I18nProvider";
import { Icon } from "../../shell/Icon";
import { onTabListKeyDown, tabIndexOf } from "../../shell/tabList";
import { useAppState } from "../../state/AppStateProvider";
import { errorMessage } from "../../state/errors";
import { formFields, priceText, providerGuideCatalog, providerMarks, type FormField } from "./catalog";
import { SttModelsPanel } from "./SttModelsPanel";
import "./providers.css";

type Inputs = Record<FormField, string>;
const emptyInputs = (): Inputs => ({
  credential: "", secret: "", sessionToken: "", region: "", endpoint: "", routingProject: "", routingOrganization: "",
});
/** The inputs that hold secrets: emptied after every connection attempt. */
const clearSecretFields = (inputs: Inputs): Inputs => ({ ...inputs, credential: "", secret: "", sessionToken: "" });

function ConnectionDot({ connected }: { connected: boolean }) {
  const { t } = useI18n();
  return (
    <span className="provider-connection-state">
      <span className={connected ? "provider-dot is-connected" : "provider-dot"} aria-hidden="true" />
      {t(connected ? "common.connected" : "common.disconnected")}
    </span>
  );
}

export function ProvidersPage() {
  const { t } = useI18n();
  const [tab, setTab] = useState<"tts" | "stt">("tts");
  return (
    <section className="standard-page providers-page page-enter">
      <div className="page-heading provider-page-heading">
        <div>
          <h1>{t("providers.title")}</h1>
          <p>{t("providers.pageDescription")}</p>
        </div>
      </div>
      <div className="provider-type-tabs" role="tablist" onKeyDown={onTabListKeyDown} aria-label={t("providers.serviceType")}>
        {(["tts", "stt"] as const).map((id) => (
          <button
            key={id}
            type="button"
            role="tab"
            tabIndex={tabIndexOf(tab === id)}
            className={tab === id ? "is-active" : undefined}
            aria-selected={tab === id}
            onClick={() => setTab(id)}
          >
            <Icon name={id === "tts" ? "volume" : "mic"} size={18} />
            {t(id === "tts" ? "providers.textToSpeechTab" : "providers.speechToTextTab")}
          </button>
        ))}
      </div>
      {tab === "tts" ? <ProviderWorkspace /> : <SttModelsPanel />}
    </section>
  );
}

function ProviderWorkspace() {
  const { t, formatDate } = useI18n();
  const { snapshot, refresh } = useAppState();
  const [chosen, setChosen] = useState<ProviderId>("azure");
  const [inputs, setInputs] = useState<Inputs>(emptyInputs);
  const [acknowledged, setAcknowledged] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [copied, setCopied] = useState<"setup" | "pricing" | null>(null);
  const [busy, setBusy] = useState(false);

  const profiles = snapshot.providers;
  const profile = profiles.find((entry) => entry.provider === chosen) ?? profiles[0];
  if (!profile) return null;
  const provider = profile.provider;
  const guide = providerGuideCatalog[provider];

  const choose = (next: ProviderProfile) => {
    setInputs({
      ...emptyInputs(),
      region: next.region ?? "",
      endpoint: next.endpoint ?? "",
      routingProject: next.routingProject ?? "",
      routingOrganization: next.routingOrganization ?? "",
    });
    setNotice(null);
    setCopied(null);
    setAcknowledged(false);
    setChosen(next.provider);
  };

  const connect = async (event: FormEvent) => {
    event.preventDefault();
    setNotice(null);
    setBusy(true);
    try {
      await commands.connectProvider({ provider, acknowledged, ...inputs });
      setNotice(t("common.connected"));
      await refresh();
    } catch (failure) {
      setNotice(errorMessage(failure, t));
    } finally {
      setInputs((current) => clearSecretFields(current));
      setBusy(false);
    }
  };

  const act = async (action: () => Promise<unknown>, successKey: string) => {
    setBusy(true);
    setNotice(null);
    try {
      await action();
      setNotice(t(successKey));
      await refresh();
    } catch (failure) {
      setNotice(errorMessage(failure, t));
    } finally {
      setBusy(false);
    }
  };

  const copy = async (which: "setup" | "pricing") => {
    try {
      await navigator.clipboard.writeText(which === "setup" ? guide.setupLink : guide.pricingLink);
      setCopied(which);
    } catch (failure) {
      setNotice(errorMessage(failure, t));
    }
  };

  return (
    <div className="provider-workspace">
      <nav className="provider-rail" aria-label={t("providers.chooseProvider")}>
        {profiles.map((entry) => (
          <button
            key={entry.provider}
            type="button"
            className={entry.provider === provider ? "provider-rail__item is-selected" : "provider-rail__item"}
            aria-pressed={entry.provider === provider}
            onClick={() => choose(entry)}
          >
            <span className={`provider-logo provider-logo--${entry.provider}`} aria-hidden="true">
              {providerMarks[entry.provider]}
            </span>
            <span className="provider-rail__text">
              <strong>{t(`providers.${entry.provider}`)}</strong>
              <ConnectionDot connected={entry.connected} />
            </span>
            <Icon name="chevronRight" size={16} />
          </button>
        ))}
      </nav>
      <article className="provider-detail">
        <header className="provider-detail__header">
          <span className={`provider-logo provider-logo--${provider}`} aria-hidden="true">
            {providerMarks[provider]}
          </span>
          <div>
            <h2>{t(`providers.${provider}`)}</h2>
            <p>{t(guide.descriptionKey)}</p>
          </div>
          <ConnectionDot connected={profile.connected} />
        </header>
        <div className="provider-detail__body">
          <div className="provider-information">
            <section className="provider-guide-section">
              <h3>
                <span className="section-number">1</span>
                {t("providers.setupGuide")}
              </h3>
              <ol>
                {guide.stepKeys.map((key) => (
                  <li key={key}>{t(key)}</li>
                ))}
              </ol>
              <div className="provider-reference">
                <code>{guide.setupLink}</code>
                <button type="button" className="link-button" onClick={() => void copy("setup")}>
                  <Icon name="copy" size={16} />
                  {t(copied === "setup" ? "providers.linkCopied" : "providers.copySetupLink")}
                </button>
              </div>
            </section>
            <section className="provider-pricing-section">
              <h3>
                <span className="section-number">2</span>
                {t("providers.pricing")}
              </h3>
              <p className="inline-notice">{t("providers.pricingChecked")}</p>
              {/* a table wider than a narrow window scrolls sideways; keyboard users scroll it once it has the focus */}
              <div className="provider-price-scroll" role="region" aria-label={t("providers.pricing")} tabIndex={0}>
                <table className="provider-price-table">
                  <thead>
                    <tr>
                      <th scope="col">{t("providers.model")}</th>
                      <th scope="col">{t("providers.price")}</th>
                      <th scope="col">{t("providers.billingUnit")}</th>
                      <th scope="col">{t("providers.freeAllowance")}</th>
                    </tr>
                  </thead>
                  <tbody>
                    {guide.prices.map((row) => (
                      <tr key={row.model}>
                        <th scope="row">{row.model}</th>
                        <td>{priceText(row.price, t)}</td>
                        <td>{t(row.unit)}</td>
                        <td>{t(row.allowance)}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
              <p className="provider-pricing-note">{t("providers.pricingDisclaimer")}</p>
              <div className="provider-reference">
                <code>{guide.pricingLink}</code>
                <button type="button" className="link-button" onClick={() => void copy("pricing")}>
                  <Icon name="copy" size={16} />
                  {t(copied === "pricing" ? "providers.linkCopied" : "providers.copyPricingLink")}
                </button>
              </div>
            </section>
          </div>
          <section className="provider-connection-section">
            <h3>
              <span className="section-number">3</span>
              {t("providers.connection")}
            </h3>
            <form className="provider-form" onSubmit={(event) => void connect(event)}>
              {formFields(provider).map((spec) => (
                <label key={`${provider}-${spec.field}`} className="provider-field">
                  <span>{t(spec.labelKey)}</span>
                  <input
                    type={spec.secret ? "password" : spec.url ? "url" : "text"}
                    autoComplete={spec.secret ? "off" : undefined}
                    required={spec.required}
                    placeholder={spec.url ? "https://…" : spec.placeholderKey ? t(spec.placeholderKey) : undefined}
                    value={inputs[spec.field]}
                    onChange={(event) => setInputs((current) => ({ ...current, [spec.field]: event.target.value }))}
                  />
                </label>
              ))}
              <label className="checkbox-row acknowledgement">
                <input type="checkbox" checked={acknowledged} onChange={(event) => setAcknowledged(event.target.checked)} />
                {t("providers.acknowledge")}
              </label>
              <p className="vault-note">
                <Icon name="shield" size={16} />
                {t("providers.vault")}
              </p>
              <div className="provider-form__actions">
                <button type="button" className="secondary-button" onClick={() => setInputs((current) => clearSecretFields(current))}>
                  {t("common.cancel")}
                </button>
                <button type="submit" className="primary-button" disabled={!acknowledged || busy}>
                  {t(profile.connected ? "providers.replaceAndTest" : "providers.storeTest")}
                </button>
              </div>
            </form>
            <div className="provider-connection-details">
              <h4>{t("providers.connectionDetails")}</h4>
              <dl>
                <dt>{t("providers.status")}</dt>
                <dd>{t(profile.connected ? "common.connected" : "common.disconnected")}</dd>
                <dt>{t("providers.credentialHint")}</dt>
                <dd>{profile.credentialHint ?? "—"}</dd>
                <dt>{t("providers.lastTested")}</dt>
                <dd>{profile.lastTestedAt !== null ? formatDate(profile.lastTestedAt) : "—"}</dd>
              </dl>
              {profile.connected ? (
                <div className="provider-connected-actions">
                  <button
                    type="button"
                    className="secondary-button"
                    disabled={busy}
                    onClick={() => void act(() => commands.testProvider(provider), "providers.testSucceeded")}
                  >
                    {t("providers.testAgain")}
                  </button>
                  <button
                    type="button"
                    className="secondary-button danger-text"
                    disabled={busy}
                    onClick={() => void act(() => commands.disconnectProvider(provider), "common.disconnected")}
                  >
                    {t("providers.disconnect")}
                  </button>
                </div>
              ) : null}
              {notice !== null ? (
                <p className="inline-notice" role="status">
                  {notice}
                </p>
              ) : null}
            </div>
          </section>
        </div>
      </article>
    </div>
  );
}
