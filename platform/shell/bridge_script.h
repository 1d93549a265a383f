/*
 * Holds the script that gives the page a frozen `__shell` object and matches replies to calls by a
 * running id. Each call parks its promise in `pending` until a reply with the same id settles it;
 * events go to the handlers registered under their name and touch no promise.
 */
#pragma once
// The page's end of the bridge, injected by the shell before any page script runs. Replies and
// events arrive as one JSON text handed to `__shellDeliver` as a function argument.
namespace vorneth::platform {

// Must equal the name the script reads from `window.webkit.messageHandlers`.
inline constexpr const char* kBridgeHandlerName = "shell";

inline constexpr const char* kBridgeScript = R"js((() => {
  if (window.__shell) return;
  const port = window.webkit.messageHandlers.shell;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  const call = (message) =>
    new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      port.postMessage(JSON.stringify({ ...message, id }));
    });
  const deliver = (text) => {
    const message = JSON.parse(text);
    if (message.kind === "event") {
      const handlers = listeners.get(message.event);
      if (!handlers) return;
      // Each handler runs as its own task: one that throws reports its own file and line, and
      // the others still run, in order.
      for (const handler of [...handlers.values()]) setTimeout(handler, 0, message.payload);
      return;
    }
    const waiter = pending.get(message.id);
    if (!waiter) return;
    pending.delete(message.id);
    if (message.ok) waiter.resolve(message.value);
    else waiter.reject(message.error);
  };
  const shell = Object.freeze({
    invoke: (command, args) => call({ kind: "invoke", command, args: args ?? {} }),
    op: (operation, args) => call({ kind: "op", operation, args: args ?? {} }),
    listen: (event, handler) => {
      const id = nextListener++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return () => { listeners.get(event)?.delete(id); };
    },
    convertFileSrc: (path) => "asset://localhost/" + encodeURIComponent(path),
  });
  Object.defineProperty(window, "__shell", { value: shell });
  Object.defineProperty(window, "__shellDeliver", { value: deliver });
})();)js";

}  // namespace vorneth::platform
