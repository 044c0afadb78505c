// The file formats of backups (manifest, restore marker), the rules between manifest paths and file-system
// paths, hashing and copying with a digest, and the small folder helpers the backup and restore steps share.
// The steps themselves (create, verify, stage, apply) are in the other files of this folder.
#include <fcntl.h>

#include <cerrno>

#include "application/file_system.h"
#include "application/ids.h"
#include "application/json_writer.h"
#include "application/paths.h"
#include "application/unicode_text.h"
#include "care/backup.h"
#include "records/json_reader.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

// Hashing and copying move this many bytes at a time.
constexpr std::size_t kBlockBytes = 65536;

// Integer members of the manifest: an unsigned or negative JSON integer, nothing else.
std::optional<std::int64_t> as_i64(const JsonValue& v) {
  if (v.kind == JsonKind::negative_integer) return v.negative_value;
  // The unsigned value is compared with INT64_MAX before the cast: 9223372036854775807 is
  // returned, while 9223372036854775808 has no signed form and gives nullopt. Text, booleans and
  // every other kind of value fall through to nullopt as well.
  if (v.kind == JsonKind::unsigned_integer && v.unsigned_value <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.unsigned_value);
  }
  return std::nullopt;
}

// Reads one element of "files". The three counters make "path", "size" and "sha256" each appear
// exactly once with the right kind, while members with other names are ignored. Only the shape is
// judged here: the path is resolved later by resolve_manifest_path, and the hash text is taken as
// written.
std::optional<BackupFile> read_backup_file(const JsonValue& v) {
  if (!v.is_object()) return std::nullopt;
  BackupFile file;
  int path = 0, size = 0, sha = 0;
  for (const auto& m : v.members) {
    if (m.key == "path") {
      // The count goes up before the kind is looked at, so a second "path" is refused even when it
      // repeats the first one, and no later value can replace an earlier one.
      if (++path > 1 || m.value.kind != JsonKind::string) return std::nullopt;
      file.path = m.value.text;
    } else if (m.key == "size") {
      if (++size > 1 || m.value.kind != JsonKind::unsigned_integer) return std::nullopt;
      file.size = m.value.unsigned_value;
    } else if (m.key == "sha256") {
      if (++sha > 1 || m.value.kind != JsonKind::string) return std::nullopt;
      file.sha256 = m.value.text;
    }
  }
  if (path != 1 || size != 1 || sha != 1) return std::nullopt;
  return file;
}

// Each known member has its own slot in seen, and the final loop demands that every slot is 1, so
// a missing member and a repeated one both end in nullopt. Unknown members are skipped. A new
// required member needs a slot of its own, a larger array and a matching key in
// serialize_backup_manifest.
std::optional<BackupManifest> read_manifest_value(const JsonValue& root) {
  if (!root.is_object()) return std::nullopt;
  BackupManifest m;
  int seen[7] = {};
  for (const auto& member : root.members) {
    const JsonValue& v = member.value;
    if (member.key == "formatVersion") {
      // The bound of 255 keeps the cast to eight bits exact: without it 257 would be stored as
      // format version 1.
      if (++seen[0] > 1 || v.kind != JsonKind::unsigned_integer || v.unsigned_value > 255) return std::nullopt;
      m.format_version = static_cast<std::uint8_t>(v.unsigned_value);
    } else if (member.key == "app") {
      if (++seen[1] > 1 || v.kind != JsonKind::string) return std::nullopt;
      m.app = v.text;
    } else if (member.key == "appVersion") {
      if (++seen[2] > 1 || v.kind != JsonKind::string) return std::nullopt;
      m.app_version = v.text;
    } else if (member.key == "schemaVersion") {
      auto n = as_i64(v);
      if (++seen[3] > 1 || !n) return std::nullopt;
      m.schema_version = *n;
    } else if (member.key == "createdAt") {
      auto n = as_i64(v);
      if (++seen[4] > 1 || !n) return std::nullopt;
      m.created_at = *n;
    } else if (member.key == "files") {
      if (++seen[5] > 1 || !v.is_array()) return std::nullopt;
      for (const auto& item : v.items) {
        auto file = read_backup_file(item);
        if (!file) return std::nullopt;
        m.files.push_back(std::move(*file));
      }
    } else if (member.key == "credentialsIncluded") {
      if (++seen[6] > 1 || v.kind != JsonKind::boolean) return std::nullopt;
      m.credentials_included = v.flag;
    }
  }
  for (int count : seen) {
    if (count != 1) return std::nullopt;
  }
  return m;
}

}  // namespace

// ---- file-system helpers ----

