// What the providers view shows of each cloud provider (name, mark, guide, price rows, addresses), which
// fields its connection form asks for, the display texts of the local recognition models, and the download
// percentage.

import type { ProviderId } from "../../bridge/types";

export const providerMarks: Record<ProviderId, string> = {
  azure: "A",
  amazon: "aws",
  openai: "◎",
  google: "G",
  ibm: "IBM",
};

export interface PriceRow {
  model: string;
  /** A text beginning with "providers." is a key; any other text is shown as it is. */
  price: string;
  unit: string;
  allowance: string;
}

export interface ProviderGuide {
  descriptionKey: string;
  stepKeys: string[];
  /** The provider's own page for creating a credential, and its public pricing page: shown and copied as text. */
  setupLink: string;
  pricingLink: string;
  prices: PriceRow[];
}

const steps = (provider: ProviderId, count: number) => Array.from({ length: count }, (_, i) => `providers.${provider}Step${i + 1}`);
const row = (model: string, price: string, unit: string, allowance: string): PriceRow => ({ model, price, unit, allowance });
const PER_MILLION = "providers.perMillionCharacters";

export const providerGuideCatalog: Record<ProviderId, ProviderGuide> = {
  azure: {
    descriptionKey: "providers.azureDescription",
    stepKeys: steps("azure", 5),
    setupLink: "https://learn.microsoft.com/azure/ai-services/multi-service-resource",
    pricingLink: "https://azure.microsoft.com/pricing/details/cognitive-services/speech-services/",
    prices: [
      row("Neural / Neural HD Flash", "providers.seeRegionalRate", PER_MILLION, "providers.azureFreeAllowance"),
      row("Neural HD", "providers.seeRegionalRate", PER_MILLION, "providers.azureFreeAllowance"),
      row("Custom Neural Voice", "providers.seeRegionalRate", "providers.charactersAndEndpoint", "providers.noStandardAllowance"),
    ],
  },
  amazon: {
    descriptionKey: "providers.amazonDescription",
    stepKeys: steps("amazon", 6),
    setupLink: "https://docs.aws.amazon.com/IAM/latest/UserGuide/id_credentials_access-keys.html",
    pricingLink: "https://aws.amazon.com/polly/pricing/",
    prices: [
      row("Standard", "$4.00", PER_MILLION, "providers.awsStandardAllowance"),
      row("Neural", "$16.00", PER_MILLION, "providers.awsNeuralAllowance"),
      row("Generative", "$30.00", PER_MILLION, "providers.awsGenerativeAllowance"),
      row("Long-form", "$100.00", PER_MILLION, "providers.awsLongFormAllowance"),
    ],
  },
  openai: {
    descriptionKey: "providers.openaiDescription",
    stepKeys: steps("openai", 5),
    setupLink: "https://platform.openai.com/api-keys",
    pricingLink: "https://openai.com/api/pricing/",
    prices: [
      row("gpt-4o-mini-tts", "$0.60 text / $12 audio", "providers.perMillionTokensEach", "providers.noFreeApiTier"),
      row("tts-1", "$15.00", PER_MILLION, "providers.noFreeApiTier"),
      row("tts-1-hd", "$30.00", PER_MILLION, "providers.noFreeApiTier"),
    ],
  },
  google: {
    descriptionKey: "providers.googleDescription",
    stepKeys: steps("google", 6),
    setupLink: "https://cloud.google.com/docs/authentication/api-keys",
    pricingLink: "https://cloud.google.com/text-to-speech/pricing",
    prices: [
      row("Standard", "$4.00", PER_MILLION, "providers.googleStandardAllowance"),
      row("WaveNet", "$4.00", PER_MILLION, "providers.googleStandardAllowance"),
      row("Neural2 / Polyglot", "$16.00", PER_MILLION, "providers.googleNeuralAllowance"),
      row("Chirp 3: HD", "$30.00", PER_MILLION, "providers.googleNeuralAllowance"),
      row("Instant Custom Voice", "$60.00", PER_MILLION, "providers.noStandardAllowance"),
      row("Studio", "$160.00", PER_MILLION, "providers.googleNeuralAllowance"),
    ],
  },
  ibm: {
    descriptionKey: "providers.ibmDescription",
    stepKeys: steps("ibm", 5),
    setupLink: "https://cloud.ibm.com/docs/text-to-speech?topic=text-to-speech-gettingStarted",
    pricingLink: "https://www.ibm.com/products/text-to-speech/pricing",
    prices: [
      row("Lite", "$0", "providers.perMonth", "providers.ibmLiteAllowance"),
      row("Standard", "From $0.02", "providers.perThousandCharacters", "providers.payAsYouGo"),
      row("Premium", "providers.contactSales", "providers.customContract", "providers.customContract"),
      row("Deploy Anywhere", "providers.contactSales", "providers.customContract", "providers.customContract"),
    ],
  },
};

