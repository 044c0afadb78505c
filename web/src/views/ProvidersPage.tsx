// The providers view. Until its own screens are built it shows its translated title.

import { useI18n } from "../i18n/I18nProvider";

export function ProvidersPage() {
  const { t } = useI18n();
  return (
    <section className="standard-page providers-page page-enter">
      <div className="page-heading">
        <h1>{t("providers.title")}</h1>
      </div>
    </section>
  );
}
