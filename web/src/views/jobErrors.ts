// What the queue says for a failed job: every code a synthesis job can end with, by the message that tells the
// user what to do about it. Several codes share a message where the remedy is the same; a code the table does
// not know still reads as words, never as the code itself.

import type { MessageKey } from "../i18n/dictionaries";

export const JOB_ERROR_MESSAGES: Readonly<Record<string, MessageKey>> = {
  app_interrupted: "queue.interrupted",
  validation_failed: "queue.errorValidation",
  job_payload_invalid: "queue.errorStoredSettings",
  job_payload_missing: "queue.errorStoredSettings",
  tts_settings_invalid: "queue.errorStoredSettings",
  voice_not_installed: "queue.errorVoiceMissing",
  voice_cache_invalid: "queue.errorVoiceList",
  voice_catalog_too_large: "queue.errorVoiceList",
  voice_catalog_pagination_limit: "queue.errorVoiceList",
  voice_catalog_token_too_long: "queue.errorVoiceList",
  native_audio_invalid: "queue.errorNativeSpeech",
  native_audio_format_changed: "queue.errorNativeSpeech",
  native_audio_too_large: "queue.errorNativeSpeech",
  windows_speech_failed: "queue.errorNativeSpeech",
  provider_not_connected: "error.providerNotConnected",
  cloud_acknowledgement_required: "error.cloudAcknowledgement",
  provider_authentication_failed: "error.providerAuthentication",
  provider_rate_limited: "error.providerRateLimited",
  provider_network_failed: "error.providerNetwork",
  provider_timeout: "error.providerNetwork",
  provider_client_failed: "error.providerNetwork",
  provider_service_unavailable: "queue.errorProviderUnavailable",
  provider_request_rejected: "error.providerRejected",
  provider_request_invalid: "error.providerRejected",
  provider_sentence_too_long: "error.providerSentenceTooLong",
  provider_response_invalid: "queue.errorProviderResponse",
  provider_response_too_large: "queue.errorProviderResponse",
  credential_vault_unavailable: "queue.errorCredential",
  credential_unavailable: "queue.errorCredential",
  credential_decode_failed: "queue.errorCredential",
  text_effect_range_too_large: "error.ttsEffectTooLarge",
  compressed_format_chunking_unsupported: "error.compressedFormatLongText",
  audio_too_large: "queue.errorAudioTooLarge",
  artifact_too_large: "queue.errorAudioTooLarge",
  audio_invalid: "queue.errorAudioInvalid",
  audio_format_mismatch: "queue.errorAudioInvalid",
  audio_conversion_failed: "queue.errorConversion",
  audio_conversion_unavailable: "queue.errorConversion",
  audio_conversion_format_unsupported: "queue.errorConversion",
  filesystem_operation_failed: "queue.errorFiles",
  database_operation_failed: "queue.errorRecords",
  database_lock_failed: "queue.errorRecords",
  database_enum_invalid: "queue.errorRecords",
  job_lock_failed: "queue.errorRecords",
};

/** The message of a failed job's code; one the table does not name gets the general advice. */
export function jobErrorMessage(code: string): MessageKey {
  return Object.hasOwn(JOB_ERROR_MESSAGES, code) ? JOB_ERROR_MESSAGES[code] : "queue.errorUnknown";
}
