// The local speech recognition models: one card per model with its size, languages and profile, the
// download with live progress and cancel, use and remove (after a confirmation that names the model).

import { useEffect, useId, useState } from "react";
import * as commands from "../../bridge/commands";
import { isDesktopRuntime, listenEvent } from "../../bridge/runtime";
import type { SttModelEntry } from "../../bridge/types";
import { useI18n } from "../../i18n/I18nProvider";
import { Icon } from "../../shell/Icon";
import { Modal } from "../../shell/Modal";
import { errorMessage } from "../../state/errors";
import { downloadPercent, progressFor, sttModelCatalog, type DownloadProgress } from "./catalog";

export function SttModelsPanel() {
  const { t, formatFileSize, formatNumber } = useI18n();
  const headingId = useId();
  const [models, setModels] = useState<SttModelEntry[]>([]);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [busyModel, setBusyModel] = useState<string | null>(null);
  const [removing, setRemoving] = useState<SttModelEntry | null>(null);
  const [notice, setNotice] = useState<string | null>(null);

  useEffect(() => {
    let open = true;
    commands.listSttModels().then(
      (list) => open && setModels(list),
      (failure) => open && setNotice(errorMessage(failure, t)),
    );
    let stop: (() => Promise<void>) | null = null;
    if (isDesktopRuntime()) {
      listenEvent<DownloadProgress>("stt-model-download", (event) => {
        if (open) setProgress(event.payload);
      }).then(
        (end) => {
          // the panel may have closed while the subscription was being set up
          if (open) stop = end;
          else void end().catch(() => undefined);
        },
        () => undefined,
      );
    }
    return () => {
      open = false;
      if (stop) void stop().catch(() => undefined);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const nameOf = (model: SttModelEntry) => t(sttModelCatalog[model.id]?.nameKey ?? model.id);

  const runModelAction = async (modelId: string, command: () => Promise<SttModelEntry[]>, successKey: string) => {
    setBusyModel(modelId);
    setNotice(null);
    try {
      setModels(await command());
      setNotice(t(successKey));
    } catch (failure) {
      setNotice(errorMessage(failure, t));
    } finally {
      setBusyModel(null);
      setProgress(null);
    }
  };

  const cancel = (modelId: string) =>
    commands.cancelSttModelDownload(modelId).catch((failure) => setNotice(errorMessage(failure, t)));

  const confirmRemoval = () => {
    const model = removing;
    setRemoving(null);
    if (model) void runModelAction(model.id, () => commands.removeSttModel(model.id), "sttModels.removed");
  };

  return (
    <section className="stt-models-panel" aria-labelledby={headingId}>
      <div className="stt-models-hero">
        <Icon name="mic" size={26} />
        <div>
          <h2 id={headingId}>{t("sttModels.title")}</h2>
          <p>{t("sttModels.description")}</p>
        </div>
        <span className="stt-models-free">{t("sttModels.free")}</span>
      </div>
      <div className="stt-model-grid">
        {models.map((model) => {
          const texts = sttModelCatalog[model.id];
          const shown = progressFor(model.id, busyModel, progress);
          return (
            <article key={model.id} className={model.active ? "stt-model-card is-active" : "stt-model-card"}>
              <header>
                <h3>{nameOf(model)}</h3>
                {texts ? <p>{t(texts.descriptionKey)}</p> : null}
                {model.active ? <span className="stt-model-tag">{t("sttModels.active")}</span> : null}
              </header>
              <dl>
                <dt>{t("sttModels.downloadSize")}</dt>
                <dd>{formatFileSize(model.byteSize)}</dd>
                <dt>{t("sttModels.languages")}</dt>
                <dd>{t(model.multilingual ? "sttModels.multilingual" : "sttModels.englishOnly")}</dd>
                <dt>{t("sttModels.profile")}</dt>
                <dd>{texts ? t(texts.profileKey) : "—"}</dd>
              </dl>
              {shown ? (
                <div className="stt-model-download" aria-live="polite">
                  <span>
                    {t("sttModels.downloading")} {formatNumber(downloadPercent(shown))}%
                  </span>
                  <progress value={shown.downloadedBytes} max={shown.totalBytes > 0 ? shown.totalBytes : 1} aria-label={nameOf(model)} />
                  <span>
                    {formatFileSize(shown.downloadedBytes)} / {formatFileSize(shown.totalBytes)}
                  </span>
                  <button type="button" className="secondary-button" onClick={() => void cancel(model.id)}>
                    {t("common.cancel")}
                  </button>
                </div>
              ) : (
                <div className="stt-model-actions">
                  {model.installed ? (
                    <>
                      {model.active ? (
                        <button type="button" className="secondary-button" disabled>
                          {t("sttModels.inUse")}
                        </button>
                      ) : (
                        <button
                          type="button"
                          className="primary-button"
                          disabled={busyModel !== null}
                          onClick={() => void runModelAction(model.id, () => commands.selectSttModel(model.id), "sttModels.selected")}
                        >
                          {t("sttModels.useModel")}
                        </button>
                      )}
                      <button type="button" className="secondary-button" disabled={busyModel !== null} onClick={() => setRemoving(model)}>
                        <Icon name="trash" size={16} />
                        {t("sttModels.remove")}
                      </button>
                    </>
                  ) : (
                    <button
                      type="button"
                      className="primary-button"
                      disabled={busyModel !== null || !isDesktopRuntime()}
                      onClick={() => void runModelAction(model.id, () => commands.downloadSttModel(model.id), "sttModels.downloaded")}
                    >
                      <Icon name="download" size={16} />
                      {t("sttModels.download")}
                    </button>
                  )}
                </div>
              )}
            </article>
          );
        })}
      </div>
      {notice !== null ? (
        <p className="inline-notice" role="status">
          {notice}
        </p>
      ) : null}
      {removing ? (
        <Modal title={t("sttModels.removeTitle")} onClose={() => setRemoving(null)}>
          <p>{t("sttModels.removeDescription", { model: nameOf(removing) })}</p>
          <div className="modal-actions">
            <button type="button" className="secondary-button" onClick={() => setRemoving(null)}>
              {t("common.cancel")}
            </button>
            <button type="button" className="danger-button" onClick={confirmRemoval}>
              {t("sttModels.remove")}
            </button>
          </div>
        </Modal>
      ) : null}
    </section>
  );
}
