// The speech-to-text view. Until its own screens are built it shows its translated title.

import { useI18n } from "../i18n/I18nProvider";

export function SttWorkspace() {
  const { t } = useI18n();
  return (
    <section className="editor-page stt-page page-enter">
      <div className="page-heading">
        <h1>{t("stt.title")}</h1>
      </div>
    </section>
  );
}
