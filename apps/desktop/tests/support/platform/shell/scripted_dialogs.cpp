// The scripted dialogs and the reading of their answers file. Whoever holds them (the in-process shell, the
// serve harness) decides when they answer in place of the page.
#include "support/platform/shell/scripted_dialogs.h"

#include <fstream>

#include "records/json_reader.h"

namespace taliven {

ScriptedDialogs::ScriptedDialogs(std::vector<std::optional<std::filesystem::path>> answers)
    : answers_(std::move(answers)) {}

void ScriptedDialogs::push(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::optional<std::filesystem::path> ScriptedDialogs::next() {
  std::lock_guard lock(mutex_);
  if (next_ >= answers_.size()) return std::nullopt;
  return answers_[next_++];
}

void ScriptedDialogs::message(const std::string&, const std::string&) {}
bool ScriptedDialogs::confirm(const std::string&, const std::string&) { return next().has_value(); }
std::optional<std::filesystem::path> ScriptedDialogs::pick_open_file(const FileDialogOptions&) { return next(); }
std::optional<std::filesystem::path> ScriptedDialogs::pick_save_file(const FileDialogOptions&) { return next(); }
std::optional<std::filesystem::path> ScriptedDialogs::pick_folder(const FileDialogOptions&) { return next(); }

Result<std::vector<std::optional<std::filesystem::path>>> read_dialog_answers(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(filesystem_error());
  std::vector<std::optional<std::filesystem::path>> answers;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto value = parse_json(line, JsonKeyOrder::as_written);
    if (!value) return fail(validation_error("dialog_answers"));
    if (value->kind == JsonKind::null) {
      answers.emplace_back(std::nullopt);
    } else if (value->kind == JsonKind::string) {
      answers.emplace_back(std::filesystem::path(value->text));
    } else {
      return fail(validation_error("dialog_answers"));
    }
  }
  return answers;
}

}  // namespace taliven
