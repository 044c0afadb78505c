// The native dialogs of the window: GTK file choosers (save, open, folder) and message and confirm dialogs,
// run on the event-loop thread whichever thread asks.
#pragma once

#include <gtk/gtk.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/shell/shell.h"

namespace taliven {

class GtkDialogs : public Dialogs {
 public:
  // The dialogs are modal to this window (none before it exists).
  void set_parent(GtkWindow* parent) { parent_ = parent; }
  // On the event-loop thread once its loop has ended: a dialog waiting to be shown, or asked later, answers
  // as cancelled at once, since nothing runs on that thread any more.
  void close();

  void message(const std::string& title, const std::string& text) override;
  bool confirm(const std::string& title, const std::string& text) override;
  std::optional<std::filesystem::path> pick_open_file(const FileDialogOptions& options) override;
  std::optional<std::filesystem::path> pick_save_file(const FileDialogOptions& options) override;
  std::optional<std::filesystem::path> pick_folder(const FileDialogOptions& options) override;

 private:
  std::optional<std::filesystem::path> choose(GtkFileChooserAction action, const FileDialogOptions& options);
  // Runs the work on the event-loop thread and waits for it; false when the dialogs were closed first.
  bool run_dialog(const std::function<void()>& work);

  struct Gate {
    std::mutex mutex;
    std::condition_variable settled;
    bool closed = false;
  };
  GtkWindow* parent_ = nullptr;
  // Shared with the work posted to the loop, which may outlive these dialogs unrun.
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace taliven
