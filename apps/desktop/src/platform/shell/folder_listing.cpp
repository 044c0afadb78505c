// The folder listing of the page's file chooser (POSIX directory reads, each entry looked at without following
// it) and the chooser's places (GLib's user folders). Who asks and how the answer travels is the serve shell's.
#include "platform/shell/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cerrno>

#include "application/ascii_case.h"
#include "application/json_writer.h"
#include "application/unicode_text.h"
#include "application/unique_fd.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

bool matches(const std::string& name, const std::vector<std::string>& extensions) {
  if (extensions.empty()) return true;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = ascii_lower(name.substr(dot + 1));
  return std::any_of(extensions.begin(), extensions.end(), [&](const std::string& e) { return ascii_lower(e) == ext; });
}

AppError listing_error(int error) {
  if (error == ENOENT || error == ENOTDIR) return AppError{kCodeFolderMissing, kMessageFolderMissing, false, std::nullopt, nullptr};
  return AppError{kCodeFolderUnreadable, kMessageFolderUnreadable, true, std::nullopt, nullptr};
}

const char* kind_text(FolderEntryKind kind) {
  switch (kind) {
    case FolderEntryKind::folder: return "folder";
    case FolderEntryKind::file: return "file";
    case FolderEntryKind::link: return "link";
  }
  return "file";
}

bool is_folderish(const FolderEntry& e) {
  return e.kind == FolderEntryKind::folder || (e.kind == FolderEntryKind::link && e.target == FolderEntryKind::folder);
}

// Folders (and links to them) first, then by name.
bool listed_before(const FolderEntry& a, const FolderEntry& b) {
  if (is_folderish(a) != is_folderish(b)) return is_folderish(a);
  return a.name < b.name;
}

// Keeps the first `count` entries in the listing's order (in no order among themselves) and counts the rest.
void keep_first(FolderListing& listing, std::size_t count) {
  auto& entries = listing.entries;
  if (entries.size() <= count) return;
  std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count), entries.end(), listed_before);
  listing.omitted += entries.size() - count;
  entries.resize(count);
}

}  // namespace

Result<FolderListing> folder_listing_read(const fs::path& folder, const std::vector<std::string>& extensions) {
  if (!folder.is_absolute() || folder.native().find('\0') != std::string::npos) return fail(validation_error("path"));
  FolderListing listing;
  listing.path = folder.lexically_normal();
  // "/a/b/" and "/a/b" name the same folder; the root keeps its one slash.
  if (listing.path.native().size() > 1 && listing.path.native().back() == '/') listing.path = listing.path.parent_path();
  if (listing.path != listing.path.root_path()) listing.parent = listing.path.parent_path();

  Fd dir(::open(listing.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(listing_error(errno));
  // fdopendir takes the descriptor over; the stream is closed with it.
  DIR* stream = ::fdopendir(::dup(dir.get()));
  if (stream == nullptr) return fail(listing_error(errno));
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) {
        const int error = errno;
        ::closedir(stream);
        return fail(listing_error(error));
      }
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == ".." || !is_valid_utf8(name)) continue;
    struct stat own {};
    if (::fstatat(dir.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since the read
    FolderEntry item{name, FolderEntryKind::file, FolderEntryKind::file, 0};
    struct stat led = own;
    if (S_ISLNK(own.st_mode)) {
      item.kind = FolderEntryKind::link;
      // Looked at only to say what the link leads to; the link is never read through here.
      if (::fstatat(dir.get(), name.c_str(), &led, 0) != 0) continue;
    }
    FolderEntryKind what;
    if (S_ISDIR(led.st_mode)) {
      what = FolderEntryKind::folder;
    } else if (S_ISREG(led.st_mode)) {
      what = FolderEntryKind::file;
      if (!matches(name, extensions)) continue;
      item.size = static_cast<std::uint64_t>(led.st_size);
    } else {
      continue;  // FIFOs, sockets and devices are never what a dialog asks for
    }
    if (item.kind == FolderEntryKind::link) item.target = what;
    else item.kind = what;
    listing.entries.push_back(std::move(item));
    // Directory order says nothing about what the cut keeps, so the cut follows the listing's own order; held
    // to twice the answer's size, a folder of any size is read in bounded memory.
    if (listing.entries.size() >= 2 * kFolderListingMaxEntries) keep_first(listing, kFolderListingMaxEntries);
  }
  ::closedir(stream);
  keep_first(listing, kFolderListingMaxEntries);
  std::sort(listing.entries.begin(), listing.entries.end(), listed_before);
  listing.truncated = listing.omitted > 0;
  return listing;
}

std::string folder_listing_json(const FolderListing& listing) {
  JsonWriter w;
  w.begin_object();
  w.key("path").string(listing.path.string());
  w.key("parent");
  if (listing.parent) w.string(listing.parent->string());
  else w.null();
  w.key("entries").begin_array();
  for (const auto& e : listing.entries) {
    w.begin_object();
    w.key("name").string(e.name);
    w.key("kind").string(kind_text(e.kind));
    if (e.kind == FolderEntryKind::link) w.key("target").string(kind_text(e.target));
    if (!is_folderish(e)) w.key("size").u64(e.size);
    w.end_object();
  }
  w.end_array();
  w.key("truncated").boolean(listing.truncated);
  w.key("omitted").u64(listing.omitted);
  w.end_object();
  return w.take();
}

std::vector<FileDialogPlace> file_dialog_places() {
  std::vector<FileDialogPlace> places;
  auto add = [&](const char* place, const fs::path& path) {
    std::error_code ec;
    if (path.empty() || !path.is_absolute() || !fs::is_directory(path, ec)) return;
    for (const auto& p : places) {
      if (p.path == path) return;  // an unset user folder is the home folder itself
    }
    places.push_back(FileDialogPlace{place, path});
  };
  const char* home_text = g_get_home_dir();
  const fs::path home = home_text != nullptr ? fs::path(home_text) : fs::path();
  add("home", home);
  const std::pair<const char*, std::pair<GUserDirectory, const char*>> user_folders[] = {
      {"documents", {G_USER_DIRECTORY_DOCUMENTS, "Documents"}},
      {"music", {G_USER_DIRECTORY_MUSIC, "Music"}},
      {"downloads", {G_USER_DIRECTORY_DOWNLOAD, "Downloads"}},
  };
  for (const auto& [place, folder] : user_folders) {
    const char* configured = g_get_user_special_dir(folder.first);
    // Without a user-dirs file the usual English name under home stands in.
    add(place, configured != nullptr ? fs::path(configured) : (home.empty() ? fs::path() : home / folder.second));
  }
  return places;
}

}  // namespace taliven
