// The settings view. Until its own screens are built it shows its translated title.

import { useI18n } from "../i18n/I18nProvider";

export function SettingsPage() {
  const { t } = useI18n();
  return (
    <section className="standard-page settings-page page-enter">
      <div className="page-heading">
        <h1>{t("settings.title")}</h1>
      </div>
    </section>
  );
}
