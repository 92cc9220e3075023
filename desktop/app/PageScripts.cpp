/*
 * Builds the JavaScript that carries commands from an app page to native code and events back. A
 * call gets an id, crosses a message port to the relay, goes on to the native handler, and its
 * answer returns under the same id to settle the waiting promise. Events bypass the port: the
 * expression from deliver runs in the page and calls the listeners kept there. The bridge must
 * already be listening when the relay posts its port, because the port is offered once per page
 * load.
 */
#include "desktop/app/PageScripts.h"

#include <nlohmann/json.hpp>

namespace wrenfield::page_scripts {

std::string bridge(std::string_view label) {
    // The label is written as a JSON string, which is a valid JS literal.
    const std::string quoted = nlohmann::json(std::string(label)).dump(-1, ' ', true);
    // Calls made before the port arrives are queued as clones, so later changes to the arguments
    // do not alter them, and are sent in order once it does. A call enters pending only after its
    // message was cloned or posted, so a failed one leaves no entry behind. Delivery walks a
    // snapshot of the listeners: a handler may listen or unlisten meanwhile, and one that throws
    // is rethrown from a timer so the rest still run.
    return R"JS((() => {
  "use strict";
  // The page's own realm never sees the command handler: it lives in the
  // relay's isolated world and is reached through one message port that the
  // relay hands over to this window, and only at the app's own origin.
  if (location.protocol !== "velko:" || location.host !== "app") return;
  const label = )JS" +
           quoted + R"JS(;
  const events = new Set(["vpn-state", "onboarding-dismissed"]);
  const listeners = new Map();
  const pending = new Map();
  const queued = [];
  let port = null;
  let next = 1;
  let nextCall = 1;
  const take = (event) => {
    if (port !== null || event.source !== window || event.ports.length !== 1) return;
    if (!event.data || event.data.velkoBridge !== "port") return;
    event.stopImmediatePropagation();
    window.removeEventListener("message", take, true);
    port = event.ports[0];
    port.onmessage = ({ data }) => {
      const entry = data && pending.get(data.id);
      if (!entry) return;
      pending.delete(data.id);
      if ("error" in data) entry.reject(new Error(String(data.error)));
      else entry.resolve(data.ok);
    };
    for (const message of queued.splice(0)) port.postMessage(message);
  };
  window.addEventListener("message", take, true);
  const call = (command, args) => new Promise((resolve, reject) => {
    const message = { id: nextCall++, command: String(command), args: args === undefined ? {} : args };
    try {
      // A value that cannot cross to the relay fails here, as the handler's own decoding would.
      if (port !== null) port.postMessage(message);
      else queued.push(structuredClone(message));
    } catch (error) {
      reject(new Error("invalid arguments: expected an object"));
      return;
    }
    pending.set(message.id, { resolve, reject });
  });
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

std::string relay() {
    // Each reply carries the id of its request, so commands may finish in any order. An undefined
    // result is sent as null.
    return R"JS((() => {
  "use strict";
  // Runs in the bridge's isolated world, where the page's scripts cannot
  // reach; the location object here is this world's own.
  if (location.protocol !== "velko:" || location.host !== "app") return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velko;
  if (!handler) return;
  const channel = new MessageChannel();
  const out = channel.port1;
  out.onmessage = ({ data }) => {
    if (!data || typeof data !== "object" || typeof data.id !== "number") return;
    const id = data.id;
    handler.postMessage({ command: String(data.command), args: data.args }).then(
      (value) => out.postMessage({ id, ok: value === undefined ? null : value }),
      (error) => out.postMessage({ id, error: String((error && error.message) || error) }));
  };
  window.postMessage({ velkoBridge: "port" }, "*", [channel.port2]);
})();)JS";
}

// The payload is pasted in as source text, so it must already be valid JSON. Event vpn-state with
// payload {"a":1} ends in the call ("vpn-state", {"a":1}).
std::string deliver(std::string_view event, std::string_view payload_json) {
    const std::string quoted = nlohmann::json(std::string(event)).dump(-1, ' ', true);
    // The guard makes this a no-op where the bridge returned early or has not run.
    return "window.__VELKO_DELIVER__ && window.__VELKO_DELIVER__(" + quoted + ", " + std::string(payload_json) + ");";
}

}  // namespace wrenfield::page_scripts
