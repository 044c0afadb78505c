// Dialogs that answer from a script, for tests and the serve harness: a queue of answers, and the reading of
// a dialog-answers file. The Dialogs interface is in platform/shell/shell.h; the page's own dialogs elsewhere.
//
//   auto answers = read_dialog_answers(file);            // one JSON value a line: a path or null
//   auto dialogs = std::make_shared<ScriptedDialogs>(std::move(*answers));
//   dialogs->push(std::nullopt);                          // one more dialog, cancelled
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "application/app_error.h"
#include "platform/shell/shell.h"

namespace taliven {

// Answers every picker from a queue of scripted answers (a path, or none for a cancelled dialog); an empty
// queue cancels. Messages are dropped; a confirm takes the next answer and is yes when it holds a path.
class ScriptedDialogs : public Dialogs {
 public:
  ScriptedDialogs() = default;
  explicit ScriptedDialogs(std::vector<std::optional<std::filesystem::path>> answers);
  void push(std::optional<std::filesystem::path> answer);

  void message(const std::string& title, const std::string& text) override;
  bool confirm(const std::string& title, const std::string& text) override;
  std::optional<std::filesystem::path> pick_open_file(const FileDialogOptions& options) override;
  std::optional<std::filesystem::path> pick_save_file(const FileDialogOptions& options) override;
  std::optional<std::filesystem::path> pick_folder(const FileDialogOptions& options) override;

 private:
  std::optional<std::filesystem::path> next();
  std::mutex mutex_;
  std::vector<std::optional<std::filesystem::path>> answers_;
  std::size_t next_ = 0;
};

// Reads a dialog-answers file: one JSON value a line, a string path or null; blank lines skipped.
Result<std::vector<std::optional<std::filesystem::path>>> read_dialog_answers(const std::filesystem::path& file);

}  // namespace taliven
