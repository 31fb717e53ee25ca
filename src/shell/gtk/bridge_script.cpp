/*
 * Produces the script that gives a page its two-way bridge to the program, and the token that
 * starts what the page posts. In the page, invoke files a promise under a fresh id and posts the
 * call; the answer comes back through __vlDeliver, which settles the promise with that id. Events
 * take the same way in, and state events are merged into a kept copy before the listeners run. The
 * script announces its empty listener list only after __vlDeliver is defined, so whatever the
 * program sends in return can be received.
 */
#include "shell/gtk/bridge_script.hpp"

#include <fmt/format.h>

#include <random>

#include "common/json.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace vl::shell::gtk {

// Each value is padded to eight hex digits, so the token is always 32 characters long and holds no
// quote or newline that could end the script's string literal or be taken for the separator after
// it.
std::string make_bridge_token() {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", random());
  return token;
}

// Slices share one buffer in the page, so those of two messages must not interleave: U+0002 "ab",
// U+0002 "cd", U+0003 "ef" are read as "abcdef". No JSON text starts with either mark. A spliced
// array is rebuilt from the old copy: with [a,b,c] held, [0,1,2,3,[n]] gives [a,c,n]. Listeners
// get a shallow copy, so they may replace its members but must not alter nested objects, which the
// kept state still uses. The replaced confirm returns a promise, so its callers must await it.
std::string bridge_script(std::string_view token, const MessageBounds& bounds) {
  // Messages arrive as JSON text and are parsed, never evaluated.
  static constexpr std::string_view script = R"JS((() => {
  if (window.__VOCALITH_IPC__) return;
  // A document of another origin in the top frame (WebKit's error page for an address that
  // failed is one, with origin "null") gets neither the bridge nor the token.
  if (self.origin !== '@ORIGIN@') return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vocalith;
  if (!channel) return;
  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();
  const states = new Map();
  const token = '@TOKEN@';
  const post = (message) => channel.postMessage(token + '\n' + JSON.stringify(message));
  const messageBounds = @BOUNDS@;
  const otherMessageBytes = @OTHER_BOUND@;
  // The bytes of a JSON text as UTF-8 (it holds no lone surrogate: each half of a pair is two).
  const utf8Bytes = (text) => {
    let n = text.length;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c >= 0x80) n += c >= 0x800 && (c < 0xd800 || c > 0xdfff) ? 2 : 1;
    }
    return n;
  };
  // A long message comes in slices: each but the last begins with U+0002, the last with
  // U+0003. A document that got only the end of one (it replaced the page that got the
  // start) cannot read it and drops it.
  let slices = [];
  const deliver = (text) => {
    const mark = text.charCodeAt(0);
    if (mark === 2 || mark === 3) {
      slices.push(text.slice(1));
      if (mark === 2) return;
      text = slices.join('');
      slices = [];
    }
    let m;
    try { m = JSON.parse(text); } catch (_) { return; }
    if (m.t === 'r') {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.v); else p.reject(m.v);
    } else if (m.t === 'e') {
      let payload = m.p;
      // A state event comes whole ("s") the first time and then as its changed members ("d"),
      // which are merged into the copy here whether or not anyone listens yet, so listeners
      // always get the whole object. Changes without a copy were meant for the page this
      // document replaced: the program sends this one the whole state once it listens.
      if (m.s !== undefined) {
        states.set(m.e, m.s);
        payload = Object.assign({}, m.s);
      } else if (m.d !== undefined) {
        const base = states.get(m.e);
        if (!base) return;
        const merged = Object.assign({}, base, m.d);
        // An array member spliced from the one held: two numbers are a slice of it, an
        // array holds new elements; unchanged elements stay the very objects they were.
        for (const key of Object.keys(m.x || {})) {
          const held = Array.isArray(base[key]) ? base[key] : [];
          const parts = m.x[key];
          const next = [];
          for (let i = 0; i < parts.length; i++) {
            if (Array.isArray(parts[i])) {
              for (const v of parts[i]) next.push(v);
            } else {
              for (let j = parts[i], end = parts[i + 1]; j < end; j++) next.push(held[j]);
              i++;
            }
          }
          merged[key] = next;
        }
        states.set(m.e, merged);
        payload = Object.assign({}, merged);
      }
      const set = listeners.get(m.e);
      if (!set) return;
      for (const handler of Array.from(set)) {
        try { handler(payload); } catch (err) { console.error(err); }
      }
    }
  };
  // The program sends a page only the events it listens to: it hears the names whenever they
  // change, and an empty list as soon as a document starts.
  const announce = () => {
    try { post({ listen: Array.from(listeners.keys()) }); } catch (_) {}
  };
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    try {
      const name = String(cmd);
      const text = JSON.stringify({ id, cmd: name, args: args === undefined ? {} : args });
      // A message over what its command takes stays here (the program would take it in only to
      // refuse it, while the page's other calls wait): its size goes instead, and the program
      // answers the refusal in the user's words.
      const bound = Object.prototype.hasOwnProperty.call(messageBounds, name) ? messageBounds[name] : otherMessageBytes;
      const bytes = text.length * 3 > bound ? utf8Bytes(text) : 0;
      if (bytes > bound) post({ id, cmd: name, over: bytes });
      else channel.postMessage(token + '\n' + text);
    } catch (err) {
      pending.delete(id);
      reject(String(err));
    }
  });
  const listen = (event, handler) => {
    const name = String(event);
    const first = !listeners.has(name);
    if (first) listeners.set(name, new Set());
    const entry = (payload) => handler(payload);
    listeners.get(name).add(entry);
    if (first) announce();
    return Promise.resolve(() => {
      const set = listeners.get(name);
      if (!set || !set.delete(entry) || set.size > 0) return;
      listeners.delete(name);
      announce();
    });
  };
  Object.defineProperty(window, '__vlDeliver', { value: deliver, writable: false, configurable: false });
  Object.defineProperty(window, '__VOCALITH_IPC__', {
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false,
  });
  announce();
  window.alert = (message) => { invoke('plugin:dialog|message', { message: String(message) }); };
  window.confirm = (message) => invoke('plugin:dialog|message',
      { message: String(message), buttons: 'OkCancel' }).then((ok) => ok === true);
})();)JS";
  // The token is hex digits made here, the origin the shell's constant: never outside data.
  std::string out(script);
  // Compared as a whole string with self.origin, which has no path or trailing slash, so the
  // constant must be spelled that way too. The length passed to each replace must match its
  // placeholder exactly.
  out.replace(out.find("@ORIGIN@"), 8, kAppOrigin);
  out.replace(out.find("@TOKEN@"), 7, token);
  // The bounds are the program's own names and numbers, written as JSON.
  Json by_command = Json::object();
  // A bound is the largest size still sent whole; one byte more and only the size goes. The page
  // looks up own properties only, so a command named "toString" gets the general bound, not an
  // inherited function.
  for (const auto& [name, bytes] : bounds.by_command) by_command[name] = bytes;
  out.replace(out.find("@BOUNDS@"), 8, json_dump(by_command));
  // Applies to commands without a bound of their own. The page counts bytes only if three times
  // the text's length exceeds the bound, since a UTF-16 unit takes at most three bytes in UTF-8:
  // with a bound of 3000, a text of 1000 units always fits.
  out.replace(out.find("@OTHER_BOUND@"), 13, std::to_string(bounds.otherwise));
  return out;
}

}  // namespace vl::shell::gtk
