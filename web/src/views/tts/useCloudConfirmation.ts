// The question asked before text goes to a cloud engine: the synthesis, preview and selection requests
// stop here while the engine is a cloud one, and go on with the acknowledgement once confirmed. It takes
// whether the engine is a cloud one from useTtsVoices, the synthesis from useDocumentSynthesis and the
// preview from useVoicePreview.

import { useCallback, useRef, useState } from "react";
import type { I18nValue } from "../../i18n/I18nProvider";
import type { CloudAction, TtsTextEffect } from "./model";
import type { SynthesisOptions } from "./useDocumentSynthesis";

interface CloudConfirmationInput {
  isCloud: boolean;
  synthesizeDocument: (cloudAcknowledged: boolean, options?: SynthesisOptions) => Promise<void>;
  runPreview: (cloudAcknowledged: boolean, kind: "preview" | "selection", sample: string, effects: TtsTextEffect[]) => Promise<void>;
  t: I18nValue["t"];
}

export function useCloudConfirmation({ isCloud, synthesizeDocument, runPreview, t }: CloudConfirmationInput) {
  const [pendingCloudAction, setPendingCloudAction] = useState<CloudAction | null>(null);
  const keptSynthesisOptions = useRef<SynthesisOptions | null>(null);
  const keptSelection = useRef<{ text: string; effects: TtsTextEffect[] } | null>(null);

  const latest = useRef({ isCloud });
  latest.current = { isCloud };

  const requestSynthesis = useCallback(
    (options: SynthesisOptions) => {
      if (latest.current.isCloud) {
        keptSynthesisOptions.current = options;
        setPendingCloudAction("synthesize");
        return;
      }
      void synthesizeDocument(false, options);
    },
    [synthesizeDocument],
  );

  const requestPreview = useCallback(() => {
    if (latest.current.isCloud) return setPendingCloudAction("preview");
    void runPreview(false, "preview", t("tts.previewSample"), []);
  }, [runPreview, t]);

  /** Speaks a piece of the document without a job; the text effects are already shifted onto that piece. */
  const requestSelectionPreview = useCallback(
    (selection: { text: string; effects: TtsTextEffect[] }) => {
      if (latest.current.isCloud) {
        keptSelection.current = selection;
        return setPendingCloudAction("selection");
      }
      void runPreview(false, "selection", selection.text, selection.effects);
    },
    [runPreview],
  );

  const confirmCloud = useCallback(() => {
    const action = pendingCloudAction;
    setPendingCloudAction(null);
    if (action === "synthesize") {
      const options = keptSynthesisOptions.current ?? { autoPlay: true };
      keptSynthesisOptions.current = null;
      void synthesizeDocument(true, options);
    } else if (action === "preview") {
      void runPreview(true, "preview", t("tts.previewSample"), []);
    } else if (action === "selection" && keptSelection.current) {
      const selection = keptSelection.current;
      keptSelection.current = null;
      void runPreview(true, "selection", selection.text, selection.effects);
    }
  }, [pendingCloudAction, synthesizeDocument, runPreview, t]);

  const cancelCloud = useCallback(() => {
    setPendingCloudAction(null);
    keptSynthesisOptions.current = null;
    keptSelection.current = null;
  }, []);

  return { pendingCloudAction, requestSynthesis, requestPreview, requestSelectionPreview, confirmCloud, cancelCloud };
}
