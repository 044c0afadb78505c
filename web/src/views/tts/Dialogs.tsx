// The two dialogs of the workspace: the confirmation before text goes to a cloud provider, and the choice
// when an exported file already exists (the page's shared dialog: Escape, the backdrop and its close button cancel).

import { useI18n } from "../../i18n/I18nProvider";
import { Icon } from "../../shell/Icon";
import { Modal } from "../../shell/Modal";
import type { TtsWorkspaceModel } from "./useTtsWorkspace";

const confirmKeys = {
  preview: "tts.confirmCloudPreview",
  selection: "tts.confirmCloudPlay",
  synthesize: "tts.confirmCloudSynthesis",
} as const;

export function CloudConfirmation({ model }: { model: TtsWorkspaceModel }) {
  const { t } = useI18n();
  const { pendingCloudAction, selectedEngine, providerProfile } = model;
  if (!pendingCloudAction || !selectedEngine) return null;
  const provider = providerProfile?.label || selectedEngine.label;
  const region = providerProfile?.region || t("providers.globalRegion");
  return (
    <div className="modal-backdrop">
      <div className="confirmation-modal cloud-confirmation" role="dialog" aria-modal="true" aria-labelledby="cloud-confirmation-title">
        <Icon name="cloud" size={28} />
        <h2 id="cloud-confirmation-title">{t("tts.cloudConfirmTitle")}</h2>
        <p>{t("tts.cloudConfirmBody", { provider, region })}</p>
        <ul>
          <li>{t("tts.cloudContentDisclosure")}</li>
          <li>{t("tts.cloudCostDisclosure")}</li>
          {selectedEngine.provider === "openai" ? <li>{t("tts.aiVoiceDisclosure")}</li> : null}
        </ul>
        <div className="modal-actions">
          <button type="button" className="secondary-button" onClick={model.cancelCloud}>
            {t("common.cancel")}
          </button>
          <button type="button" className="primary-button" onClick={model.confirmCloud}>
            {t(confirmKeys[pendingCloudAction])}
          </button>
        </div>
      </div>
    </div>
  );
}

export function ExportConflictDialog({ model }: { model: TtsWorkspaceModel }) {
  const { t } = useI18n();
  if (!model.conflictToken) return null;
  return (
    <Modal title={t("tts.exportConflictTitle")} onClose={() => void model.resolveExport("cancel")}>
      <p>{t("tts.exportConflict")}</p>
      <div className="modal-actions">
        <button type="button" className="secondary-button" onClick={() => void model.resolveExport("cancel")}>
          {t("common.cancel")}
        </button>
        <button type="button" className="danger-button" onClick={() => void model.resolveExport("replace")}>
          {t("tts.replace")}
        </button>
        <button type="button" className="primary-button" onClick={() => void model.resolveExport("keep_both")}>
          {t("tts.keepBoth")}
        </button>
      </div>
    </Modal>
  );
}
