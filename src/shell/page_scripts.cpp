#include "shell/page_scripts.hpp"

#include <nlohmann/json.hpp>

namespace tre::shell {

const char* freeze_script() { return "Object.freeze(Object.prototype);"; }

const char* bridge_script() {
  // Everything the bridge needs is captured here, before the page runs: a page script that later
  // replaces window.webkit or Map cannot redirect commands or events.
  return R"JS((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.trelon;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  const invoke = (name, argsJson) => {
    const args = argsJson === undefined ? '{}' : argsJson;
    if (typeof name !== 'string' || typeof args !== 'string') {
      return Promise.reject(JSON.stringify('invoke takes a command name and its arguments as JSON text'));
    }
    // A failure reaches the page as its text written as a JSON string.
    return post({ cmd: name, args }).then((reply) => {
      if (typeof reply === 'string' && reply[0] === '1') return reply.slice(1);
      throw JSON.stringify(typeof reply === 'string' ? reply.slice(1) : '');
    });
  };
  const listen = (name, callback) => {
    if (typeof callback !== 'function') return;
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    set.add(callback);
  };
  const unlisten = (name, callback) => {
    const set = listeners.get(name);
    if (set) set.delete(callback);
  };
  const deliver = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const callback of Array.from(set)) {
      try { callback(payload); } catch (e) { console.error(e); }
    }
  };
  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, 'trelon', fixed(Object.freeze({ invoke, listen, unlisten })));
  Object.defineProperty(window, '__trelonDeliver', fixed(deliver));
})();)JS";
}

const char* first_content_script() {
  return R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.trelonContent;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  let seen = false;
  const check = () => {
    if (seen || document.body === null || document.body.innerText.trim() === '') return seen;
    seen = true;
    // Text drawn in a fallback font and redrawn a moment later is a flash of its own: wait for the
    // fonts the page asked for (ready settles when their loads end, failed or not).
    document.fonts.ready.then(() => post(true), () => post(true));
    return true;
  };
  const watch = () => {
    if (check()) return;
    const observer = new MutationObserver(() => { if (check()) observer.disconnect(); });
    observer.observe(document.documentElement, { childList: true, subtree: true, characterData: true });
  };
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', watch, { once: true });
  } else {
    watch();
  }
})();)JS";
}

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

std::string event_script(std::string_view name, std::string_view payload_json) {
  // Both go in as string literals: the page's listeners receive the payload's JSON text.
  std::string script = "window.__trelonDeliver && window.__trelonDeliver(";
  script += nlohmann::json(std::string(name)).dump(-1, ' ', false, kReplace);
  script += ',';
  script += nlohmann::json(std::string(payload_json)).dump(-1, ' ', false, kReplace);
  script += ");";
  return script;
}

}  // namespace tre::shell
