// The text of the bridge's user script and of event deliveries. A command's answer comes back as one JSON
// text {"ok":true,"value":...} or {"ok":false,"error":...}, so the page receives the core's error value
// unchanged (an AppError object or a text), exactly as over serve mode's HTTP bridge.
#include "platform/shell/gtk/bridge_script.h"

#include "application/json_writer.h"

namespace taliven {

namespace {

constexpr std::string_view kScript = R"JS((() => {
  if (window.__TALIVEN__) return;
  const handler = window.webkit.messageHandlers.@HANDLER@;
  const assetPrefix = @ASSET_PREFIX@;
  const callbacks = new Map();
  const subscriptions = new Map();
  let nextId = 1;
  const bridge = {
    async invoke(command, args) {
      const reply = await handler.postMessage({ command: String(command), args: JSON.stringify(args ?? {}) });
      const answer = JSON.parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    },
    registerCallback(callback) {
      const id = nextId++;
      callbacks.set(id, callback);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    async subscribe({ event, handler: callbackId }) {
      const eventId = nextId++;
      subscriptions.set(eventId, { event: String(event), callbackId });
      return eventId;
    },
    async unsubscribe({ eventId }) {
      subscriptions.delete(eventId);
    },
    assetUrl(path) {
      return assetPrefix + encodeURIComponent(path);
    },
  };
  Object.defineProperty(bridge, "__deliver", {
    value(event, text) {
      let payload;
      try {
        payload = JSON.parse(text);
      } catch {
        return;
      }
      for (const subscription of [...subscriptions.values()]) {
        if (subscription.event !== event) continue;
        const callback = callbacks.get(subscription.callbackId);
        if (callback) callback({ event, payload });
      }
    },
  });
  Object.freeze(bridge);
  Object.defineProperty(window, "__TALIVEN__", { value: bridge, writable: false, configurable: false });
})();
)JS";

void replace_all(std::string& text, std::string_view key, std::string_view value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

}  // namespace

std::string bridge_user_script(std::string_view asset_url_prefix) {
  std::string script(kScript);
  std::string prefix;
  append_json_string(prefix, asset_url_prefix);
  replace_all(script, "@HANDLER@", kBridgeHandlerName);
  replace_all(script, "@ASSET_PREFIX@", prefix);
  return script;
}

std::string event_delivery_script(std::string_view name, std::string_view payload_json) {
  std::string script = "window.__TALIVEN__ && window.__TALIVEN__.__deliver(";
  append_json_string(script, name);
  script += ", ";
  append_json_string(script, payload_json);
  script += ");";
  return script;
}

}  // namespace taliven
