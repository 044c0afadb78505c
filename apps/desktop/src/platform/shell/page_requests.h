// Dialogs and links answered in the page (serve mode, where no desktop window owns them): a save, open or
// folder request goes as the event "shell-dialog" to the page whose call asked for it and waits until that page
// answers with a path or cancels; a link goes as "shell-open-url" to that page, which opens it in a new tab.
// A page whose event stream is gone has everything it was asked cancelled.
//
//   PageRequests requests(send_to_page);                    // send_to_page: false when the page has no stream
//   PageDialogs dialogs(requests, page_id);                 // the Dialogs of one page's calls
//   requests.ask_then(page_id, kind, options, answered);    // or ask(...), which waits
//   requests.answer(page_id, dialog_id, path);              // from the page's answer route
//   requests.page_gone(page_id);                            // its last event stream closed
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.h"

namespace taliven {

// The event that carries a dialog request to the page, and the one that asks it to open a link.
inline constexpr const char* kEventShellDialog = "shell-dialog";
inline constexpr const char* kEventShellOpenUrl = "shell-open-url";

// How the page's answer was taken.
enum class DialogAnswerOutcome {
  taken,      // the dialog is answered
  unknown,    // no such dialog is waiting (never asked, answered, or cancelled)
  not_yours,  // the dialog belongs to another page
  invalid,    // the path is not an absolute path the dialog can answer with
};

class PageRequests {
 public:
  // Sends one event to one page; false when that page has no open event stream.
  using Send = std::function<bool(const std::string& page, const std::string& event, const std::string& payload)>;
  explicit PageRequests(Send send);

  // Sends the request and returns at once; `answered` runs once with the page's answer, none when it cancelled,
  // went away, or was never there (then on this thread, before this returns). No thread waits meanwhile.
  void ask_then(const std::string& page, DialogKind kind, const FileDialogOptions& options, DialogAnswered answered);
  // The same, blocking until the page answers.
  std::optional<std::filesystem::path> ask(const std::string& page, DialogKind kind, const FileDialogOptions& options);
  // Hands the address to the page; false when the page cannot be reached or the address is not a link a
  // browser may be asked to open (http, https, mailto, tel).
  bool open_url(const std::string& page, const std::string& url);

  // The page's answer: a path, or none for cancelled.
  DialogAnswerOutcome answer(const std::string& page, const std::string& id, std::optional<std::filesystem::path> path);
  void page_gone(const std::string& page);
  // Cancels every waiting dialog, and every later one at once (the shell is going away).
  void cancel_all();

 private:
  struct Waiting {
    std::string page;
    DialogKind kind = DialogKind::open;
    DialogAnswered answered;
  };
  // Takes every waiting dialog of the page (of every page when it is none) out, for cancelling.
  std::vector<DialogAnswered> take_waiting(const std::optional<std::string>& page);
  Send send_;
  std::mutex mutex_;
  std::map<std::string, Waiting> waiting_;
  bool closed_ = false;
};

// The request event's payload: {id, kind, title, suggestedName, startFolder, filters, places}.
std::string dialog_request_json(const std::string& id, DialogKind kind, const FileDialogOptions& options);

// The Dialogs and link opener of the calls of one page. An empty page id stands for a call that came from no
// page: its dialogs are cancelled at once and its links cannot open.
class PageDialogs : public Dialogs {
 public:
  PageDialogs(PageRequests& requests, std::string page) : requests_(requests), page_(std::move(page)) {}
  // The browser shows its own alerts; the core asks none of the page in serve mode.
  void message(const std::string&, const std::string&) override {}
  bool confirm(const std::string&, const std::string&) override { return false; }
  std::optional<std::filesystem::path> pick_open_file(const FileDialogOptions& options) override;
  std::optional<std::filesystem::path> pick_save_file(const FileDialogOptions& options) override;
  std::optional<std::filesystem::path> pick_folder(const FileDialogOptions& options) override;
  bool ask_without_waiting(DialogKind kind, const FileDialogOptions& options, DialogAnswered answered) override;

 private:
  PageRequests& requests_;
  std::string page_;
};

class PageLinkOpener : public LinkOpener {
 public:
  PageLinkOpener(PageRequests& requests, std::string page) : requests_(requests), page_(std::move(page)) {}
  bool open_url(const std::string& url) override { return requests_.open_url(page_, url); }

 private:
  PageRequests& requests_;
  std::string page_;
};

// A page id as the page draws it: 8 to 64 characters of letters, digits and "-".
bool is_page_id(std::string_view text);

}  // namespace taliven