Result<FsHandle> open_regular_file(FileSystem& files, const fs::path& file, const char* refused_field) {
  // Non-blocking, so that a FIFO or a device answers at once instead of waiting for a writer; checked on the
  // descriptor itself, since the name may have been replaced after any earlier look.
  auto fd = files.open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    // ELOOP: a link; ENXIO: a socket, which cannot be opened at all.
    if (fd.error() == ELOOP || fd.error() == ENXIO) return fail(validation_error(refused_field));
    return fail(filesystem_error());
  }
  auto info = files.fstat(fd->get());
  if (!info) return fail(filesystem_error());
  if (info->kind != FileKind::regular) return fail(validation_error(refused_field));
  // The caller gets the very descriptor that was checked and reads from it, so a later change of
  // the name cannot swap the file.
  return std::move(*fd);
}

// Removes a file, or a folder with everything below it, children first. lstat looks at the entry
// itself, so a link is removed as a link and its target is not walked. A path that does not exist
// counts as success, which lets a cleanup be repeated.
Status remove_tree(FileSystem& files, const fs::path& path) {
  auto info = files.lstat(path);
  if (!info) return info.error() == ENOENT ? Status{} : fail(filesystem_error());
  if (info->kind == FileKind::directory) {
    auto names = files.readdir(path);
    if (!names) return fail(filesystem_error());
    Status first;
    for (const auto& name : *names) {
      // A failed child does not stop the loop: its siblings are still removed, and the first
      // failure is the one kept for the answer.
      if (auto ok = remove_tree(files, path / name); !ok && first) first = ok;
    }
    // With a child left behind the folder is not empty and could not be removed, so the child's
    // error is returned instead.
    if (!first) return first;
  }
  if (auto removed = files.remove(path); !removed && removed.error() != ENOENT) return fail(filesystem_error());
  return {};
}

