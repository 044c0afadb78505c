// The window-shell layer: what the core needs of the program's front end, whichever it is (the serve mode's
// loopback bridge, the in-process shell of the tests, later the GTK window). A page call arrives as one
// Invoke; the shell hands it to the command handler and answers the page through its AnswerChannel.
//
//   shell.registry().manage(std::make_shared<AppState>(...));   // once, by the setup step
//   AppState* state = invoke.shell->registry().get<AppState>();  // from a command
//   invoke.answer->resolve("{...}");                             // or reject(error json)
//   shell.emitter().emit("job-progress", json);
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "application/app_error.h"
#include "records/command_argument.h"

namespace taliven {

class Runtime;
class Shell;

// ---- one page call ----

// Resolves the page's call once: a JSON text on success, or an error value (an AppError object or a JSON string).
class AnswerChannel {
 public:
  virtual ~AnswerChannel() = default;
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string json) = 0;
};

// One call of the page, owned by whoever handles it. The arguments are the parsed argument object (keys
// ascending, a repeated key keeping its last value; null when the page sent none) or a raw byte body.
struct Invoke {
  std::string command;
  InvokeArguments arguments;
  std::shared_ptr<AnswerChannel> answer;
  Shell* shell = nullptr;
};

// The single command handler: true when the name is a command (answered, or its task started).
using InvokeHandler = std::function<bool(Invoke)>;
// The text a call to an unknown name is rejected with.
std::string command_not_found_text(std::string_view command);

// ---- shared values ----

// One value per type, registered once and found by its type.
class StateRegistry {
 public:
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <typename T>
  T* get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  // Takes the value out, for the program's end to release in its own order; none when there is none.
  template <typename T>
  std::shared_ptr<T> release() {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    std::shared_ptr<T> value = std::static_pointer_cast<T>(std::move(it->second));
    values_.erase(it);
    return value;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

// ---- events, dialogs, links ----

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Sends one event to every window: its name and its JSON payload text.
  virtual void emit(const std::string& name, const std::string& payload_json) = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

struct FileDialogOptions {
  std::string title;
  std::optional<std::filesystem::path> start_folder;
  std::string suggested_name;  // save dialogs
  std::vector<FileFilter> filters;
};

enum class DialogKind { open, save, folder };

// The picked path of a file dialog, or none when the user cancelled.
using DialogAnswered = std::function<void(std::optional<std::filesystem::path>)>;

// Native dialogs; every picker answers none when the user cancels. Blocking: call from the blocking pool.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void message(const std::string& title, const std::string& text) = 0;
  virtual bool confirm(const std::string& title, const std::string& text) = 0;
  virtual std::optional<std::filesystem::path> pick_open_file(const FileDialogOptions& options) = 0;
  virtual std::optional<std::filesystem::path> pick_save_file(const FileDialogOptions& options) = 0;
  virtual std::optional<std::filesystem::path> pick_folder(const FileDialogOptions& options) = 0;
  // The picker of that kind.
  std::optional<std::filesystem::path> pick(DialogKind kind, const FileDialogOptions& options);
  // Asks with no thread waiting while the user decides; `answered` runs once, on whichever thread settles the
  // dialog (possibly this one). False when these dialogs can only be asked blocking: then nothing was asked.
  virtual bool ask_without_waiting(DialogKind kind, const FileDialogOptions& options, DialogAnswered answered);
};

class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  // Opens the URL in the system browser; false when that failed.
  virtual bool open_url(const std::string& url) = 0;
};

// ---- the shell ----

class Shell {
 public:
  virtual ~Shell() = default;
  virtual StateRegistry& registry() = 0;
  virtual EventEmitter& emitter() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual LinkOpener& links() = 0;
  // The multi-threaded runtime held for the whole process.
  virtual Runtime& runtime() = 0;
  // The user's application data folder joined with the application identifier.
  virtual Result<std::filesystem::path> app_data_folder() = 0;
};

}  // namespace taliven
