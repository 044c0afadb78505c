// The GIO form of the link opener.
#include "platform/shell/link_opener.h"

#include <gio/gio.h>

namespace taliven {

bool SystemLinkOpener::open_url(const std::string& url) {
  GError* error = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return ok == TRUE;
}

}  // namespace taliven