/** A price cell: a key is translated, any other text stays as it is. */
export const priceText = (cell: string, t: (key: string) => string) => (cell.startsWith("providers.") ? t(cell) : cell);

export type FormField = "credential" | "secret" | "sessionToken" | "region" | "endpoint" | "routingProject" | "routingOrganization";

export interface FieldSpec {
  field: FormField;
  labelKey: string;
  required: boolean;
  secret: boolean;
  placeholderKey?: string;
  url?: boolean;
}

const CREDENTIAL_LABEL: Partial<Record<ProviderId, string>> = {
  amazon: "providers.accessKey",
  google: "providers.googleApiKey",
  ibm: "providers.ibmApiKey",
};

/** The fields of the connection form for a provider, in form order. */
export function formFields(provider: ProviderId): FieldSpec[] {
  const fields: FieldSpec[] = [
    { field: "credential", labelKey: CREDENTIAL_LABEL[provider] ?? "providers.credential", required: true, secret: true },
  ];
  if (provider === "amazon") {
    fields.push({ field: "secret", labelKey: "providers.secretKey", required: true, secret: true });
    fields.push({ field: "sessionToken", labelKey: "providers.sessionToken", required: false, secret: true, placeholderKey: "common.optional" });
  }
  if (provider === "azure" || provider === "amazon") {
    fields.push({ field: "region", labelKey: "providers.region", required: true, secret: false, placeholderKey: "common.required" });
  }
  if (provider === "azure" || provider === "ibm") {
    fields.push({
      field: "endpoint",
      labelKey: provider === "ibm" ? "providers.ibmEndpoint" : "providers.endpoint",
      required: provider === "ibm",
      secret: false,
      url: true,
    });
  }
  if (provider === "openai") {
    fields.push({ field: "routingProject", labelKey: "providers.projectRouting", required: false, secret: false, placeholderKey: "common.optional" });
    fields.push({ field: "routingOrganization", labelKey: "providers.organizationRouting", required: false, secret: false, placeholderKey: "common.optional" });
  }
  return fields;
}

/** Display texts of the local recognition models by id. */
export const sttModelCatalog: Record<string, { nameKey: string; descriptionKey: string; profileKey: string }> = {
  "base-en-q5": { nameKey: "sttModels.baseEnglish", descriptionKey: "sttModels.baseEnglishDescription", profileKey: "sttModels.accuracyFast" },
  "small-multilingual-q5": {
    nameKey: "sttModels.smallMultilingual", descriptionKey: "sttModels.smallMultilingualDescription", profileKey: "sttModels.accuracyBalanced",
  },
  "medium-multilingual-q5": {
    nameKey: "sttModels.mediumMultilingual", descriptionKey: "sttModels.mediumMultilingualDescription", profileKey: "sttModels.accuracyHighest",
  },
};

export interface DownloadProgress {
  modelId: string;
  downloadedBytes: number;
  totalBytes: number;
}

/** The progress shown on a model's card: only for the busy model, and only its own events. */
export function progressFor(modelId: string, busyModel: string | null, progress: DownloadProgress | null): DownloadProgress | null {
  return busyModel === modelId && progress?.modelId === modelId ? progress : null;
}

export function downloadPercent(progress: DownloadProgress): number {
  if (!(progress.totalBytes > 0)) return 0;
  return Math.min(100, Math.round((progress.downloadedBytes / progress.totalBytes) * 100));
}
