// The data folder and the helpers through which every path derived from page input stays inside it.
//
//   auto folder = app_data_folder_from_environment();               // $XDG_DATA_HOME/com.brimcote.taliven
//   auto root = *folder / kDataRootName;
//   auto file = resolve_data_path(root, "temp/previews/x.wav");    // inside the canonical root, parent created
//   write_file_atomic(file, bytes);                                 // readers see the old file or the whole new one
//   validate_identifier(id);  ensure_project_layout(root, id);
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "application/app_error.h"

namespace taliven {

class FileSystem;

// The application identifier: names the application's folder inside the user's data folder.
inline constexpr const char* kAppIdentifier = "com.brimcote.taliven";
// The data root's name inside the application's folder.
inline constexpr const char* kDataRootName = "TalivenData";
inline constexpr const char* kDatabaseFileName = "taliven.sqlite3";
// Longest id the page may send (a UUID has 36).
inline constexpr std::size_t kMaxIdentifierLength = 64;

// ---- finding the data folder ----

// The application's folder: $XDG_DATA_HOME (absolute only, else ~/.local/share) joined with the identifier.
// xdg_data_home and home are the environment's values, or null when unset.
Result<std::filesystem::path> app_data_folder(const char* xdg_data_home, const char* home);
// The same from this process's environment.
Result<std::filesystem::path> app_data_folder_from_environment();

// ---- file modes ----

// Makes the files and folders this process creates private to the user (umask 077: folders 0700, files 0600),
// as the data folder of a desktop application is. Called once at the start of a program, before any thread.
void make_new_files_private();
// The mode a file the user asked for outside the data folder (an export) gets: 0666 under the umask the
// process started with.
unsigned user_file_mode();

// ---- naming and checking ----

// The base joined with the name.
std::filesystem::path join_child_path(const std::filesystem::path& base, std::string name);

// A relative path of plain components ("/" and "\" both separate) placed under the canonical data root, its
// parent folders created; fails with field "path" when it could leave the root (links included).
Result<std::filesystem::path> resolve_data_path(const std::filesystem::path& data_root, std::string_view relative);

// 1 to 64 bytes of A-Z, a-z, 0-9, "-" and "_", else field "identifier".
Status validate_identifier(std::string_view id);

// True when base's components are the first components of path.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& base);

// ---- writing ----

// Every missing folder of path, one at a time, through the file-system seam.
Status create_folders(FileSystem& fs, const std::filesystem::path& path);

// Writes to "<stem>.<uuid>.tmp" beside the target, flushes it to disk, renames it over the target and flushes the
// folder; on failure the temporary file is removed.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);
// The same through a file-system seam (data care's writers, so tests can fail or stop any of its calls).
Status write_file_atomic(FileSystem& file_system, const std::filesystem::path& target, std::string_view bytes);

// Moves a file to a name where nothing stands, never over an existing file (a no-replace rename, or a hard link
// and unlink where the file system has none); false when the name is taken.
Result<bool> rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// The folders every project has under projects/<id>/.
inline constexpr std::array<const char*, 5> kProjectLayoutFolders = {"source", "recordings", "generated", "waveform",
                                                                     "recovery"};
// Creates projects/<id>/{source,recordings,generated,waveform,recovery} and returns projects/<id>.
Result<std::filesystem::path> ensure_project_layout(const std::filesystem::path& data_root, std::string_view project_id);

}  // namespace taliven
