#include "desktop/app/PageScripts.h"

#include <nlohmann/json.hpp>

namespace wrenfield::page_scripts {

std::string bridge(std::string_view label) {
    // The label is written as a JSON string, which is a valid JS literal.
    const std::string quoted = nlohmann::json(std::string(label)).dump(-1, ' ', true);
    return R"JS((() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velko;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const label = )JS" +
           quoted + R"JS(;
  const events = new Set(["vpn-state", "onboarding-dismissed"]);
  const listeners = new Map();
  let next = 1;
  const call = (command, args) => post({ command: String(command), args: args === undefined ? {} : args });
  const api = Object.freeze({
    label,
    invoke: (command, args) => call(command, args),
    listen: (event, handler) => {
      if (!events.has(event) || typeof handler !== "function") return Promise.reject("forbidden");
      const id = next++;
      listeners.set(id, { event, handler });
      return Promise.resolve(id);
    },
    unlisten: (id) => { listeners.delete(id); return Promise.resolve(null); },
    isFocused: () => call("window.isFocused", {}),
    setTitle: (title) => call("window.setTitle", { title: String(title) }),
    startDragging: () => call("window.startDragging", {}),
  });
  const deliver = Object.freeze((event, payload) => {
    for (const { event: wanted, handler } of Array.from(listeners.values())) {
      if (wanted !== event) continue;
      try { handler({ event, payload }); } catch (error) { setTimeout(() => { throw error; }); }
    }
  });
  Object.defineProperty(window, "__VELKO__", { value: api, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__VELKO_DELIVER__", { value: deliver, writable: false, configurable: false, enumerable: false });
})();)JS";
}

std::string deliver(std::string_view event, std::string_view payload_json) {
    const std::string quoted = nlohmann::json(std::string(event)).dump(-1, ' ', true);
    return "window.__VELKO_DELIVER__ && window.__VELKO_DELIVER__(" + quoted + ", " + std::string(payload_json) + ");";
}

}  // namespace wrenfield::page_scripts
