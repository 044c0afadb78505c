// Pieces of the shell layer that every front end shares: the not-found text, scripted dialogs and the
// recording link opener. The front ends themselves live beside this file.
#include "platform/shell/shell.h"

#include <fstream>

namespace taliven {

std::string command_not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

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

bool RecordingLinkOpener::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return true;
}

std::vector<std::string> RecordingLinkOpener::opened() {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace taliven
