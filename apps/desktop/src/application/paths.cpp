// Data-folder lookup, the path checks that keep page input inside the data root, and the atomic file writer.
// Start-up's folder creation and restore live in lib/; this file only names, checks and writes paths.
#include "application/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "application/file_system.h"
#include "application/ids.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

// Code of a data folder that cannot be determined (no usable XDG_DATA_HOME and no HOME).
constexpr const char* kCodeAppDataFolderUnavailable = "app_data_folder_unavailable";

bool is_separator(char c) { return c == '/' || c == '\\'; }

// "C:" style drive prefix at the start of a component.
bool has_drive_prefix(std::string_view component) {
  if (component.size() < 2 || component[1] != ':') return false;
  char c = component[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Splits a page-given relative path into plain components; none when any component is not plain.
std::optional<std::vector<std::string>> plain_components(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return std::nullopt;
  if (!relative.empty() && is_separator(relative.front())) return std::nullopt;  // root separator or network prefix
  std::vector<std::string> out;
  std::size_t start = 0;
  bool first = true;
  while (start <= relative.size()) {
    std::size_t end = start;
    while (end < relative.size() && !is_separator(relative[end])) ++end;
    std::string_view part = relative.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (first && has_drive_prefix(part)) return std::nullopt;
    if (part == "..") return std::nullopt;
    if (part == ".") {
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    out.emplace_back(part);
  }
  return out;
}

std::vector<fs::path> non_empty_components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

}  // namespace

Result<fs::path> app_data_folder(const char* xdg_data_home, const char* home) {
  // Relative values of XDG_DATA_HOME are invalid by the XDG rules and ignored.
  if (xdg_data_home != nullptr && *xdg_data_home != '\0' && fs::path(xdg_data_home).is_absolute()) {
    return fs::path(xdg_data_home) / kAppIdentifier;
  }
  if (home == nullptr || *home == '\0') return fail(generic_error(kCodeAppDataFolderUnavailable));
  return fs::path(home) / ".local" / "share" / kAppIdentifier;
}

Result<fs::path> app_data_folder_from_environment() {
  return app_data_folder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

fs::path join_child_path(const fs::path& base, std::string name) { return base / fs::path(std::move(name)); }

bool path_is_within(const fs::path& path, const fs::path& base) {
  auto p = non_empty_components(path);
  auto b = non_empty_components(base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (p[i] != b[i]) return false;
  }
  return true;
}

Result<fs::path> resolve_data_path(const fs::path& data_root, std::string_view relative) {
  if (fs::path(relative).is_absolute()) return fail(validation_error("path"));
  auto components = plain_components(relative);
  if (!components) return fail(validation_error("path"));
  // An empty path names the root itself, whose parent lies outside it.
  if (components->empty()) return fail(validation_error("path"));

  std::error_code ec;
  fs::path root = fs::canonical(data_root, ec);
  if (ec) return fail(filesystem_error());

  fs::path target = root;
  for (const auto& c : *components) target /= c;

  // Parent folders are made one at a time, each existing one checked first, so a link inside the root that
  // leads out never gets folders created behind it.
  fs::path parent = root;
  for (std::size_t i = 0; i + 1 < components->size(); ++i) {
    parent /= (*components)[i];
    if (fs::exists(parent, ec)) {
      fs::path real = fs::canonical(parent, ec);
      if (ec) return fail(filesystem_error());
      if (!path_is_within(real, root)) return fail(validation_error("path"));
      continue;
    }
    fs::create_directory(parent, ec);
    if (ec) return fail(filesystem_error());
  }

  fs::path real_parent = fs::canonical(parent, ec);
  if (ec) return fail(filesystem_error());
  if (!path_is_within(real_parent, root)) return fail(validation_error("path"));
  return target;
}

Status validate_identifier(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdentifierLength) return fail(validation_error("identifier"));
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return fail(validation_error("identifier"));
  }
  return {};
}

Status create_folders(FileSystem& files, const fs::path& path) {
  if (path.empty()) return {};
  auto info = files.lstat(path, true);
  if (info) {
    if (info->kind == FileKind::directory) return {};
    return fail(filesystem_error());
  }
  if (info.error() != ENOENT) return fail(filesystem_error());
  if (path.has_parent_path() && path.parent_path() != path) {
    if (auto ok = create_folders(files, path.parent_path()); !ok) return ok;
  }
  if (auto made = files.mkdir(path); !made && made.error() != EEXIST) return fail(filesystem_error());
  return {};
}

Status write_file_atomic(const fs::path& target, std::string_view bytes) {
  static const std::shared_ptr<FileSystem> posix = make_posix_file_system();
  return write_file_atomic(*posix, target, bytes);
}

Status write_file_atomic(FileSystem& file_system, const fs::path& target, std::string_view bytes) {
  fs::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) return fail(validation_error("path"));
  if (auto ok = create_folders(file_system, parent); !ok) return ok;

  fs::path temp = target;
  temp.replace_extension(new_uuid_v4() + ".tmp");

  // Written, flushed and closed before the rename; on any failure the temporary file goes.
  auto written = [&]() -> bool {
    auto fd = file_system.open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    if (!fd) return false;
    if (!file_system.write(fd->get(), bytes.data(), bytes.size())) return false;
    if (!file_system.fsync(fd->get())) return false;
    return fd->close_checked();
  }();
  if (!written || !file_system.rename(temp, target)) {
    (void)file_system.remove(temp);
    return fail(filesystem_error());
  }
  // The rename itself reaches the disk only with the folder.
  auto folder = file_system.open(parent, O_RDONLY | O_DIRECTORY);
  if (!folder || !file_system.fsync(folder->get())) return fail(filesystem_error());
  return {};
}

Result<bool> rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) return fail(filesystem_error());
  // File systems without the no-replace rename: a hard link fails on an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return fail(filesystem_error());
  }
  ::unlink(from.c_str());
  return true;
}

Result<fs::path> ensure_project_layout(const fs::path& data_root, std::string_view project_id) {
  if (auto ok = validate_identifier(project_id); !ok) return fail(ok.error());
  fs::path folder = data_root / "projects" / fs::path(std::string(project_id));
  for (const char* name : kProjectLayoutFolders) {
    std::error_code ec;
    fs::create_directories(folder / name, ec);
    if (ec) return fail(filesystem_error());
  }
  return folder;
}

namespace {
mode_t& started_umask() {
  static mode_t mask = 022;
  return mask;
}
}  // namespace

void make_new_files_private() { started_umask() = ::umask(077); }

unsigned user_file_mode() { return 0666u & ~static_cast<unsigned>(started_umask()); }

}  // namespace taliven
