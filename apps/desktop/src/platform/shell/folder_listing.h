// What the page's own file chooser shows in serve mode: one folder's sub-folders and the files that match the
// dialog's filters, read one folder at a time, and the few places it offers. Reading only: nothing here opens
// a file or walks below the folder it is given.
//
//   auto listing = folder_listing_read("/home/me/Music", {"wav"});   // or a missing/unreadable error
//   std::string json = folder_listing_json(*listing);
//   auto places = file_dialog_places();                              // home, Documents, Music, Downloads
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "application/app_error.h"

namespace taliven {

// ---- errors ----

// The folder (or one above it) does not exist, or the path names something that is not a folder.
inline constexpr const char* kCodeFolderMissing = "folder_missing";
inline constexpr const char* kMessageFolderMissing = "chooser.folderMissing";
// The folder exists but may not be read (permissions, an I/O failure).
inline constexpr const char* kCodeFolderUnreadable = "folder_unreadable";
inline constexpr const char* kMessageFolderUnreadable = "chooser.folderUnreadable";

// ---- listing ----

enum class FolderEntryKind { folder, file, link };

struct FolderEntry {
  std::string name;
  FolderEntryKind kind = FolderEntryKind::file;
  // For a link: what it leads to (folder or file); links to nothing or to anything else are left out.
  FolderEntryKind target = FolderEntryKind::file;
  std::uint64_t size = 0;  // files and links to files
};

struct FolderListing {
  std::filesystem::path path;                  // absolute, lexically normal
  std::optional<std::filesystem::path> parent;  // none at the root
  std::vector<FolderEntry> entries;             // folders (and links to them) first, then by name
  bool truncated = false;                       // more entries than one answer carries
  std::uint64_t omitted = 0;                    // how many were left out: the last ones in the listing's order
};

// Most entries one answer carries, so a huge folder cannot make an answer of any size.
inline constexpr std::size_t kFolderListingMaxEntries = 5000;

// Reads the folder a path names (absolute; "." and ".." are resolved on the text, never against the disk):
// its sub-folders, its files whose extension is one of `extensions` (without dots, compared without case;
// empty: every file), and links shown as links with what they lead to. Names that are not UTF-8 cannot be
// named back by the page and are left out, as are FIFOs, sockets and devices. A folder with more entries than
// one answer carries keeps the first ones in the listing's order, so every sub-folder is offered before a file.
Result<FolderListing> folder_listing_read(const std::filesystem::path& folder,
                                          const std::vector<std::string>& extensions);

// {"path", "parent", "entries": [{"name", "kind", "target"?, "size"?}], "truncated", "omitted"}
std::string folder_listing_json(const FolderListing& listing);

// ---- places ----

struct FileDialogPlace {
  std::string place;  // "home", "documents", "music", "downloads"
  std::filesystem::path path;
};

// The home folder and the user's Documents, Music and Downloads folders, each only when it exists.
std::vector<FileDialogPlace> file_dialog_places();

}  // namespace taliven
