// Error values of the diarization package: one enumeration per stage, each a plain value with its display text,
// its debug form and, for the variants that wrap another error, that error as its source. Nothing here throws.
//
//   std::expected<Turns, tessarine::SegmentationError> r = segmenter.segment(samples);
//   if (!r) log(r.error().display());                        // "ONNX inference failed at window 0: ..."
//   const tessarine::Error& e = r.error();                   // held without knowing its type
//   if (auto* d = dynamic_cast<const tessarine::DownloadError*>(e.source())) ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tessarine_kernels/error.h"

namespace tessarine {

// What every package error offers when it is held without knowing its type.
class Error {
 public:
  virtual ~Error() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
  // The wrapped error, or null; it lives as long as this error does.
  virtual const Error* source() const { return nullptr; }

 protected:
  Error() = default;
  Error(const Error&) = default;
  Error(Error&&) = default;
  Error& operator=(const Error&) = default;
  Error& operator=(Error&&) = default;
};

// ---- errors of the libraries the package reads files and fetches with, as wrapped sources ----

// An operating-system input/output failure, in the system's own words.
class IoError final : public Error {
 public:
  explicit IoError(std::string message) : message(std::move(message)) {}
  std::string display() const override;
  std::string debug() const override;
  bool operator==(const IoError& other) const { return message == other.message; }
  std::string message;
};

// A failure of the TOML reader, in its own words.
class TomlError final : public Error {
 public:
  explicit TomlError(std::string message) : message(std::move(message)) {}
  std::string display() const override;
  std::string debug() const override;
  bool operator==(const TomlError& other) const { return message == other.message; }
  std::string message;
};

// A failure of the HTTP client, in its own words.
class HttpError final : public Error {
 public:
  explicit HttpError(std::string message) : message(std::move(message)) {}
  std::string display() const override;
  std::string debug() const override;
  bool operator==(const HttpError& other) const { return message == other.message; }
  std::string message;
};

// The display text of a kernels failure, as the model loaders and the embedder carry it inside their own errors.
std::string kernel_error_display(const tessarine_kernels::KernelError& error);

// ---- the package's general error: embedder and pipeline steps ----

class DiarizationError final : public Error {
 public:
  struct AudioTooShort {
    float actual_secs = 0;
    float min_secs = 0;
    bool operator==(const AudioTooShort&) const = default;
  };
  struct InferenceFailed {
    std::string detail;
    bool operator==(const InferenceFailed&) const = default;
  };
  struct ResourceExhausted {
    std::string detail;
    bool operator==(const ResourceExhausted&) const = default;
  };
  struct DimMismatch {
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
    bool operator==(const DimMismatch&) const = default;
  };
  struct ModelIo {
    std::filesystem::path path;
    std::string detail;
    bool operator==(const ModelIo&) const = default;
  };
  struct Legacy {  // one unnamed text
    std::string text;
    bool operator==(const Legacy&) const = default;
  };
  using Variant = std::variant<AudioTooShort, InferenceFailed, ResourceExhausted, DimMismatch, ModelIo, Legacy>;

  DiarizationError(Variant value) : value(std::move(value)) {}
  std::string display() const override;
  std::string debug() const override;
  bool operator==(const DiarizationError& other) const { return value == other.value; }
  Variant value;
};

// ---- the native segmenter ----

class SegmentationError final : public Error {
 public:
  struct AudioTooShort {
    float actual_secs = 0;
    float min_secs = 0;
    bool operator==(const AudioTooShort&) const = default;
  };
  struct InferenceFailed {
    std::uint64_t window_idx = 0;
    std::string detail;
    bool operator==(const InferenceFailed&) const = default;
  };
  struct InvalidOutputShape {
    std::vector<std::uint64_t> actual_shape;
    bool operator==(const InvalidOutputShape&) const = default;
  };
  struct PermutationFailed {
    std::uint64_t prev_idx = 0;
    std::uint64_t next_idx = 0;
    std::string detail;
    bool operator==(const PermutationFailed&) const = default;
  };
  struct ModelIo {
    std::filesystem::path path;
    std::string detail;
    bool operator==(const ModelIo&) const = default;
  };
  struct InvalidGeometry {
    std::string detail;
    bool operator==(const InvalidGeometry&) const = default;
  };
  using Variant = std::variant<AudioTooShort, InferenceFailed, InvalidOutputShape, PermutationFailed, ModelIo,
                               InvalidGeometry>;

