// The dashboard view. Until its own screens are built it shows its translated title.

import { useI18n } from "../i18n/I18nProvider";

export function DashboardPage() {
  const { t } = useI18n();
  return (
    <section className="dashboard-page page-enter">
      <div className="page-heading">
        <h1>{t("dashboard.title")}</h1>
      </div>
    </section>
  );
}
