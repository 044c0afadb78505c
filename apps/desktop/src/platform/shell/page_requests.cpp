// Dialog requests waiting for the page's answer, and links handed to the page. The transport (which event
// stream belongs to which page, the answer route) is the serve shell's; the listing the chooser shows is
// folder_listing's.
#include "platform/shell/page_requests.h"

#include <future>

#include "application/ids.h"
#include "application/json_writer.h"
#include "platform/shell/folder_listing.h"

namespace fs = std::filesystem;

namespace taliven {

namespace {

const char* kind_text(DialogKind kind) {
  switch (kind) {
    case DialogKind::open: return "open";
    case DialogKind::save: return "save";
    case DialogKind::folder: return "folder";
  }
  return "open";
}

// What a dialog of this kind may answer with: an absolute path, lexically normal, naming a file for an open
// or a save; none when the page's text is not that.
std::optional<fs::path> answer_path(DialogKind kind, const fs::path& given) {
  if (!given.is_absolute() || given.native().find('\0') != std::string::npos) return std::nullopt;
  fs::path path = given.lexically_normal();
  if (kind == DialogKind::folder) {
    if (path.native().size() > 1 && path.native().back() == '/') path = path.parent_path();
    return path;
  }
  if (!path.has_filename() || path.filename() == "." || path.filename() == "..") return std::nullopt;
  return path;
}

}  // namespace

bool is_page_id(std::string_view text) {
  if (text.size() < 8 || text.size() > 64) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string dialog_request_json(const std::string& id, DialogKind kind, const FileDialogOptions& options) {
  JsonWriter w;
  w.begin_object();
  w.key("id").string(id);
  w.key("kind").string(kind_text(kind));
  w.key("title").string(options.title);
  w.key("suggestedName").string(options.suggested_name);
  w.key("startFolder");
  if (options.start_folder) w.string(options.start_folder->string());
  else w.null();
  w.key("filters").begin_array();
  for (const auto& filter : options.filters) {
    w.begin_object();
    w.key("name").string(filter.name);
    w.key("extensions").string_list(filter.extensions);
    w.end_object();
  }
  w.end_array();
  w.key("places").begin_array();
  for (const auto& place : file_dialog_places()) {
    w.begin_object();
    w.key("place").string(place.place);
    w.key("path").string(place.path.string());
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

PageRequests::PageRequests(Send send) : send_(std::move(send)) {}

void PageRequests::ask_then(const std::string& page, DialogKind kind, const FileDialogOptions& options,
                            DialogAnswered answered) {
  if (page.empty()) return answered(std::nullopt);  // a call from no page has no one to ask
  const std::string id = new_uuid_v4();
  {
    // Registered before it is sent: a page that answers at once, or goes at once, finds it.
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      return answered(std::nullopt);  // the shell is going away: nobody is asked any more
    }
    waiting_.emplace(id, Waiting{page, kind, std::move(answered)});
  }
  if (send_(page, kEventShellDialog, dialog_request_json(id, kind, options))) return;
  DialogAnswered unsent;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;  // settled meanwhile (the page went)
    unsent = std::move(it->second.answered);
    waiting_.erase(it);
  }
  unsent(std::nullopt);
}

std::optional<fs::path> PageRequests::ask(const std::string& page, DialogKind kind, const FileDialogOptions& options) {
  auto answer = std::make_shared<std::promise<std::optional<fs::path>>>();
  auto settled = answer->get_future();
  ask_then(page, kind, options, [answer](std::optional<fs::path> path) { answer->set_value(std::move(path)); });
  return settled.get();
}

bool PageRequests::open_url(const std::string& page, const std::string& url) {
  // The page opens only what the core hands it; these are the schemes a browser tab may be asked for.
  const bool allowed = url.starts_with("https://") || url.starts_with("http://") || url.starts_with("mailto:") ||
                       url.starts_with("tel:");
  if (page.empty() || !allowed) return false;
  JsonWriter w;
  w.begin_object();
  w.key("url").string(url);
  w.end_object();
  return send_(page, kEventShellOpenUrl, w.take());
}

DialogAnswerOutcome PageRequests::answer(const std::string& page, const std::string& id, std::optional<fs::path> path) {
  DialogAnswered answered;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return DialogAnswerOutcome::unknown;
    if (it->second.page != page) return DialogAnswerOutcome::not_yours;
    if (path) {
      path = answer_path(it->second.kind, *path);
      if (!path) return DialogAnswerOutcome::invalid;
    }
    answered = std::move(it->second.answered);
    waiting_.erase(it);
  }
  // Outside the lock: what follows the dialog may ask the next one.
  answered(std::move(path));
  return DialogAnswerOutcome::taken;
}

std::vector<DialogAnswered> PageRequests::take_waiting(const std::optional<std::string>& page) {
  std::vector<DialogAnswered> taken;
  std::lock_guard lock(mutex_);
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (page && it->second.page != *page) {
      ++it;
      continue;
    }
    taken.push_back(std::move(it->second.answered));
    it = waiting_.erase(it);
  }
  return taken;
}

void PageRequests::page_gone(const std::string& page) {
  for (auto& answered : take_waiting(page)) answered(std::nullopt);
}

void PageRequests::cancel_all() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  for (auto& answered : take_waiting(std::nullopt)) answered(std::nullopt);
}

std::optional<fs::path> PageDialogs::pick_open_file(const FileDialogOptions& options) {
  return requests_.ask(page_, DialogKind::open, options);
}
std::optional<fs::path> PageDialogs::pick_save_file(const FileDialogOptions& options) {
  return requests_.ask(page_, DialogKind::save, options);
}
std::optional<fs::path> PageDialogs::pick_folder(const FileDialogOptions& options) {
  return requests_.ask(page_, DialogKind::folder, options);
}
bool PageDialogs::ask_without_waiting(DialogKind kind, const FileDialogOptions& options, DialogAnswered answered) {
  requests_.ask_then(page_, kind, options, std::move(answered));
  return true;
}

}  // namespace taliven
