// Display texts, debug forms and sources of the package's error values. The texts are what reaches a log line or
// a wrapping error, so they are kept exactly; the kernels' own error lives in the kernels library.
#include "tessarine/error.h"

#include "text_form.h"

namespace tessarine {
namespace {

using namespace text_form;

// How many characters of a digest a checksum message shows before the ellipsis.
constexpr std::size_t kDigestPrefixChars = 16;
// Horizontal ellipsis (U+2026) after each shortened digest.
constexpr const char* kEllipsis = "\u2026";

// ---- DiarizationError ----

std::string display_of(const DiarizationError::AudioTooShort& v) {
  // The measured length comes first and the minimum second, so the message reads as the comparison
  // that failed. The debug form formats the same two values through shortest instead.
  return "audio too short for this embedder: " + three_decimals(v.actual_secs) + "s < " + three_decimals(v.min_secs) +
         "s";
}
// The embedder also uses this kind for failures outside the network, so a worker that ended
// abnormally reads 'ONNX inference failed: native embed worker panicked'.
std::string display_of(const DiarizationError::InferenceFailed& v) { return "ONNX inference failed: " + v.detail; }
std::string display_of(const DiarizationError::ResourceExhausted& v) { return "resource exhausted: " + v.detail; }
std::string display_of(const DiarizationError::DimMismatch& v) {
  // The two fields must be filled in the order expected, actual, as the embedder does when a
  // vector has the wrong length; swapped values would still compile and give a misleading text.
  return "expected embedding dim " + decimal(v.expected) + ", got " + decimal(v.actual);
}
std::string display_of(const DiarizationError::ModelIo& v) {
  return "model file io error on " + v.path.string() + ": " + v.detail;
}
std::string display_of(const DiarizationError::Legacy& v) { return "legacy adapter error: " + v.text; }

// The debug forms name the alternative and its fields in string literals, so renaming a struct or
// member leaves these texts unchanged until they are edited by hand.
std::string debug_of(const DiarizationError::AudioTooShort& v) {
  return with_fields("AudioTooShort", {{"actual_secs", shortest(v.actual_secs)}, {"min_secs", shortest(v.min_secs)}});
}
std::string debug_of(const DiarizationError::InferenceFailed& v) {
  return with_fields("InferenceFailed", {{"detail", debug_quoted(v.detail)}});
}
std::string debug_of(const DiarizationError::ResourceExhausted& v) {
  return with_fields("ResourceExhausted", {{"detail", debug_quoted(v.detail)}});
}
std::string debug_of(const DiarizationError::DimMismatch& v) {
  return with_fields("DimMismatch", {{"expected", decimal(v.expected)}, {"actual", decimal(v.actual)}});
}
std::string debug_of(const DiarizationError::ModelIo& v) {
  // Paths and free text are quoted in the debug form, while the display form inserts them as they
  // are.
  return with_fields("ModelIo", {{"path", debug_quoted_path(v.path)}, {"detail", debug_quoted(v.detail)}});
}
// An alternative with one unnamed payload goes through with_value; those with named fields go
// through with_fields. Legacy therefore shows its text without a field label.
std::string debug_of(const DiarizationError::Legacy& v) { return with_value("Legacy", debug_quoted(v.text)); }

// ---- SegmentationError ----

std::string display_of(const SegmentationError::AudioTooShort& v) {
  // This is a separate overload from the DiarizationError one above: the nested structs share a
  // name but are different types, and the wording differs too.
  return "audio too short: " + three_decimals(v.actual_secs) + "s < " + three_decimals(v.min_secs) + "s required";
}
std::string display_of(const SegmentationError::InferenceFailed& v) {
  return "ONNX inference failed at window " + decimal(v.window_idx) + ": " + v.detail;
}
std::string display_of(const SegmentationError::InvalidOutputShape& v) {
  // The expected shape is fixed text, not taken from the decoder, so a change in the number of
  // output classes has to be repeated here.
  return "powerset decoder produced invalid output shape: expected (_, 7), got " + integer_list(v.actual_shape);
}
std::string display_of(const SegmentationError::PermutationFailed& v) {
  // The arrow joins the two window indices in matching order: prev_idx 3 and next_idx 4 give
  // 'across windows 3->4'.
  return "speaker permutation matching failed across windows " + decimal(v.prev_idx) + "->" + decimal(v.next_idx) +
         ": " + v.detail;
}
std::string display_of(const SegmentationError::ModelIo& v) {
  return "model file io error on " + v.path.string() + ": " + v.detail;
}
std::string display_of(const SegmentationError::InvalidGeometry& v) { return "invalid window geometry: " + v.detail; }

std::string debug_of(const SegmentationError::AudioTooShort& v) {
  return with_fields("AudioTooShort", {{"actual_secs", shortest(v.actual_secs)}, {"min_secs", shortest(v.min_secs)}});
}
std::string debug_of(const SegmentationError::InferenceFailed& v) {
  return with_fields("InferenceFailed", {{"window_idx", decimal(v.window_idx)}, {"detail", debug_quoted(v.detail)}});
}
std::string debug_of(const SegmentationError::InvalidOutputShape& v) {
  return with_fields("InvalidOutputShape", {{"actual_shape", integer_list(v.actual_shape)}});
}
std::string debug_of(const SegmentationError::PermutationFailed& v) {
  return with_fields("PermutationFailed", {{"prev_idx", decimal(v.prev_idx)},
                                           {"next_idx", decimal(v.next_idx)},
                                           {"detail", debug_quoted(v.detail)}});
}
std::string debug_of(const SegmentationError::ModelIo& v) {
  return with_fields("ModelIo", {{"path", debug_quoted_path(v.path)}, {"detail", debug_quoted(v.detail)}});
}
std::string debug_of(const SegmentationError::InvalidGeometry& v) {
  return with_fields("InvalidGeometry", {{"detail", debug_quoted(v.detail)}});
}

// ---- ManifestError ----

// The two manifest schema ids this package reads.
constexpr const char* kManifestSchemaV1 = "tessarine-models-v1";
// Both ids appear in the UnsupportedSchema message, so adding or dropping an accepted schema means
// changing that text as well.
constexpr const char* kManifestSchemaV2 = "tessarine-models-v2";

// A wrapped error adds its own display text after the prefix, so nested errors read from the
// outermost cause inwards in one line.
std::string display_of(const ManifestError::Toml& v) { return "toml parse error: " + v.error.display(); }
std::string display_of(const ManifestError::UnsupportedSchema& v) {
  // The explicit std::string makes the first + a string concatenation; a literal and a const char*
  // cannot be added to each other.
  return std::string("unsupported schema version: expected '") + kManifestSchemaV1 + "' or '" + kManifestSchemaV2 +
         "', got '" + v.found + "'";
}
std::string display_of(const ManifestError::DanglingModelRef& v) {
  return "profile '" + v.profile + "' references unknown model '" + v.model + "'";
}
std::string display_of(const ManifestError::DanglingAliasRef& v) {
  // Stage and alias are joined by a dot inside one pair of quotes: stage 'asr' with alias 'small'
  // is shown as 'asr.small'.
  return "alias '" + v.stage + "." + v.alias + "' references unknown model '" + v.model + "'";
}
std::string display_of(const ManifestError::InvalidSha256& v) {
  // The rejected value is shown in full, unlike the digests of a checksum mismatch, so a wrong
  // length or an upper-case letter can be seen.
  return "model '" + v.model + "' has invalid sha256 '" + v.sha + "': expected 64 lowercase hex chars";
}

// The nested debug text is passed on without debug_quoted, because it is already in debug form and
// quoting would treat it as plain text.
std::string debug_of(const ManifestError::Toml& v) { return with_value("Toml", v.error.debug()); }
std::string debug_of(const ManifestError::UnsupportedSchema& v) {
  return with_value("UnsupportedSchema", debug_quoted(v.found));
}
std::string debug_of(const ManifestError::DanglingModelRef& v) {
  return with_fields("DanglingModelRef", {{"profile", debug_quoted(v.profile)}, {"model", debug_quoted(v.model)}});
}
std::string debug_of(const ManifestError::DanglingAliasRef& v) {
  return with_fields("DanglingAliasRef",
                     {{"stage", debug_quoted(v.stage)}, {"alias", debug_quoted(v.alias)}, {"model", debug_quoted(v.model)}});
}
std::string debug_of(const ManifestError::InvalidSha256& v) {
  return with_fields("InvalidSha256", {{"model", debug_quoted(v.model)}, {"sha", debug_quoted(v.sha)}});
}

// ---- SignatureError ----

std::string display_of(const SignatureError::BadPublicKey& v) { return "invalid public key: " + v.text; }
std::string display_of(const SignatureError::BadSignature& v) { return "invalid signature text: " + v.text; }
std::string display_of(const SignatureError::VerificationFailed& v) {
  return "signature verification failed: " + v.text;
}
std::string display_of(const SignatureError::Io& v) {
  // The path comes from this error and the reason from the wrapped one, whose own display text has
  // no path added here.
  return "io error reading " + v.path.string() + ": " + v.source.display();
}

std::string debug_of(const SignatureError::BadPublicKey& v) { return with_value("BadPublicKey", debug_quoted(v.text)); }
std::string debug_of(const SignatureError::BadSignature& v) { return with_value("BadSignature", debug_quoted(v.text)); }
std::string debug_of(const SignatureError::VerificationFailed& v) {
  return with_value("VerificationFailed", debug_quoted(v.text));
}
std::string debug_of(const SignatureError::Io& v) {
  // Here path is plain data and gets quoted, while source is an error value and supplies its own
  // debug form.
  return with_fields("Io", {{"path", debug_quoted_path(v.path)}, {"source", v.source.debug()}});
}

// ---- DownloadError ----

std::string display_of(const DownloadError::Io& v) {
  return "io error on " + v.path.string() + ": " + v.source.display();
}
std::string display_of(const DownloadError::Network& v) {
  return "network error fetching " + v.url + ": " + v.source.display();
}
std::string display_of(const DownloadError::ChecksumMismatch& v) {
  // The ellipsis is added whatever the digest's length. Two digests that differ only after the
  // first 16 characters look the same in this text; the debug form carries both in full.
  return "checksum mismatch for " + v.path.string() + ": expected " + first_characters(v.expected, kDigestPrefixChars) +
         kEllipsis + ", computed " + first_characters(v.actual, kDigestPrefixChars) + kEllipsis;
}
std::string display_of(const DownloadError::SignatureInvalid& v) {
  // The signature error keeps its own prefix, so a failed check reads 'signature invalid for
  // <path>: signature verification failed: ' and then the detail.
  return "signature invalid for " + v.path.string() + ": " + v.source.display();
}
std::string display_of(const DownloadError::InsecureScheme& v) {
  return "refusing to fetch model over a non-https URL: " + v.url;
}
std::string display_of(const DownloadError::TooLarge& v) {
  // This reports the cap and not how much arrived: max_bytes of 1000 gives 'exceeded the 1000-byte
  // cap'.
  return "download for " + v.path.string() + " exceeded the " + decimal(v.max_bytes) + "-byte cap";
}

std::string debug_of(const DownloadError::Io& v) {
  return with_fields("Io", {{"path", debug_quoted_path(v.path)}, {"source", v.source.debug()}});
}
std::string debug_of(const DownloadError::Network& v) {
  return with_fields("Network", {{"url", debug_quoted(v.url)}, {"source", v.source.debug()}});
}
std::string debug_of(const DownloadError::ChecksumMismatch& v) {
  return with_fields("ChecksumMismatch",
                     {{"path", debug_quoted_path(v.path)}, {"expected", debug_quoted(v.expected)}, {"actual", debug_quoted(v.actual)}});
}
std::string debug_of(const DownloadError::SignatureInvalid& v) {
  return with_fields("SignatureInvalid", {{"path", debug_quoted_path(v.path)}, {"source", v.source.debug()}});
}
std::string debug_of(const DownloadError::InsecureScheme& v) {
  return with_fields("InsecureScheme", {{"url", debug_quoted(v.url)}});
}
std::string debug_of(const DownloadError::TooLarge& v) {
  return with_fields("TooLarge", {{"path", debug_quoted_path(v.path)}, {"max_bytes", decimal(v.max_bytes)}});
}

// ---- RegistryError ----

std::string display_of(const RegistryError::ModelNotFound& v) {
  return "model '" + v.model_id + "' not found in manifest";
}
std::string display_of(const RegistryError::UnsignedModel& v) {
  // The adjacent literals join into one line of text, so each piece but the last ends with a space
  // to keep the words apart.
  return "model '" + v.model_id +
         "' has no signature in the manifest \u2014 release builds require a minisign signature for every "
         "profile-resolved model (a manifest that drops the signature would otherwise silently downgrade "
         "authenticity to a self-consistent hash)";
}
std::string display_of(const RegistryError::ProfileNotFound& v) {
  return "profile '" + v.profile + "' not found in manifest";
}
// The parameter has no name because this alternative carries nothing to print; the type is there
// to select the overload.
std::string display_of(const RegistryError::CustomProfileUnresolvable&) {
  return "custom profile cannot be resolved by registry \u2014 caller must supply models";
}
std::string display_of(const RegistryError::CacheNotWritable& v) {
  return "cache directory " + v.path.string() + " is not writable";
}
std::string display_of(const RegistryError::OfflineMissing& v) {
  return "model '" + v.model_id + "' is not present in cache and offline mode is requested";
}
// With a TOML failure inside, the prefixes stack up: 'manifest error: toml parse error: ' followed
// by the parser's message.
std::string display_of(const RegistryError::Manifest& v) { return "manifest error: " + v.error.display(); }
std::string display_of(const RegistryError::Download& v) { return "download error: " + v.error.display(); }
std::string display_of(const RegistryError::Io& v) {
  return "io error on " + v.path.string() + ": " + v.source.display();
}

std::string debug_of(const RegistryError::ModelNotFound& v) {
  return with_fields("ModelNotFound", {{"model_id", debug_quoted(v.model_id)}});
}
std::string debug_of(const RegistryError::UnsignedModel& v) {
  return with_fields("UnsignedModel", {{"model_id", debug_quoted(v.model_id)}});
}
std::string debug_of(const RegistryError::ProfileNotFound& v) {
  return with_fields("ProfileNotFound", {{"profile", debug_quoted(v.profile)}});
}
// With no fields to show, the debug form is the bare name, without going through with_fields or
// with_value.
std::string debug_of(const RegistryError::CustomProfileUnresolvable&) { return "CustomProfileUnresolvable"; }
std::string debug_of(const RegistryError::CacheNotWritable& v) {
  return with_fields("CacheNotWritable", {{"path", debug_quoted_path(v.path)}});
}
std::string debug_of(const RegistryError::OfflineMissing& v) {
  return with_fields("OfflineMissing", {{"model_id", debug_quoted(v.model_id)}});
}
std::string debug_of(const RegistryError::Manifest& v) { return with_value("Manifest", v.error.debug()); }
std::string debug_of(const RegistryError::Download& v) { return with_value("Download", v.error.debug()); }
std::string debug_of(const RegistryError::Io& v) {
  return with_fields("Io", {{"path", debug_quoted_path(v.path)}, {"source", v.source.debug()}});
}

// std::visit needs a valid call for each alternative, so a new one without a display_of overload
// stops the build. The overloads must be declared above this template: they sit in an unnamed
// namespace, where lookup through the argument's type does not find them later. A variant left
// valueless by an exception makes std::visit throw std::bad_variant_access.
template <typename Variant>
std::string display_variant(const Variant& value) {
  return std::visit([](const auto& v) { return display_of(v); }, value);
}

// The debug twin of display_variant under the same rules, so a new alternative needs a debug_of
// overload as well.
template <typename Variant>
std::string debug_variant(const Variant& value) {
  return std::visit([](const auto& v) { return debug_of(v); }, value);
}

}  // namespace

std::string kernel_error_display(const tessarine_kernels::KernelError& error) { return error.text(); }

// The message is returned bare because the wrapping errors put the context, such as the path or
// URL, in front of it. TomlError and HttpError follow the same pattern.
std::string IoError::display() const { return message; }
std::string IoError::debug() const { return with_value("IoError", debug_quoted(message)); }
std::string TomlError::display() const { return message; }
std::string TomlError::debug() const { return with_value("TomlError", debug_quoted(message)); }
std::string HttpError::display() const { return message; }
std::string HttpError::debug() const { return with_value("HttpError", debug_quoted(message)); }

// Display and debug both depend on which alternative value holds; the type of that alternative
// selects the overload at compile time.
std::string DiarizationError::display() const { return display_variant(value); }
std::string DiarizationError::debug() const { return debug_variant(value); }

std::string SegmentationError::display() const { return display_variant(value); }
std::string SegmentationError::debug() const { return debug_variant(value); }

std::string ManifestError::display() const { return display_variant(value); }
std::string ManifestError::debug() const { return debug_variant(value); }
// The pointer refers into this object's own variant, so it is valid only while this error lives
// and keeps the same alternative. Null means there is no wrapped error.
const Error* ManifestError::source() const {
  if (auto* v = std::get_if<Toml>(&value)) return &v->error;
  return nullptr;
}

std::string SignatureError::display() const { return display_variant(value); }
std::string SignatureError::debug() const { return debug_variant(value); }
// Only Io wraps another error value; the key, signature and verification failures carry plain text
// and give null.
const Error* SignatureError::source() const {
  if (auto* v = std::get_if<Io>(&value)) return &v->source;
  return nullptr;
}

std::string DownloadError::display() const { return display_variant(value); }
std::string DownloadError::debug() const { return debug_variant(value); }
// get_if returns null unless that alternative is held, so at most one branch matches and their
// order does not affect the result. A new alternative that wraps an error must be added here by
// hand, as nothing fails to compile without it.
const Error* DownloadError::source() const {
  if (auto* v = std::get_if<Io>(&value)) return &v->source;
  if (auto* v = std::get_if<Network>(&value)) return &v->source;
  if (auto* v = std::get_if<SignatureInvalid>(&value)) return &v->source;
  return nullptr;
}

std::string RegistryError::display() const { return display_variant(value); }
std::string RegistryError::debug() const { return debug_variant(value); }
// This returns the direct child and not the root cause: a Download holding a SignatureInvalid
// gives the DownloadError, whose own source gives the SignatureError. The display text already
// includes the children's texts, so printing it together with the whole chain repeats them.
const Error* RegistryError::source() const {
  if (auto* v = std::get_if<Manifest>(&value)) return &v->error;
  if (auto* v = std::get_if<Download>(&value)) return &v->error;
  if (auto* v = std::get_if<Io>(&value)) return &v->source;
  return nullptr;
}

}  // namespace tessarine