  SegmentationError(Variant value) : value(std::move(value)) {}
  std::string display() const override;
  std::string debug() const override;
  bool operator==(const SegmentationError& other) const { return value == other.value; }
  Variant value;
};

// ---- model registry: manifest, signature, download, registry ----

class ManifestError final : public Error {
 public:
  struct Toml {  // the reader's error, unnamed
    TomlError error;
    bool operator==(const Toml&) const = default;
  };
  struct UnsupportedSchema {  // the schema id found, unnamed
    std::string found;
    bool operator==(const UnsupportedSchema&) const = default;
  };
  struct DanglingModelRef {
    std::string profile;
    std::string model;
    bool operator==(const DanglingModelRef&) const = default;
  };
  struct DanglingAliasRef {
    std::string stage;
    std::string alias;
    std::string model;
    bool operator==(const DanglingAliasRef&) const = default;
  };
  struct InvalidSha256 {
    std::string model;
    std::string sha;
    bool operator==(const InvalidSha256&) const = default;
  };
  using Variant = std::variant<Toml, UnsupportedSchema, DanglingModelRef, DanglingAliasRef, InvalidSha256>;

  ManifestError(Variant value) : value(std::move(value)) {}
  std::string display() const override;
  std::string debug() const override;
  const Error* source() const override;
  bool operator==(const ManifestError& other) const { return value == other.value; }
  Variant value;
};

class SignatureError final : public Error {
 public:
  // The verifier's name for the kind of failure, unnamed in each of the first three.
  struct BadPublicKey {
    std::string text;
    bool operator==(const BadPublicKey&) const = default;
  };
  struct BadSignature {
    std::string text;
    bool operator==(const BadSignature&) const = default;
  };
  struct VerificationFailed {
    std::string text;
    bool operator==(const VerificationFailed&) const = default;
  };
  struct Io {
    std::filesystem::path path;
    IoError source;
    bool operator==(const Io&) const = default;
  };
  using Variant = std::variant<BadPublicKey, BadSignature, VerificationFailed, Io>;

  SignatureError(Variant value) : value(std::move(value)) {}
  std::string display() const override;
  std::string debug() const override;
  const Error* source() const override;
  bool operator==(const SignatureError& other) const { return value == other.value; }
  Variant value;
};

class DownloadError final : public Error {
 public:
  struct Io {
    std::filesystem::path path;
    IoError source;
    bool operator==(const Io&) const = default;
  };
  struct Network {
    std::string url;
    HttpError source;
    bool operator==(const Network&) const = default;
  };
  struct ChecksumMismatch {
    std::filesystem::path path;
    std::string expected;
    std::string actual;
    bool operator==(const ChecksumMismatch&) const = default;
  };
  struct SignatureInvalid {
    std::filesystem::path path;
    SignatureError source;
    bool operator==(const SignatureInvalid&) const = default;
  };
  struct InsecureScheme {
    std::string url;
    bool operator==(const InsecureScheme&) const = default;
  };
  struct TooLarge {
    std::filesystem::path path;
    std::uint64_t max_bytes = 0;
    bool operator==(const TooLarge&) const = default;
  };
  using Variant = std::variant<Io, Network, ChecksumMismatch, SignatureInvalid, InsecureScheme, TooLarge>;

  DownloadError(Variant value) : value(std::move(value)) {}
  std::string display() const override;
  std::string debug() const override;
  const Error* source() const override;
  bool operator==(const DownloadError& other) const { return value == other.value; }
  Variant value;
};

class RegistryError final : public Error {
 public:
  struct ModelNotFound {
    std::string model_id;
    bool operator==(const ModelNotFound&) const = default;
  };
  struct UnsignedModel {
    std::string model_id;
    bool operator==(const UnsignedModel&) const = default;
  };
  struct ProfileNotFound {
    std::string profile;
    bool operator==(const ProfileNotFound&) const = default;
  };
  struct CustomProfileUnresolvable {
    bool operator==(const CustomProfileUnresolvable&) const = default;
  };
  struct CacheNotWritable {
    std::filesystem::path path;
    bool operator==(const CacheNotWritable&) const = default;
  };
  struct OfflineMissing {
    std::string model_id;
    bool operator==(const OfflineMissing&) const = default;
  };
  struct Manifest {  // unnamed
    ManifestError error;
    bool operator==(const Manifest&) const = default;
  };
  struct Download {  // unnamed
    DownloadError error;
    bool operator==(const Download&) const = default;
  };
  struct Io {
    std::filesystem::path path;
    IoError source;
    bool operator==(const Io&) const = default;
  };
  using Variant = std::variant<ModelNotFound, UnsignedModel, ProfileNotFound, CustomProfileUnresolvable,
                               CacheNotWritable, OfflineMissing, Manifest, Download, Io>;

  RegistryError(Variant value) : value(std::move(value)) {}
  std::string display() const override;
  std::string debug() const override;
  const Error* source() const override;
  bool operator==(const RegistryError& other) const { return value == other.value; }
  Variant value;
};

}  // namespace tessarine
