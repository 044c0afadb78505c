// The user script that gives the page its bridge object in the window, the same object serve mode builds
// over HTTP: invoke, registerCallback, unregisterCallback, subscribe, unsubscribe and assetUrl.
#pragma once

#include <string>
#include <string_view>

namespace taliven {

// Name of the script message handler the bridge posts commands to.
inline constexpr const char* kBridgeHandlerName = "taliven";

// The script, with the asset server's URL prefix built in.
std::string bridge_user_script(std::string_view asset_url_prefix);
// The script that hands one event to the page's subscribers; the payload travels as a JSON text.
std::string event_delivery_script(std::string_view name, std::string_view payload_json);

}  // namespace taliven
