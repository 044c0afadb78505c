// Glob matching, strict percent-decoding and the scope check of the asset protocol. The servers that
// answer asset requests are elsewhere (asset_protocol.cpp and the two servers that call it).
#include "platform/shell/asset_scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace fs = std::filesystem;

namespace taliven {

namespace {

// One component against one component pattern ("*" and "?" never meet a "/" here).
bool component_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string_view> split_components(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = s.find('/', start);
    parts.push_back(s.substr(start, slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

bool components_match(const std::vector<std::string_view>& glob, std::size_t g,
                      const std::vector<std::string_view>& path, std::size_t p) {
  if (g == glob.size()) return p == path.size();
  if (glob[g] == "**") {
    for (std::size_t skip = p; skip <= path.size(); ++skip) {
      if (components_match(glob, g + 1, path, skip)) return true;
    }
    return false;
  }
  return p < path.size() && component_match(glob[g], path[p]) && components_match(glob, g + 1, path, p + 1);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool holds_escape(std::string_view s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '%' && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) return true;
  }
  return false;
}

// The glob's text after "$APPDATA/", or none for a glob that is not rooted there.
std::optional<std::string_view> relative_glob(std::string_view glob) {
  if (!glob.starts_with(kAppDataVariable)) return std::nullopt;
  glob.remove_prefix(kAppDataVariable.size());
  if (!glob.starts_with('/')) return std::nullopt;
  glob.remove_prefix(1);
  return glob;
}

bool any_match(const std::vector<std::string>& globs, std::string_view relative) {
  for (const auto& glob : globs) {
    auto rest = relative_glob(glob);
    if (rest && glob_match(*rest, relative)) return true;
  }
  return false;
}

}  // namespace

bool glob_match(std::string_view glob, std::string_view path) {
  return components_match(split_components(glob), 0, split_components(path), 0);
}

std::optional<std::string> asset_path_decode(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '%') {
      if (i + 2 >= encoded.size()) return std::nullopt;
      int hi = hex_value(encoded[i + 1]), lo = hex_value(encoded[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  if (holds_escape(out)) return std::nullopt;
  return out;
}

std::optional<OpenedAsset> asset_scope_open(const AssetScope& scope, std::string_view requested) {
  if (requested.empty() || requested.front() != '/') return std::nullopt;
  if (requested.find('\0') != std::string_view::npos || holds_escape(requested)) return std::nullopt;
  for (std::string_view part : split_components(requested)) {
    if (part == "..") return std::nullopt;
  }
  std::error_code ec;
  fs::path base = fs::canonical(scope.app_data_folder, ec);
  if (ec) return std::nullopt;
  // O_NONBLOCK: a FIFO planted under an allowed name must not stall the server in open(); fstat refuses it.
  Fd fd(::open(std::string(requested).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st{};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The kernel's path of the opened file; a file unlinked since has none to check.
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd.get()), ec);
  if (ec || st.st_nlink == 0) return std::nullopt;

  // Component by component, so "/data/app-other" never counts as inside "/data/app".
  auto b = base.begin();
  auto r = real.begin();
  for (; b != base.end(); ++b, ++r) {
    if (r == real.end() || *r != *b) return std::nullopt;
  }
  std::string relative;
  for (; r != real.end(); ++r) {
    if (!relative.empty()) relative.push_back('/');
    relative += r->string();
  }
  if (relative.empty()) return std::nullopt;
  if (any_match(scope.denied, relative)) return std::nullopt;
  if (!any_match(scope.allowed, relative)) return std::nullopt;
  return OpenedAsset{std::move(fd), std::move(real), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace taliven
