// GTK forms of the dialogs. Every answer but "accept" is a cancel; a chooser that is hidden without an
// answer counts as cancelled too, and so does every dialog once the event loop has ended.
#include "platform/shell/gtk/dialogs.h"

#include "platform/shell/gtk/main_thread.h"

namespace taliven {

namespace {

int run_message_dialog(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons, const std::string& title,
                       const std::string& text) {
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response;
}

}  // namespace

void GtkDialogs::close() {
  {
    std::lock_guard lock(gate_->mutex);
    gate_->closed = true;
  }
  gate_->settled.notify_all();
}

bool GtkDialogs::run_dialog(const std::function<void()>& work) {
  if (on_main_thread()) {
    {
      std::lock_guard lock(gate_->mutex);
      if (gate_->closed) return false;
    }
    work();
    return true;
  }
  auto done = std::make_shared<bool>(false);
  {
    std::lock_guard lock(gate_->mutex);
    if (gate_->closed) return false;
  }
  // The work reaches this caller's frame only while it waits: closing happens on the loop's thread, never
  // while the work runs there, and the work is skipped once closed.
  post_to_main([gate = gate_, done, work] {
    {
      std::lock_guard lock(gate->mutex);
      if (gate->closed) return;
    }
    work();
    {
      std::lock_guard lock(gate->mutex);
      *done = true;
    }
    gate->settled.notify_all();
  });
  std::unique_lock lock(gate_->mutex);
  gate_->settled.wait(lock, [&] { return *done || gate_->closed; });
  return *done;
}

void GtkDialogs::message(const std::string& title, const std::string& text) {
  run_dialog([&] { run_message_dialog(parent_, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, title, text); });
}

bool GtkDialogs::confirm(const std::string& title, const std::string& text) {
  int response = GTK_RESPONSE_CANCEL;
  run_dialog(
      [&] { response = run_message_dialog(parent_, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, title, text); });
  return response == GTK_RESPONSE_OK;
}

std::optional<std::filesystem::path> GtkDialogs::pick_open_file(const FileDialogOptions& options) {
  return choose(GTK_FILE_CHOOSER_ACTION_OPEN, options);
}

std::optional<std::filesystem::path> GtkDialogs::pick_save_file(const FileDialogOptions& options) {
  return choose(GTK_FILE_CHOOSER_ACTION_SAVE, options);
}

std::optional<std::filesystem::path> GtkDialogs::pick_folder(const FileDialogOptions& options) {
  return choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, options);
}

std::optional<std::filesystem::path> GtkDialogs::choose(GtkFileChooserAction action,
                                                        const FileDialogOptions& options) {
  std::optional<std::filesystem::path> chosen;
  run_dialog([&] {
    const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save"
                         : action == GTK_FILE_CHOOSER_ACTION_OPEN ? "_Open"
                                                                   : "_Select";
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(options.title.c_str(), parent_, action, accept, "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // The core answers an existing target itself (its export conflict), so the chooser does not ask.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
    if (options.start_folder) gtk_file_chooser_set_current_folder(chooser, options.start_folder->c_str());
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE && !options.suggested_name.empty()) {
      gtk_file_chooser_set_current_name(chooser, options.suggested_name.c_str());
    }
    for (const auto& filter : options.filters) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter.name.c_str());
      for (const auto& extension : filter.extensions) gtk_file_filter_add_pattern(f, ("*." + extension).c_str());
      gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
    }
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      if (char* name = gtk_file_chooser_get_filename(chooser)) {
        chosen = std::filesystem::path(name);
        g_free(name);
      }
    }
    g_object_unref(dialog);
  });
  return chosen;
}

}  // namespace taliven
