// The import's block loops over the file-system seam (so a test can fail or end the process at any block) and
// the start-up sweep of source copies. Probing the picked file and recognising the copy are elsewhere.
#include "transcription/import_copy.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include "application/ids.h"
#include "application/paths.h"
#include "infrastructure/database/database.h"
#include "transcription/import_audio.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

// Reads `fd` to its end in blocks, handing each to `each`; the stop is looked at before every read.
Status read_blocks(FileSystem& files, int fd, std::uint64_t length, const ImportBlockWatch& watch,
                   const std::function<Status(const char* data, std::size_t size)>& each) {
  std::vector<char> block(kImportBlockBytes);
  std::uint64_t done = 0;
  for (;;) {
    if (watch.stopped && watch.stopped()) return fail(import_cancelled_error());
    auto n = files.read(fd, block.data(), block.size());
    if (!n) return fail(filesystem_error());
    if (*n == 0) return {};
    if (auto ok = each(block.data(), *n); !ok) return ok;
    done += *n;
    // A stopped import reports nothing more.
    if (watch.on_block && !(watch.stopped && watch.stopped())) watch.on_block(done, std::max(length, done));
  }
}

// "<uuid>.wav", the name an import gives its copy.
bool is_import_copy_name(const std::string& name) {
  constexpr std::size_t kUuidChars = 36;
  if (name.size() != kUuidChars + 4 || !name.ends_with(".wav")) return false;
  for (std::size_t i = 0; i < kUuidChars; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// The folder of a project no row names, which an import into a project of its own made before it could
// store the project: its layout folders go when they are empty, and the folder itself when nothing else is
// left. A folder removal refuses a folder that still holds anything, so no file is ever taken here.
void remove_unnamed_project_folder(FileSystem& files, const fs::path& folder) {
  for (const char* name : kProjectLayoutFolders) {
    auto info = files.lstat(folder / name);
    if (info && info->kind == FileKind::directory) (void)files.remove(folder / name);
  }
  (void)files.remove(folder);
}

}  // namespace

Status copy_import_file(FileSystem& files, const fs::path& source, const fs::path& target, std::uint64_t length,
                        const ImportBlockWatch& watch) {
  auto in = files.open(source, O_RDONLY);
  if (!in) return fail(filesystem_error());
  // Private like the rest of the data folder, whatever the picked file's mode bits were.
  auto out = files.open(target, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!out) return fail(filesystem_error());
  auto copied = read_blocks(files, in->get(), length, watch, [&](const char* data, std::size_t size) -> Status {
    if (!files.write(out->get(), data, size)) return fail(filesystem_error());
    files.step("import.copy");
    return {};
  });
  if (copied && !out->close_checked()) copied = fail(filesystem_error());
  if (!copied) {
    (void)files.remove(target);
    return copied;
  }
  return {};
}

Result<std::string> digest_import_file(FileSystem& files, const fs::path& path, std::uint64_t length,
                                       const ImportBlockWatch& watch) {
  auto in = files.open(path, O_RDONLY);
  if (!in) return fail(filesystem_error());
  Sha256 sha;
  auto read = read_blocks(files, in->get(), length, watch, [&](const char* data, std::size_t size) -> Status {
    sha.update(data, size);
    files.step("import.digest");
    return {};
  });
  if (!read) return fail(read.error());
  return sha.finish_hex();
}

void remove_unrecorded_import_copies(FileSystem& files, const fs::path& data_root, Database& database) {
  const fs::path projects = data_root / "projects";
  auto ids = files.readdir(projects);
  if (!ids) return;
  for (const std::string& id : *ids) {
    const fs::path folder = projects / id;
    auto kind = files.lstat(folder);
    if (!kind || kind->kind != FileKind::directory) continue;
    // Without the records a copy cannot be told from an orphan: leave the folder as it is.
    auto recorded = list_project_media_paths(database, id);
    if (!recorded) continue;
    const std::set<std::string> kept(recorded->begin(), recorded->end());
    const fs::path source = folder / "source";
    auto names = files.readdir(source);
    for (const std::string& name : names ? *names : std::vector<std::string>{}) {
      if (!name.starts_with(kImportWorkingPrefix) && !is_import_copy_name(name)) continue;
      if (kept.contains("projects/" + id + "/source/" + name)) continue;
      auto info = files.lstat(source / name);
      if (info && info->kind == FileKind::regular) (void)files.remove(source / name);
    }
    if (!validate_identifier(id)) continue;
    auto status = get_project_status(database, id);
    if (status && !*status) remove_unnamed_project_folder(files, folder);
  }
}

}  // namespace taliven
