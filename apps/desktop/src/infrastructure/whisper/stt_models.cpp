// The model catalogue, the model folder, proving a model file, the active-model file, the page's model
// list and the capability answer of a local model. Nothing is cached: every call reads the folder again.
// Loading and recognising are in whisper_recognition.cpp; the download in model_download.cpp.
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <algorithm>
#include <unistd.h>

#include "application/ascii_case.h"
#include "application/ids.h"
#include "application/json_writer.h"
#include "application/unique_fd.h"
#include "application/unicode_text.h"
#include "infrastructure/whisper/whisper.h"

namespace taliven {

namespace {

// Multilingual vocabularies hold 99 language tokens: the table's last code ("yue") has none there.
constexpr std::size_t kMultilingualLanguageCount = 99;
// One read of the digest loop.
constexpr std::size_t kHashBufferBytes = 1 << 20;

// The order carries meaning: model_language_table takes a prefix of this table, so a code's
// position decides which models accept it. With 99 languages the prefix ends at "su" and drops
// "yue"; a code inserted earlier would push another one out.
constexpr std::array<const char*, 100> kWhisperLanguageCodes = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
// A table of one code, so an English-only model passes through the same loops as a multilingual
// one: "en-GB" is accepted, "de-DE" is not.
constexpr std::array<const char*, 1> kEnglishOnlyCodes = {"en"};

// The part of a catalogue entry that settings cannot change. The active-model file stores the id
// and the model folder uses the file name, so changing either orphans what is already on a user's
// disk.
struct FixedEntry {
  const char* id;
  const char* file_name;
  bool multilingual;
};
// Settings are matched to these entries by position, so a reordering here must be repeated in
// release_stt_catalogue.
constexpr std::array<FixedEntry, 3> kFixedEntries = {{
    {"base-en-q5", "ggml-base.en-q5_1.bin", false},
    {"small-multilingual-q5", "ggml-small-q5_1.bin", true},
    {"medium-multilingual-q5", "ggml-medium-q5_0.bin", true},
}};

// The codes a model accepts, as a view into static tables that stays valid after the model is
// gone. The count is capped at the table's 100 entries because taking a longer prefix of a span is
// undefined.
std::span<const char* const> model_language_table(const SttModel& model) {
  if (!model.multilingual) return kEnglishOnlyCodes;
  return std::span<const char* const>(kWhisperLanguageCodes).first(
      std::min(model.language_count, kWhisperLanguageCodes.size()));
}

// One answer for a wrong shape and a wrong digest. It is not retryable, since reading the same
// file again would give the same result.
AppError integrity_error() {
  return AppError{kCodeWhisperModelIntegrityFailed, kMessageNativeUnavailable, false, std::nullopt, nullptr};
}

// Regular file of exactly the entry's length, links followed.
bool has_model_shape(const struct stat& info, const SttModel& entry) {
  // The type test comes with the length because a directory or device also has a size field. The
  // cast only matches the signed st_size to the unsigned catalogue size.
  return S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == entry.byte_size;
}

}  // namespace

// Joins the fixed entries with their settings by index. Settings beyond the third are ignored.
SttCatalogue make_stt_catalogue(std::span<const SttModelSettings> settings, std::string repository_host,
                                std::string download_domain) {
  SttCatalogue catalogue;
  for (std::size_t i = 0; i < kFixedEntries.size(); ++i) {
    const auto& fixed = kFixedEntries[i];
    SttModel model;
    model.id = fixed.id;
    model.file_name = fixed.file_name;
    model.multilingual = fixed.multilingual;
    model.language_count = fixed.multilingual ? kMultilingualLanguageCount : 1;
    // With fewer settings than entries, the remaining models still appear in the catalogue, but
    // with an empty address and digest and a size of 0.
    if (i < settings.size()) {
      model.download_url = settings[i].download_url;
      model.sha256 = settings[i].sha256;
      model.byte_size = settings[i].byte_size;
    }
    catalogue.models.push_back(std::move(model));
  }
  catalogue.repository_host = std::move(repository_host);
  catalogue.download_domain = std::move(download_domain);
  return catalogue;
}

// Address, digest and size of an entry describe one exact file and must change together:
// verification compares the length first and then the digest, so one outdated value makes a
// complete download fail.
SttCatalogue release_stt_catalogue() {
  const std::string base = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/";
  const std::array<SttModelSettings, 3> settings = {{
      {base + "ggml-base.en-q5_1.bin", "4baf70dd0d7c4247ba2b81fafd9c01005ac77c2f9ef064e00dcf195d0e2fdd2f",
       59'721'011},
      {base + "ggml-small-q5_1.bin", "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb",
       190'085'487},
      {base + "ggml-medium-q5_0.bin", "19fea4b380c3a618ec4723c3eef2eb785ffba0d0538cf43f8f235e7b3b34220f",
       539'212'467},
  }};
  // The repository answers downloads with redirects to its short domain's storage hosts.
  return make_stt_catalogue(settings, "huggingface.co", "hf.co");
}

std::span<const char* const> whisper_language_codes() { return kWhisperLanguageCodes; }

// The result points into the catalogue's own vector, so it is valid only while that catalogue
// lives and its model list is unchanged. The id must match exactly, including case.
Result<const SttModel*> find_stt_model(const SttCatalogue& catalogue, std::string_view model_id) {
  for (const auto& model : catalogue.models) {
    if (model.id == model_id) return &model;
  }
  return fail(validation_error("stt_model"));
}

std::filesystem::path stt_models_dir(const std::filesystem::path& data_root) { return data_root / "models" / "stt"; }

// ---- model files ----

bool is_model_installed(const std::filesystem::path& data_root, const SttModel& entry) {
  struct stat info{};
  const auto path = stt_models_dir(data_root) / entry.file_name;
  if (::stat(path.c_str(), &info) != 0) return false;
  return has_model_shape(info, entry);
}

// Leaves the digest open, so a caller can add more bytes afterwards: a resumed download hashes its
// part file here and then continues with the received pieces. After a failure sha may already hold
// part of the file and should be discarded.
Status hash_file_into(const std::filesystem::path& path, Sha256& sha) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(filesystem_error());
  std::vector<unsigned char> buffer(kHashBufferBytes);
  while (true) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A signal interrupted the read before any byte arrived; nothing was hashed, so the same read
    // is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(filesystem_error());
    if (n == 0) return {};
    sha.update(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Runs from cheap to costly: a missing or truncated file is refused from its metadata alone, and
// only a file of the right length is read through, which can mean over 500 MB.
Status verify_whisper_model(const std::filesystem::path& path, const SttModel& entry) {
  struct stat info{};
  // Any stat failure counts as not installed, not just a missing file.
  if (::stat(path.c_str(), &info) != 0) {
    return fail(AppError{kCodeWhisperModelNotInstalled, kMessageNativeUnavailable, false, std::nullopt, nullptr});
  }
  if (!has_model_shape(info, entry)) return fail(integrity_error());
  Sha256 sha;
  if (auto ok = hash_file_into(path, sha); !ok) return ok;
  if (sha.finish_hex() != entry.sha256) return fail(integrity_error());
  return {};
}

// ---- the active model ----

std::optional<std::string> read_active_model(const SttCatalogue& catalogue, const std::filesystem::path& data_root) {
  std::ifstream in(stt_models_dir(data_root) / kActiveModelFileName, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(content)) return std::nullopt;
  std::string_view id = trim_white_space(content);
  // An id the catalogue does not know, an empty file included, reads as no selection rather than
  // as an error.
  if (!find_stt_model(catalogue, id)) return std::nullopt;
  return std::string(id);
}

// Checks only type and length, not the digest, so it is quick enough for each capability query.
// The pointer borrows from the catalogue.
const SttModel* find_active_model(const SttCatalogue& catalogue, const std::filesystem::path& data_root) {
  auto id = read_active_model(catalogue, data_root);
  if (!id) return nullptr;
  auto entry = find_stt_model(catalogue, *id);
  if (!entry || !is_model_installed(data_root, **entry)) return nullptr;
  return *entry;
}

Status write_active_model(const SttCatalogue& catalogue, const std::filesystem::path& data_root,
                          std::string_view model_id) {
  auto entry = find_stt_model(catalogue, model_id);
  if (!entry) return fail(entry.error());
  const auto dir = stt_models_dir(data_root);
  // Verification comes before the file is opened with truncation, so a refused model leaves the
  // earlier selection as it was.
  if (auto ok = verify_whisper_model(dir / (*entry)->file_name, **entry); !ok) return ok;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(filesystem_error());
  // A plain write: the file is one short id, and a torn write reads as no selection.
  std::ofstream out(dir / kActiveModelFileName, std::ios::binary | std::ios::trunc);
  out << (*entry)->id;
  // Buffered bytes reach the file only now; without the flush, a full disk would show up in the
  // destructor, after the check below.
  out.flush();
  if (!out) return fail(filesystem_error());
  return {};
}

std::vector<SttModelInfo> list_speech_models(const SttCatalogue& catalogue, const std::filesystem::path& data_root) {
  const auto selected = read_active_model(catalogue, data_root);
  std::vector<SttModelInfo> list;
  for (const auto& model : catalogue.models) {
    SttModelInfo info;
    info.id = model.id;
    info.file_name = model.file_name;
    info.byte_size = model.byte_size;
    info.installed = is_model_installed(data_root, model);
    // A selection whose file is missing or has the wrong length is listed as inactive, in line
    // with find_active_model. Without a selection the comparison is false for every model.
    info.active = selected == model.id && is_model_installed(data_root, model);
    info.multilingual = model.multilingual;
    list.push_back(std::move(info));
  }
  return list;
}

std::string serialize_stt_model(const std::vector<SttModelInfo>& models) {
  JsonWriter w;
  w.begin_array();
  for (const auto& m : models) {
    w.begin_object();
    w.key("id").string(m.id);
    w.key("fileName").string(m.file_name);
    w.key("byteSize").u64(m.byte_size);
    w.key("installed").boolean(m.installed);
    w.key("active").boolean(m.active);
    w.key("multilingual").boolean(m.multilingual);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

// ---- languages and capability ----

std::string locale_language_code(std::string_view locale) {
  // Without a separator the search yields npos and the whole text is kept: "zh-Hant-TW" gives
  // "zh", "de" stays "de", and an empty locale gives an empty code that matches no table entry.
  return ascii_lower(locale.substr(0, locale.find_first_of("-_")));
}

bool model_supports_locale(const SttModel& model, std::string_view locale) {
  const std::string language = locale_language_code(locale);
  for (const char* code : model_language_table(model)) {
    if (language == code) return true;
  }
  return false;
}

// The caller's spelling is kept and compared exactly with the codes. For an English-only model
// "en-US" gives "en-US", "en", while "en" gives just "en".
std::vector<std::string> model_locales(const SttModel& model, std::optional<std::string_view> locale) {
  std::vector<std::string> list;
  if (locale && model_supports_locale(model, *locale)) list.emplace_back(*locale);
  for (const char* code : model_language_table(model)) {
    if (std::find(list.begin(), list.end(), code) == list.end()) list.emplace_back(code);
  }
  return list;
}

std::string serialize_stt_capability(const SttCapability& c) {
  JsonWriter w;
  w.begin_object();
  w.key("engineId").string(c.engine_id);
  w.key("available").boolean(c.available);
  w.key("offlineGuaranteed").boolean(c.offline_guaranteed);
  w.key("locales").string_list(c.locales);
  w.key("reasonCode").optional_string(c.reason_code);
  w.key("supportsLive").boolean(c.supports_live);
  w.key("supportsDesktopAudio").boolean(c.supports_desktop_audio);
  w.key("supportsImport").boolean(c.supports_import);
  w.key("supportsInterimResults").boolean(c.supports_interim_results);
  w.key("supportsConfidence").boolean(c.supports_confidence);
  w.key("supportsWordTimestamps").boolean(c.supports_word_timestamps);
  w.end_object();
  return w.take();
}

// Without an installed active model the fallback is returned untouched. With one, the answer
// always names that model's engine, even when it cannot take the locale; availability and the
// reason code then tell the two cases apart.
SttCapability check_model_locale(const SttCatalogue& catalogue, const std::filesystem::path& data_root,
                                 std::string_view locale, SttCapability fallback) {
  const SttModel* model = find_active_model(catalogue, data_root);
  if (model == nullptr) return fallback;
  SttCapability c;
  c.engine_id = std::string(kWhisperEnginePrefix) + model->id;
  c.offline_guaranteed = true;
  if (model_supports_locale(*model, locale)) {
    c.available = true;
    c.locales = model_locales(*model, locale);
  } else {
    c.locales = model_locales(*model, std::nullopt);
    // Sorted only here, where no requested locale has to stay in front.
    std::sort(c.locales.begin(), c.locales.end());
    c.reason_code = kCodeWhisperLocaleNotSupported;
  }
  // These describe the engine and are set even for an unsupported locale. Interim results and word
  // timestamps keep their default of false.
  c.supports_live = true;
  c.supports_desktop_audio = true;
  c.supports_import = true;
  c.supports_confidence = true;
  return c;
}

}  // namespace taliven