// Flushing a file does not by itself make its name durable; that entry belongs to the folder,
// which is why the folder is opened and flushed after files are created or renamed in it.
Status sync_folder(FileSystem& files, const fs::path& folder) {
  auto fd = files.open(folder, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(filesystem_error());
  if (!files.fsync(fd->get())) return fail(filesystem_error());
  return {};
}

Result<std::string> read_small_file(FileSystem& files, const fs::path& file, std::uint64_t limit,
                                    const char* over_limit_field) {
  auto info = files.lstat(file, true);
  if (!info) return fail(filesystem_error());
  // A file of exactly limit bytes is accepted. Too large and not a regular file share one answer,
  // the field named by the caller.
  if (info->kind != FileKind::regular || info->size > limit) return fail(validation_error(over_limit_field));
  auto fd = files.open(file, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail(fd.error() == ENXIO ? validation_error(over_limit_field) : filesystem_error());
  // The first look was at the name, so the kind is checked again on the opened descriptor before
  // anything is read.
  auto opened = files.fstat(fd->get());
  if (!opened) return fail(filesystem_error());
  if (opened->kind != FileKind::regular) return fail(validation_error(over_limit_field));
  std::string text;
  char buffer[kBlockBytes];
  for (;;) {
    auto n = files.read(fd->get(), buffer, sizeof buffer);
    if (!n) return fail(filesystem_error());
    if (*n == 0) break;
    text.append(buffer, *n);
    // The file grew after its size was read: still bounded.
    if (text.size() > limit) return fail(validation_error(over_limit_field));
  }
  return text;
}

// The root comes first, then the folders the backup and restore steps rely on: create_backup makes
// its staging folder directly under "backups", and stage_restore_backup makes its own under
// "temp". The first failure ends the loop and leaves the folders already made.
Status ensure_data_folders(FileSystem& files, const fs::path& data_root) {
  if (auto ok = create_folders(files, data_root); !ok) return ok;
  for (const char* name : {"projects", "cache", "logs", "backups", "temp", "recovery"}) {
    if (auto ok = create_folders(files, data_root / name); !ok) return ok;
  }
  return {};
}

// ---- formats ----

std::string serialize_backup_manifest(const BackupManifest& m) {
  // The keys written here are the ones read_manifest_value requires, so a renamed or dropped key
  // makes new backups unreadable unless both sides change. Files are written in the order given;
  // fill_backup_folder sorts them by path beforehand.
  JsonWriter w(JsonStyle::indented);
  w.begin_object();
  w.key("formatVersion").u64(m.format_version);
  w.key("app").string(m.app);
  w.key("appVersion").string(m.app_version);
  w.key("schemaVersion").i64(m.schema_version);
  w.key("createdAt").i64(m.created_at);
  w.key("files").begin_array();
  for (const auto& f : m.files) {
    w.begin_object();
    w.key("path").string(f.path);
    w.key("size").u64(f.size);
    w.key("sha256").string(f.sha256);
    w.end_object();
  }
  w.end_array();
  w.key("credentialsIncluded").boolean(m.credentials_included);
  w.end_object();
  return w.take();
}

// Broken JSON and a wrong shape give the same "backup_manifest" refusal. The values of the format
// version and the app name are not compared with anything here.
Result<BackupManifest> deserialize_backup_manifest(std::string_view text) {
  auto value = parse_json(text, JsonKeyOrder::as_written);
  if (!value) return fail(validation_error("backup_manifest"));
  auto manifest = read_manifest_value(*value);
  if (!manifest) return fail(validation_error("backup_manifest"));
  return std::move(*manifest);
}

Result<BackupManifest> read_backup_manifest(FileSystem& files, const fs::path& folder) {
  auto text = read_small_file(files, folder / "manifest.json", kMaxManifestBytes, "backup_manifest");
  if (!text) return fail(text.error());
  return deserialize_backup_manifest(*text);
}

std::string serialize_restore_marker(std::string_view staged_directory) {
  JsonWriter w;
  w.begin_object();
  w.key("stagedDirectory").string(staged_directory);
  w.end_object();
  return w.take();
}

// The marker must hold "stagedDirectory" exactly once, as a string; other members are ignored. The
// text is returned as it stands, not tested as a folder name, so a caller has to compare it first,
// as stage_restore_backup does with the name of its own staging folder.
Result<std::string> read_restore_marker(FileSystem& files, const fs::path& marker) {
  auto text = read_small_file(files, marker, kMaxRestoreMarkerBytes, "restore_marker");
  if (!text) return fail(text.error());
  auto value = parse_json(*text, JsonKeyOrder::as_written);
  if (!value || !value->is_object()) return fail(validation_error("restore_marker"));
  // Points into value, which therefore has to live until the text is copied out by the return.
  const JsonValue* staged = nullptr;
  for (const auto& m : value->members) {
    if (m.key != "stagedDirectory") continue;
    if (staged != nullptr || m.value.kind != JsonKind::string) return fail(validation_error("restore_marker"));
    staged = &m.value;
  }
  if (staged == nullptr) return fail(validation_error("restore_marker"));
  return staged->text;
}

// ---- paths ----

Result<fs::path> resolve_manifest_path(const fs::path& base, std::string_view path) {
  // Works on the text alone and never looks at the disk. Slash is the only separator accepted, so
  // a backslash anywhere or a leading slash is refused.
  if (path.empty() || path.find('\\') != std::string_view::npos || path.front() == '/') {
    return fail(validation_error("backup_path"));
  }
  if (path.find('\0') != std::string_view::npos) return fail(validation_error("backup_path"));
  fs::path out = base;
  bool first = true;
  std::size_t start = 0;
  // The "<=" lets a trailing slash produce one last empty part, which is skipped. For "a/b" start
  // goes 0, 2, 4 and the loop ends, since 4 is past the size of 3.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    bool drive = part.size() >= 2 && part[1] == ':' &&
                 ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
    // ".." is refused at any position, so the result cannot climb out of base. "." and a drive
    // such as "C:" are refused only as the first part: "a//./b" becomes base/a/b, while "./a"
    // fails. As the first part is always appended or refused, the result is never base itself.
    if (part == ".." || (first && (part == "." || drive))) return fail(validation_error("backup_path"));
    first = false;
    if (part == ".") continue;
    out /= std::string(part);
  }
  return out;
}

// Builds the slash-joined form stored in the manifest. Names that are not valid UTF-8 are refused,
// because the path has to be written as JSON text.
Result<std::string> manifest_relative_path(const fs::path& relative) {
  std::string out;
  for (const auto& c : relative) {
    std::string text = c.string();
    // Iterating a path with a trailing slash yields an empty last component.
    if (text.empty()) continue;
    if (text == "." || text == ".." || text == "/" || !is_valid_utf8(text)) return fail(validation_error("backup_path"));
    if (!out.empty()) out.push_back('/');
    out += text;
  }
  if (out.empty()) return fail(validation_error("backup_path"));
  return out;
}

Status walk_backup_folder(FileSystem& files, const fs::path& folder, std::string_view prefix, std::size_t at_most,
                          const std::function<Status(FileKind, const fs::path&, std::string)>& visit) {
  // Only "no such entry" is a missing folder: any other failure to look must not pass as an empty one.
  if (auto there = files.lstat(folder, true); !there) {
    return there.error() == ENOENT ? Status{} : fail(filesystem_error());
  }
  // An explicit stack replaces recursion, so deep folders do not use up the call stack. Entries
  // come out last pushed first, which means the visit order is not sorted.
  std::vector<fs::path> stack{folder};
  for (std::size_t visited = 0; !stack.empty(); ++visited) {
    fs::path entry = std::move(stack.back());
    stack.pop_back();
    // Folders count too, the starting one included: with at_most 3, the folder and two entries
    // pass and the next one is refused.
    if (visited >= at_most) return fail(validation_error("backup_file_count"));
    auto own = files.lstat(entry);
    if (!own) return fail(filesystem_error());
    if (own->kind == FileKind::symlink) return fail(validation_error("backup_symlink"));
    if (own->kind == FileKind::directory) {
      auto names = files.readdir(entry);
      if (!names) return fail(filesystem_error());
      for (auto& name : *names) stack.push_back(entry / name);
      // Folders are expanded but never handed to visit. Other kinds that are not regular files do
      // reach it, with an empty manifest path, so the visitor decides about them.
      continue;
    }
    std::string text;
    if (own->kind == FileKind::regular) {
      // With folder /d/projects and prefix "projects", the entry /d/projects/a/b becomes
      // "projects/a/b". Should folder itself be a regular file, the relative path is "." and
      // manifest_relative_path refuses it.
      fs::path relative = entry.lexically_relative(folder);
      if (relative.empty() || *relative.begin() == "..") return fail(validation_error("backup_path"));
      auto manifest_path = manifest_relative_path(fs::path(std::string(prefix)) / relative);
      if (!manifest_path) return fail(manifest_path.error());
      text = std::move(*manifest_path);
    }
    if (auto ok = visit(own->kind, entry, std::move(text)); !ok) return ok;
  }
  return {};
}

// ---- hashing and copying ----

Result<FileDigest> hash_file_sha256(FileSystem& files, const fs::path& file) {
  auto fd = open_regular_file(files, file, "backup_file");
  if (!fd) return fail(fd.error());
  Sha256 sha;
  std::uint64_t size = 0;
  std::vector<char> buffer(kBlockBytes);
  for (;;) {
    auto n = files.read(fd->get(), buffer.data(), buffer.size());
    if (!n) return fail(filesystem_error());
    if (*n == 0) break;
    sha.update(buffer.data(), *n);
    // An unsigned sum that wraps comes out smaller than before, which is what this comparison
    // detects. No size limit applies here; fill_backup_folder compares the result with
    // kMaxBackupBytes itself.
    if (size + *n < size) return fail(validation_error("backup_size"));
    size += *n;
  }
  return FileDigest{size, sha.finish_hex()};
}

Result<FileDigest> copy_file_with_digest(FileSystem& files, const fs::path& source, const fs::path& target, bool flush) {
  auto own = files.lstat(source);
  if (!own) return fail(filesystem_error());
  // Looked at first so that a link is answered as "backup_symlink"; open_regular_file would refuse
  // it under the field "backup_file".
  if (own->kind == FileKind::symlink) return fail(validation_error("backup_symlink"));
  if (target.has_parent_path()) {
    if (auto ok = create_folders(files, target.parent_path()); !ok) return fail(ok.error());
  }
  // No link is followed at the source, whatever was swapped in after the check above.
  auto in = open_regular_file(files, source, "backup_file");
  if (!in) return fail(in.error());
  // An existing target is emptied. A failure further down leaves a partial file behind, which the
  // callers clear by removing their whole staging folder.
  auto out = files.open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!out) return fail(filesystem_error());
  Sha256 sha;
  std::uint64_t size = 0;
  std::vector<char> buffer(kBlockBytes);
  for (;;) {
    auto n = files.read(in->get(), buffer.data(), buffer.size());
    if (!n) return fail(filesystem_error());
    if (*n == 0) break;
    if (!files.write(out->get(), buffer.data(), *n)) return fail(filesystem_error());
    // The digest covers the same buffer that was just written, so size and hash describe the bytes
    // copied even if the source changes meanwhile.
    sha.update(buffer.data(), *n);
    size += *n;
    if (size > kMaxBackupBytes) return fail(validation_error("backup_size"));
  }
  // Write errors can surface as late as the flush or the close, so both must succeed before a
  // digest is returned. Without flush the caller still owes a flush_file, as fill_backup_folder
  // does once all copies are made.
  if ((flush && !files.fsync(out->get())) || !out->close_checked()) return fail(filesystem_error());
  return FileDigest{size, sha.finish_hex()};
}

Status flush_file(FileSystem& files, const fs::path& file) {
  // A read-only descriptor is enough: fsync writes out the file's pending data, whichever
  // descriptor wrote it.
  auto fd = files.open(file, O_RDONLY | O_NOFOLLOW);
  if (!fd || !files.fsync(fd->get())) return fail(filesystem_error());
  return {};
}

}  // namespace taliven
