// The page's project commands: create, open, duplicate, rename, change status and delete for good; and the
// folder copy behind a duplicate. The bootstrap snapshot is in bootstrap.h; documents and settings in
// document_commands.h and settings_commands.h.
//
//   {"create_project", S, create_project_command},        // entries of the command table
//   auto folder = copy_project_files(data_root, source_id, new_id);   // no link followed, 100,000 entries a folder
#pragma once

#include <filesystem>
#include <string_view>

#include "application/app_error.h"
#include "infrastructure/database/database.h"
#include "platform/shell/shell.h"

namespace taliven {

// ---- commands ----

void create_project_command(Invoke invoke);
void load_project_command(Invoke invoke);
void duplicate_project_command(Invoke invoke);
void rename_project_command(Invoke invoke);
void update_project_status_command(Invoke invoke);
void permanently_delete_project_command(Invoke invoke);

// ---- pieces ----

// Code of a status change the transition table refuses.
inline constexpr const char* kCodeInvalidProjectTransition = "invalid_project_transition";

// Most entries, folders and files together, copied from one project subfolder.
inline constexpr std::size_t kMaxCopiedEntries = 100'000;

// Creates the new project's folders and copies the source's "source" and "recordings" trees into them; a link
// anywhere is refused (field "path"). On any failure after the new folder was made, it is removed again.
Result<std::filesystem::path> copy_project_files(const std::filesystem::path& data_root, std::string_view source_id,
                                                 std::string_view new_id);

// Copies one tree with an explicit list of pending pairs (the last listed taken first, so depth first), never
// following a link (field "path"); more than max_entries entries, the root included, is field "project".
Status copy_folder_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                        std::size_t max_entries);

// Answers {"project":..,"document":..|null,"ttsSettings":..|null}, or the error unchanged.
void project_snapshot_json(Invoke& invoke, const Result<ProjectSnapshot>& snapshot);

}  // namespace taliven
