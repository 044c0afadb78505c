// The text-to-speech view. Until its own screens are built it shows its translated title.

import { useI18n } from "../i18n/I18nProvider";

export function TtsWorkspace() {
  const { t } = useI18n();
  return (
    <section className="editor-page tts-page page-enter">
      <div className="page-heading">
        <h1>{t("tts.title")}</h1>
      </div>
    </section>
  );
}
