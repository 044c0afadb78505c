// Display texts, debug forms and sources of the package's error values.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tessarine/error.h"

namespace tessarine {
namespace {

// Checks the package's error values through their common Error base. The tables wrap values of
// different error classes in shared pointers and compare display(), debug() and source() with
// literal expectations. Kernel errors are a separate type and go through a free function instead.
// The last two tests follow a chain of sources by dynamic type, and destroy an original to show
// that its copy stands alone. The tests share only constants and value-building helpers, so they
// can run in any order.
template <typename E>
std::shared_ptr<const Error> hold(E error) {
  // E is deduced from the by-value argument, so the heap object keeps its concrete class while the
  // caller sees only the const base. Virtual calls and the destructor therefore reach the real
  // error type.
  return std::make_shared<E>(std::move(error));
}

// A 64-character digest, as the checksum check compares them.
const std::string kDigestA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The reverse of kDigestA, so the two already differ within the 16 characters that a checksum
// message shows. Digests differing only later would print the same prefix twice, and swapped
// arguments would go unnoticed.
const std::string kDigestB = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Gives a two-level value: a DownloadError holding a path and a SignatureError, which in turn
// holds plain text. Each call builds a fresh, equal value, so tests can nest it in a
// RegistryError, compare against it or destroy it without affecting one another.
DownloadError signature_invalid() {
  return DownloadError{DownloadError::SignatureInvalid{
      "/cache/seg.onnx", SignatureError{SignatureError::VerificationFailed{"key id mismatch"}}}};
}

// The expected texts are compared in full, so wording, punctuation, quotes and number format are
// all fixed here. A change to any message needs the matching row changed with it.
TEST(ErrorText, EveryVariantDisplaysItsText) {
  struct Case {
    // A shared pointer lets one table hold different error classes. It also has to be copyable,
    // because a vector built from a braced list copies its elements; a unique_ptr would not
    // compile here.
    std::shared_ptr<const Error> error;
    std::string display;
  };
  // Seconds are shown with three decimals, so 0.05f reads 0.050 and 12.3456f reads 12.346. Digests
  // are cut to 16 characters and the ellipsis follows even when nothing was cut, as "abc" shows.
  // The row with 18 two-byte characters expects 16 of them, where a cut at 16 bytes would leave
  // eight. Wrapping variants put their own prefix before the full text of the inner error, so a
  // registry error around signature_invalid() shows three levels in one line.
  const std::vector<Case> cases = {
      // general error
      {hold(DiarizationError{DiarizationError::AudioTooShort{0.05f, 0.1f}}),
       "audio too short for this embedder: 0.050s < 0.100s"},
      {hold(DiarizationError{DiarizationError::AudioTooShort{12.3456f, 0.0f}}),
       "audio too short for this embedder: 12.346s < 0.000s"},
      {hold(DiarizationError{DiarizationError::InferenceFailed{"need at least 1 fbank frame"}}),
       "ONNX inference failed: need at least 1 fbank frame"},
      {hold(DiarizationError{DiarizationError::ResourceExhausted{"worker threads"}}),
       "resource exhausted: worker threads"},
      {hold(DiarizationError{DiarizationError::DimMismatch{256, 192}}), "expected embedding dim 256, got 192"},
      {hold(DiarizationError{DiarizationError::ModelIo{"/opt/m/resnet34_int8.onnx", "failed to read it: gone"}}),
       "model file io error on /opt/m/resnet34_int8.onnx: failed to read it: gone"},
      {hold(DiarizationError{DiarizationError::Legacy{"old"}}), "legacy adapter error: old"},
      // segmenter
      // rounded from the stored f32 value: 2.0005f lies just below 2.0005, 0.2345f just above 0.2345
      {hold(SegmentationError{SegmentationError::AudioTooShort{2.0005f, 0.2345f}}),
       "audio too short: 2.000s < 0.235s required"},
      {hold(SegmentationError{SegmentationError::InferenceFailed{0, "need at least 1 fbank frame"}}),
       "ONNX inference failed at window 0: need at least 1 fbank frame"},
      {hold(SegmentationError{SegmentationError::InvalidOutputShape{{1, 80, 200}}}),
       "powerset decoder produced invalid output shape: expected (_, 7), got [1, 80, 200]"},
      {hold(SegmentationError{SegmentationError::InvalidOutputShape{{}}}),
       "powerset decoder produced invalid output shape: expected (_, 7), got []"},
      {hold(SegmentationError{SegmentationError::PermutationFailed{3, 4, "non-square cost matrix"}}),
       "speaker permutation matching failed across windows 3->4: non-square cost matrix"},
      {hold(SegmentationError{SegmentationError::ModelIo{"models/powerset_int8.onnx", "truncated"}}),
       "model file io error on models/powerset_int8.onnx: truncated"},
      {hold(SegmentationError{SegmentationError::InvalidGeometry{"hop must be positive"}}),
       "invalid window geometry: hop must be positive"},
      // manifest
      {hold(ManifestError{ManifestError::Toml{TomlError("expected `=` at line 3")}}),
       "toml parse error: expected `=` at line 3"},
      {hold(ManifestError{ManifestError::UnsupportedSchema{"tessarine-models-v9"}}),
       "unsupported schema version: expected 'tessarine-models-v1' or 'tessarine-models-v2', got "
       "'tessarine-models-v9'"},
      {hold(ManifestError{ManifestError::DanglingModelRef{"fast", "seg-x"}}),
       "profile 'fast' references unknown model 'seg-x'"},
      {hold(ManifestError{ManifestError::DanglingAliasRef{"segmentation", "default", "seg-x"}}),
       "alias 'segmentation.default' references unknown model 'seg-x'"},
      {hold(ManifestError{ManifestError::InvalidSha256{"seg", "ABC"}}),
       "model 'seg' has invalid sha256 'ABC': expected 64 lowercase hex chars"},
      // signature
      {hold(SignatureError{SignatureError::BadPublicKey{"invalid encoding"}}), "invalid public key: invalid encoding"},
      {hold(SignatureError{SignatureError::BadSignature{"invalid length"}}), "invalid signature text: invalid length"},
      {hold(SignatureError{SignatureError::VerificationFailed{"key id mismatch"}}),
       "signature verification failed: key id mismatch"},
      {hold(SignatureError{SignatureError::Io{"/cache/seg.onnx.minisig", IoError("No such file or directory")}}),
       "io error reading /cache/seg.onnx.minisig: No such file or directory"},
      // download
      {hold(DownloadError{DownloadError::Io{"/cache/seg.onnx", IoError("Permission denied")}}),
       "io error on /cache/seg.onnx: Permission denied"},
      {hold(DownloadError{DownloadError::Network{"https://models.example/seg.onnx", HttpError("timed out")}}),
       "network error fetching https://models.example/seg.onnx: timed out"},
      {hold(DownloadError{DownloadError::ChecksumMismatch{"/cache/seg.onnx", kDigestA, kDigestB}}),
       "checksum mismatch for /cache/seg.onnx: expected 0123456789abcdef\u2026, computed fedcba9876543210\u2026"},
      {hold(DownloadError{DownloadError::ChecksumMismatch{"/c/x", "abc", std::string(20, 'e')}}),
       "checksum mismatch for /c/x: expected abc\u2026, computed eeeeeeeeeeeeeeee\u2026"},
      // cut by characters, not bytes, so a digest of non-ASCII text is never split inside a character
      {hold(DownloadError{DownloadError::ChecksumMismatch{"/c/x", kDigestA, "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                                                           "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
                                                                           "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}}),
       "checksum mismatch for /c/x: expected 0123456789abcdef\u2026, computed "
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026"},
      {hold(signature_invalid()), "signature invalid for /cache/seg.onnx: signature verification failed: key id mismatch"},
      {hold(DownloadError{DownloadError::InsecureScheme{"http://models.example/seg.onnx"}}),
       "refusing to fetch model over a non-https URL: http://models.example/seg.onnx"},
      {hold(DownloadError{DownloadError::TooLarge{"/cache/seg.onnx", 104857600}}),
       "download for /cache/seg.onnx exceeded the 104857600-byte cap"},
      // registry
      {hold(RegistryError{RegistryError::ModelNotFound{"seg"}}), "model 'seg' not found in manifest"},
      {hold(RegistryError{RegistryError::UnsignedModel{"seg"}}),
       "model 'seg' has no signature in the manifest \u2014 release builds require a minisign signature for every "
       "profile-resolved model (a manifest that drops the signature would otherwise silently downgrade authenticity "
       "to a self-consistent hash)"},
      {hold(RegistryError{RegistryError::ProfileNotFound{"fast"}}), "profile 'fast' not found in manifest"},
      {hold(RegistryError{RegistryError::CustomProfileUnresolvable{}}),
       "custom profile cannot be resolved by registry \u2014 caller must supply models"},
      {hold(RegistryError{RegistryError::CacheNotWritable{"/cache"}}), "cache directory /cache is not writable"},
      {hold(RegistryError{RegistryError::OfflineMissing{"seg"}}),
       "model 'seg' is not present in cache and offline mode is requested"},
      {hold(RegistryError{RegistryError::Manifest{ManifestError{ManifestError::DanglingModelRef{"fast", "seg-x"}}}}),
       "manifest error: profile 'fast' references unknown model 'seg-x'"},
      {hold(RegistryError{RegistryError::Download{signature_invalid()}}),
       "download error: signature invalid for /cache/seg.onnx: signature verification failed: key id mismatch"},
      {hold(RegistryError{RegistryError::Io{"/cache/lock", IoError("Read-only file system")}}),
       "io error on /cache/lock: Read-only file system"},
  };
  // The debug form is added to a failure because it names the variant and its fields, which
  // identifies the row. EXPECT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.error->display(), c.display) << c.error->debug();
}

// The kernels own their error; what this package relies on is the text it carries onward.
TEST(ErrorText, KernelErrorsCarryTheirDisplayText) {
  namespace tk = tessarine_kernels;
  // KernelError is one concrete type, so the rows hold it by value and need no base pointer.
  struct Case {
    tk::KernelError error;
    std::string display;
  };
  // The weight row passes the expected shape before the actual one, and an empty actual shape
  // prints as [], which is also how a missing weight appears. In the waveform shape row, n=2 and
  // t=160000 would need 320000 samples, against a length of 5.
  const std::vector<Case> cases = {
      {tk::io_error("/m/seg.onnx", "No such file or directory"),
       "failed to read /m/seg.onnx: No such file or directory"},
      {tk::format_error("no graph"), "not a usable tessarine kernel model: no graph"},
      {tk::weight_shape_error("conv.weight", {80, 1, 251}, {}),
       "weight conv.weight missing or has shape [], expected [80, 1, 251]"},
      {tk::fbank_shape_error(3, 79, 80), "fbank must be T\u00d780 (got T=3, mels=79)"},
      {tk::no_frames_error(), "need at least 1 fbank frame"},
      {tk::waveform_shape_error(2, 160000, 5), "waveform batch must be N\u00d71\u00d7T (got n=2, t=160000, len=5)"},
      {tk::waveform_too_short_error(1000, 1251), "waveform too short for SincNet: T=1000 (need >= 1251)"},
  };
  // The text comes from the free function kernel_error_display, the step that turns a kernel error
  // into the string the rest of the package passes on.
  for (const auto& c : cases) EXPECT_EQ(kernel_error_display(c.error), c.display);
}

// Three layouts are fixed: named fields in braces, a single unnamed value in parentheses, and the
// bare variant name when there is nothing to carry. A wrapped error prints its own debug form in
// place, not its display text.
TEST(ErrorText, DebugFormNamesTheVariantAndItsFields) {
  struct Case {
    std::shared_ptr<const Error> error;
    // Escapes are doubled in these literals: the debug text itself contains a backslash before a
    // quote, n or t, so the source needs one escape for C++ and one for the expected output.
    std::string debug;
  };
  // Floats print in short form here, 0.05 and not the 0.050 of the display text. They must be
  // formatted as float: widened to double first, 0.05f would show extra digits such as
  // 0.05000000074505806.
  const std::vector<Case> cases = {
      {hold(DiarizationError{DiarizationError::AudioTooShort{0.05f, 0.1f}}),
       "AudioTooShort { actual_secs: 0.05, min_secs: 0.1 }"},
      {hold(DiarizationError{DiarizationError::ModelIo{"/m/a.onnx", "say \"no\"\n"}}),
       "ModelIo { path: \"/m/a.onnx\", detail: \"say \\\"no\\\"\\n\" }"},
      {hold(DiarizationError{DiarizationError::Legacy{"old"}}), "Legacy(\"old\")"},
      {hold(SegmentationError{SegmentationError::InvalidOutputShape{{2, 7}}}),
       "InvalidOutputShape { actual_shape: [2, 7] }"},
      {hold(SegmentationError{SegmentationError::PermutationFailed{1, 2, "x"}}),
       "PermutationFailed { prev_idx: 1, next_idx: 2, detail: \"x\" }"},
      {hold(ManifestError{ManifestError::UnsupportedSchema{"v9"}}), "UnsupportedSchema(\"v9\")"},
      {hold(ManifestError{ManifestError::Toml{TomlError("bad")}}), "Toml(TomlError(\"bad\"))"},
      {hold(DownloadError{DownloadError::TooLarge{"/c/x", 10}}), "TooLarge { path: \"/c/x\", max_bytes: 10 }"},
      {hold(RegistryError{RegistryError::CustomProfileUnresolvable{}}), "CustomProfileUnresolvable"},
      {hold(RegistryError{RegistryError::Download{signature_invalid()}}),
       "Download(SignatureInvalid { path: \"/cache/seg.onnx\", source: VerificationFailed(\"key id mismatch\") })"},
      {hold(RegistryError{RegistryError::Io{"/c", IoError("tab\there")}}),
       "Io { path: \"/c\", source: IoError(\"tab\\there\") }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error->debug(), c.debug);
}

// A source exists only where a variant holds another error value. Variants that carry a detail
// string, such as InferenceFailed or ModelIo, give null although their text may describe a cause.
TEST(ErrorText, WrappingVariantsGiveTheirErrorAsSource) {
  struct Case {
    std::shared_ptr<const Error> error;
    // A plain pointer keeps "no source" distinct from a source with an empty text. The rows use
    // string literals, which outlive the table.
    const char* source_display;  // null: no source
  };
  // source() steps down exactly one level and drops the outer prefix: the Toml row expects "bad
  // key" without "toml parse error: ", and signature_invalid() gives the signature text without
  // the path.
  const std::vector<Case> cases = {
      {hold(DiarizationError{DiarizationError::InferenceFailed{"x"}}), nullptr},
      {hold(SegmentationError{SegmentationError::ModelIo{"/m", "x"}}), nullptr},
      {hold(ManifestError{ManifestError::Toml{TomlError("bad key")}}), "bad key"},
      {hold(ManifestError{ManifestError::InvalidSha256{"m", "s"}}), nullptr},
      {hold(SignatureError{SignatureError::Io{"/s", IoError("gone")}}), "gone"},
      {hold(SignatureError{SignatureError::BadPublicKey{"x"}}), nullptr},
      {hold(DownloadError{DownloadError::Io{"/d", IoError("full")}}), "full"},
      {hold(DownloadError{DownloadError::Network{"https://h/x", HttpError("refused")}}), "refused"},
      {hold(signature_invalid()), "signature verification failed: key id mismatch"},
      {hold(DownloadError{DownloadError::ChecksumMismatch{"/d", kDigestA, kDigestB}}), nullptr},
      {hold(DownloadError{DownloadError::InsecureScheme{"http://h"}}), nullptr},
      {hold(DownloadError{DownloadError::TooLarge{"/d", 1}}), nullptr},
      {hold(RegistryError{RegistryError::Manifest{ManifestError{ManifestError::UnsupportedSchema{"v9"}}}}),
       "unsupported schema version: expected 'tessarine-models-v1' or 'tessarine-models-v2', got 'v9'"},
      {hold(RegistryError{RegistryError::Io{"/r", IoError("busy")}}), "busy"},
      {hold(RegistryError{RegistryError::ModelNotFound{"m"}}), nullptr},
      {hold(RegistryError{RegistryError::CustomProfileUnresolvable{}}), nullptr},
  };
  for (const auto& c : cases) {
    // The returned pointer does not own its target. It stays valid here because the table holds
    // the outer error throughout the loop.
    const Error* source = c.error->source();
    if (c.source_display == nullptr) {
      EXPECT_EQ(source, nullptr) << c.error->debug();
    } else {
      // ASSERT leaves the test at once, since the next statement dereferences the pointer; the
      // debug text tells which row ended it.
      ASSERT_NE(source, nullptr) << c.error->debug();
      EXPECT_EQ(source->display(), c.source_display);
    }
  }
}

// Callers can branch on the class of a cause and not on its text, so every level of the chain must
// keep its concrete type behind the base pointer.
TEST(ErrorText, WrappedErrorIsRecognisedByItsType) {
  // A named object is needed: the pointers taken below lead into values it holds, and would dangle
  // if it were a temporary.
  const RegistryError error{RegistryError::Download{signature_invalid()}};
  const Error& held = error;
  const auto* download = dynamic_cast<const DownloadError*>(held.source());
  ASSERT_NE(download, nullptr);
  // Compares by value with a newly built error, so the path and the nested signature error must
  // both have survived the wrapping.
  EXPECT_EQ(*download, signature_invalid());
  const auto* signature = dynamic_cast<const SignatureError*>(download->source());
  ASSERT_NE(signature, nullptr);
  // The chain ends here, because VerificationFailed carries only a string.
  EXPECT_EQ(signature->source(), nullptr);
  // The counter-check: the same source cast to an unrelated error class gives null, so the casts
  // above succeed because of the actual type.
  EXPECT_EQ(dynamic_cast<const ManifestError*>(held.source()), nullptr);
}

TEST(ErrorText, CopiesOwnTheirTexts) {
  // Held on the heap so that the original can be destroyed while the copy is still in scope.
  auto original = std::make_unique<DownloadError>(signature_invalid());
  const DownloadError copy = *original;
  // Ends the original's lifetime before the copy is read. A copy that kept a pointer or view into
  // the original, for its source or its text, would now refer to freed memory.
  original.reset();
  ASSERT_NE(copy.source(), nullptr);
  EXPECT_EQ(copy.source()->display(), "signature verification failed: key id mismatch");
}

}  // namespace
}  // namespace tessarine
