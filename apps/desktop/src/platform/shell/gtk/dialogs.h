// The native dialogs of the window: GTK file choosers (save, open, folder) and message and confirm dialogs,
// run on the event-loop thread whichever thread asks.
#pragma once

#include <gtk/gtk.h>

#include "platform/shell/shell.h"

namespace taliven {

class GtkDialogs : public Dialogs {
 public:
  // The dialogs are modal to this window (none before it exists).
  void set_parent(GtkWindow* parent) { parent_ = parent; }

  void message(const std::string& title, const std::string& text) override;
  bool confirm(const std::string& title, const std::string& text) override;
  std::optional<std::filesystem::path> pick_open_file(const FileDialogOptions& options) override;
  std::optional<std::filesystem::path> pick_save_file(const FileDialogOptions& options) override;
  std::optional<std::filesystem::path> pick_folder(const FileDialogOptions& options) override;

 private:
  std::optional<std::filesystem::path> choose(GtkFileChooserAction action, const FileDialogOptions& options);
  GtkWindow* parent_ = nullptr;
};

}  // namespace taliven
