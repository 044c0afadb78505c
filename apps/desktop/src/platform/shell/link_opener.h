// The system browser as the link opener: the desktop's default handler for the URL's scheme, started by
// GIO directly (never through a command shell, so a URL cannot become a command).
#pragma once

#include "platform/shell/shell.h"

namespace taliven {

class SystemLinkOpener : public LinkOpener {
 public:
  bool open_url(const std::string& url) override;
};

}  // namespace taliven
