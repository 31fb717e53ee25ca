// The program's own selection owner: a private X connection and an unmapped window served
// by one thread ("vocalith-clip"). It owns CLIPBOARD (and PRIMARY for a terminal paste),
// answers every request for what it holds, large data in INCR chunks, and copies what
// another owner offers, every format, before it takes a selection for a paste (or ahead of
// one, offering what it copied until the paste's text comes). Other threads hand it tasks
// and wait for them. A paste counts as read only when the application
// the paste keys went to fetches it: the requestor's X client is matched against the client
// that has the keyboard focus. Large answers go out in INCR transfers that all share the one
// copy of the data; they are bounded in number and dropped when the requestor stops taking
// chunks or its window goes, since any client may ask again and again and never read.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/linux/platform_linux.hpp"
#include "platform/linux/x11_util.hpp"
#include "platform/thread_name.hpp"

namespace vl::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 * 1024;              // bytes per property write
constexpr std::size_t kSnapshotLimit = 64 << 20;       // most a copied clipboard may hold
constexpr auto kConvertTimeout = std::chrono::milliseconds(1500);
// An owner that sends nothing for this long is taken for hung: every paste and read would
// otherwise wait out the whole time-out. A live owner answers within milliseconds, and a
// large transfer keeps sending chunks.
constexpr auto kOwnerSilence = std::chrono::milliseconds(200);
constexpr auto kCallTimeout = std::chrono::seconds(5);
// A request for the formats this soon after the clipboard changed hands is the requestor's
// reaction to the change.
constexpr auto kLookWindow = std::chrono::seconds(1);

using Bytes = std::vector<unsigned char>;

struct Item {
  Atom target = None;
  Atom type = None;
  int format = 8;
  // Xlib's layout: longs for format 32. Shared by every format offered for one text and by
  // every transfer of it.
  std::shared_ptr<const Bytes> data = std::make_shared<const Bytes>();
};

std::size_t unit_of(int format) { return format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8); }

// What the program serves on one selection.
struct Served {
  bool owned = false;
  std::vector<Item> items;
  std::uint64_t lease = 0;  // the paste whose text this is; 0 = none
  Time since = CurrentTime;  // server time the program took the selection
};

// What a selection held before a paste took it.
struct Snapshot {
  bool had_owner = false;
  std::vector<Item> items;
};

// One INCR transfer to a requestor.
struct Outgoing {
  Window requestor = None;
  Atom property = None;
  Item item;
  std::size_t sent = 0;
  Clock::time_point last_taken;  // the start, or the last chunk the requestor took
};

struct LeaseState {
  std::mutex mutex;
  std::condition_variable changed;
  bool expecting = false;  // the paste keys are on their way
  bool fetched = false;
  // The paste's reader is one that reads the formats whenever the clipboard changes hands,
  // and it has not yet asked for the formats of the paste's text.
  bool awaiting_look = false;
};

class X11Clipboard;

class X11Lease : public PasteLease {
 public:
  X11Lease(std::shared_ptr<X11Clipboard> board, std::uint64_t id, std::shared_ptr<LeaseState> state)
      : board_(std::move(board)), id_(id), state_(std::move(state)) {}
  bool offer_text(std::string_view text) override;
  void expect_fetch() override {
    std::lock_guard lock(state_->mutex);
    state_->expecting = true;
  }
  bool wait_until_fetched(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [this] { return state_->fetched; });
  }
  void wait_until_noticed(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [this] { return !state_->awaiting_look; });
  }
  void restore() override;
  void keep_on_clipboard() override;

 private:
  std::shared_ptr<X11Clipboard> board_;
  std::uint64_t id_;
  std::shared_ptr<LeaseState> state_;
};

class X11Clipboard : public Clipboard, public std::enable_shared_from_this<X11Clipboard> {
 public:
  X11Clipboard(x11::DisplayPtr display, X11ClipboardLimits limits) : display_(std::move(display)), limits_(limits) {
    Display* d = display_.get();
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, window_, PropertyChangeMask);
    for (auto* name : {"CLIPBOARD", "TARGETS", "TIMESTAMP", "MULTIPLE", "INCR", "UTF8_STRING", "TEXT",
                       "text/plain;charset=utf-8", "text/plain", "VOCALITH_SEL", "ATOM", "INTEGER", "SAVE_TARGETS",
                       "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY", "VOCALITH_TIME", "_NET_ACTIVE_WINDOW"}) {
      atoms_[name] = x11::atom(d, name);
    }
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
  }

  ~X11Clipboard() override {
    {
      std::lock_guard lock(tasks_mutex_);
      stop_ = true;
    }
    poke();
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) close(wake_);
    XDestroyWindow(display_.get(), window_);
  }

  std::expected<void, std::string> write_text(std::string_view text) override {
    return call<std::expected<void, std::string>>([this, copy = std::string(text)] {
      return take(XA_CLIPBOARD(), text_items(copy), 0, server_time());
    });
  }

  std::expected<std::string, std::string> read_text() override {
    return call<std::expected<std::string, std::string>>([this]() -> std::expected<std::string, std::string> {
      const Atom sel = XA_CLIPBOARD();
      auto& served = served_[sel];
      if (served.owned) {
        for (const auto& item : served.items)
          if (item.target == a("UTF8_STRING")) return std::string(item.data->begin(), item.data->end());
        return std::string();
      }
      if (XGetSelectionOwner(display_.get(), sel) == None) return std::string();
      const auto deadline = Clock::now() + kConvertTimeout;
      for (Atom target : {a("UTF8_STRING"), XA_STRING}) {
        auto item = convert(sel, target, deadline);
        if (owner_silent_) break;  // asking it again for another format would wait as long
        if (!item) continue;
        if (target == XA_STRING) return latin1_to_utf8(*item->data);
        return std::string(item->data->begin(), item->data->end());
      }
      return std::string();
    });
  }

  std::expected<std::unique_ptr<PasteLease>, std::string> begin_paste(std::string_view text,
                                                                      bool also_primary) override {
    return claim(std::string(text), also_primary);
  }

  std::expected<std::unique_ptr<PasteLease>, std::string> prepare_paste(bool also_primary) override {
    return claim(std::nullopt, also_primary);
  }

  bool offer_text(std::uint64_t id, std::string_view text) {
    return call<bool>([this, id, copy = std::string(text)] {
      auto it = leases_.find(id);
      if (it == leases_.end()) return false;
      for (const auto& [sel, snap] : it->second.kept) {
        const auto& served = served_[sel];
        if (!served.owned || served.lease != id) return false;  // someone copied something since
      }
      for (const auto& [sel, snap] : it->second.kept) {
        served_[sel].items = text_items(copy);
        if (!announce(sel)) return false;
      }
      it->second.reader = focused_client();
      await_look(it->second);
      return true;
    });
  }

  void restore_lease(std::uint64_t id, bool keep_clipboard) {
    (void)call<bool>([this, id, keep_clipboard] {
      auto it = leases_.find(id);
      if (it == leases_.end()) return false;
      for (auto& [sel, snap] : it->second.kept) {
        if (keep_clipboard && sel == XA_CLIPBOARD()) {
          auto& served = served_[sel];
          if (served.owned && served.lease == id) served.lease = 0;
          continue;
        }
        give_back(sel, snap, id);
      }
      leases_.erase(it);
      return true;
    });
  }

 private:
  struct Lease {
    std::vector<std::pair<Atom, Snapshot>> kept;
    std::shared_ptr<LeaseState> state;
    // The client the paste keys go to, as the focus was when the text went on the
    // clipboard; nullopt: unknown.
    std::optional<unsigned long> reader;
  };

  // Takes the selections for a paste of `text` or, without a text, ahead of one: what they
  // held is copied first and, until a text comes, offered on as it was.
  std::expected<std::unique_ptr<PasteLease>, std::string> claim(std::optional<std::string> text, bool also_primary) {
    auto state = std::make_shared<LeaseState>();
    auto id = call<std::expected<std::uint64_t, std::string>>(
        [this, text = std::move(text), also_primary, state]() -> std::expected<std::uint64_t, std::string> {
          std::vector<Atom> selections{XA_CLIPBOARD()};
          if (also_primary) selections.push_back(XA_PRIMARY);
          // Taken with a time from before the copy: when another client takes a selection
          // while it is being copied, the server refuses the program's claim (the caller
          // tries again) instead of the user's new copy being lost under the paste. A claim
          // loses only to a later millisecond, so the copy starts once the server's clock
          // has moved past that time.
          const Time since = server_time();
          for (int i = 0; i < 10 && since != CurrentTime && server_time() == since; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          std::vector<std::pair<Atom, Snapshot>> kept;
          for (Atom sel : selections) {
            auto snap = snapshot(sel);
            if (!snap) return std::unexpected(snap.error());
            kept.emplace_back(sel, std::move(*snap));
          }
          const std::uint64_t id = ++next_lease_;
          for (std::size_t i = 0; i < kept.size(); ++i) {
            auto items = text ? text_items(*text) : kept[i].second.items;
            if (auto taken = take(kept[i].first, std::move(items), id, since); !taken) {
              // Give back what this paste already took: the user's clipboard stays as it was.
              for (std::size_t j = 0; j < i; ++j) give_back(kept[j].first, kept[j].second, id);
              return std::unexpected(taken.error());
            }
          }
          Lease lease{std::move(kept), state, std::nullopt};
          if (text) {
            lease.reader = focused_client();
            await_look(lease);
          }
          leases_[id] = std::move(lease);
          return id;
        });
    if (!id) return std::unexpected(id.error());
    return std::make_unique<X11Lease>(shared_from_this(), *id, state);
  }

  Atom a(const char* name) { return atoms_.at(name); }
  Atom XA_CLIPBOARD() { return a("CLIPBOARD"); }

  static std::string latin1_to_utf8(const Bytes& data) {
    std::string out;
    for (unsigned char c : data) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }

  std::vector<Item> text_items(const std::string& text) {
    auto bytes = std::make_shared<const Bytes>(text.begin(), text.end());
    std::vector<Item> items{{a("UTF8_STRING"), a("UTF8_STRING"), 8, bytes},
                            {a("text/plain;charset=utf-8"), a("text/plain;charset=utf-8"), 8, bytes},
                            {a("TEXT"), a("UTF8_STRING"), 8, bytes}};
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      items.push_back({XA_STRING, XA_STRING, 8, bytes});
      items.push_back({a("text/plain"), a("text/plain"), 8, bytes});
    }
    return items;
  }

  // Makes the program the owner of `sel` serving `items` as of server time `since`; fails,
  // changing nothing, when the server does not hand the selection over (someone took it
  // after `since`).
  std::expected<void, std::string> take(Atom sel, std::vector<Item> items, std::uint64_t lease, Time since) {
    Display* d = display_.get();
    auto& served = served_[sel];
    Served before = served;
    served = {true, std::move(items), lease, since};
    XSetSelectionOwner(d, sel, window_, since);
    if (XGetSelectionOwner(d, sel) != window_) {
      served = std::move(before);
      return std::unexpected("the clipboard could not be taken");
    }
    if (sel == XA_CLIPBOARD()) changed_at_ = Clock::now();
    return {};
  }

  // Serves `snap` again on `sel` when it still holds this lease's text.
  void give_back(Atom sel, const Snapshot& snap, std::uint64_t lease) {
    auto& served = served_[sel];
    if (!served.owned || served.lease != lease) return;  // someone copied something meanwhile
    if (!snap.had_owner) {
      served.lease = 0;  // nothing to give back: the pasted text stays
      return;
    }
    served.items = snap.items;
    served.lease = 0;
    announce(sel);
  }

  // Tells every client that `sel`, which the program serves, holds new contents. A client
  // learns of new clipboard contents only from a new ownership (XFixes' owner notify) and
  // keeps the formats it read then: LibreOffice reads them at once, takes a clipboard that
  // offers nothing as one it cannot paste from, and one that offers its own marker format as
  // its own copy, which it pastes from memory without asking. Taken again as of the time the
  // program first took it, so a client that has taken it since keeps it (the server refuses
  // the older time). False when someone else has it now.
  bool announce(Atom sel) {
    Display* d = display_.get();
    auto& served = served_[sel];
    XSetSelectionOwner(d, sel, window_, served.since);
    if (XGetSelectionOwner(d, sel) == window_) {
      if (sel == XA_CLIPBOARD()) changed_at_ = Clock::now();
      return true;
    }
    served = Served{};
    return false;
  }

  // The paste keys should wait until the reader has read the new formats when it is a client
  // that reads them at each change and decides then what a paste takes: the keys can
  // otherwise reach it before it has (LibreOffice under load pastes its own earlier copy, or
  // nothing). Any other reader asks at the paste itself and is not waited for.
  void await_look(Lease& lease) {
    const bool watcher = lease.reader && watchers_.contains(*lease.reader);
    std::lock_guard lock(lease.state->mutex);
    lease.state->awaiting_look = watcher;
  }

  // A request for the formats of CLIPBOARD: a client that asks soon after a change, without
  // paste keys on their way, reads them at every change; and a paste's reader that asks has
  // seen its text.
  void formats_asked(Window requestor, std::uint64_t lease) {
    const unsigned long client = x11::client_of(display_.get(), requestor);
    auto it = lease ? leases_.find(lease) : leases_.end();
    bool keys_out = false;
    if (it != leases_.end()) {
      auto& state = *it->second.state;
      std::lock_guard lock(state.mutex);
      keys_out = state.expecting;
      if (it->second.reader == client && state.awaiting_look) {
        state.awaiting_look = false;
        state.changed.notify_all();
        // It asked only once the keys came (the wait ran out): it reads at the paste after all.
        if (keys_out) watchers_.erase(client);
      }
    }
    if (!keys_out && Clock::now() - changed_at_ < kLookWindow) watchers_.insert(client);
  }

  // The server's time now: a zero-length append to a property of the program's window comes
  // back as a PropertyNotify stamped with it. CurrentTime when the server does not answer.
  Time server_time() {
    Display* d = display_.get();
    std::optional<Time> stamp;
    const unsigned char none = 0;
    XChangeProperty(d, window_, a("VOCALITH_TIME"), XA_INTEGER, 8, PropModeAppend, &none, 0);
    XFlush(d);
    pending_time_ = &stamp;
    pump_until([&] { return stamp.has_value(); }, Clock::now() + kConvertTimeout);
    pending_time_ = nullptr;
    return stamp.value_or(CurrentTime);
  }

  // The client that has the keyboard focus, or owns the active window when the focus follows
  // the pointer; nullopt when no application has it.
  std::optional<unsigned long> focused_client() {
    Display* d = display_.get();
    const Window root = DefaultRootWindow(d);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == root) {
      auto active = x11::get_cardinal(d, root, a("_NET_ACTIVE_WINDOW"));
      if (!active || *active == None) return std::nullopt;
      focus = static_cast<Window>(*active);
    }
    return x11::client_of(d, focus);
  }

  std::expected<Snapshot, std::string> snapshot(Atom sel) {
    Display* d = display_.get();
    const Window owner = XGetSelectionOwner(d, sel);
    if (owner == None) return Snapshot{};
    if (owner == window_ && served_[sel].owned) return Snapshot{true, served_[sel].items};
    const auto deadline = Clock::now() + kConvertTimeout * 2;
    auto targets = convert(sel, a("TARGETS"), deadline);
    if (!targets || targets->format != 32) return std::unexpected("the clipboard's owner does not answer");
    Snapshot snap{true, {}};
    std::size_t total = 0;
    const auto* list = reinterpret_cast<const long*>(targets->data->data());
    for (std::size_t i = 0; i < targets->data->size() / sizeof(long); ++i) {
      const Atom target = static_cast<Atom>(list[i]);
      if (target == a("TARGETS") || target == a("MULTIPLE") || target == a("TIMESTAMP") || target == a("SAVE_TARGETS") ||
          target == a("DELETE") || target == a("INSERT_SELECTION") || target == a("INSERT_PROPERTY") || target == None)
        continue;
      auto item = convert(sel, target, deadline);
      if (!item) {
        if (owner_silent_ || Clock::now() >= deadline) return std::unexpected("the clipboard's owner is too slow");
        continue;  // a format the owner offers but refuses to give
      }
      total += item->data->size();
      if (total > kSnapshotLimit) return std::unexpected("the clipboard holds too much to keep");
      item->target = target;
      snap.items.push_back(std::move(*item));
    }
    return snap;
  }

  // Asks the owner of `sel` for `target` and waits for the data (INCR included), serving
  // requests meanwhile. nullopt on refusal or time-out; owner_silent_ tells a time-out,
  // which comes by `deadline` or after kOwnerSilence without anything from the owner.
  std::optional<Item> convert(Atom sel, Atom target, Clock::time_point deadline) {
    Display* d = display_.get();
    const Atom prop = a("VOCALITH_SEL");
    owner_silent_ = false;
    auto wait = [&](const std::function<bool()>& done) {
      const bool ok = pump_until(done, std::min(deadline, Clock::now() + kOwnerSilence));
      owner_silent_ = !ok;
      return ok;
    };
    XDeleteProperty(d, window_, prop);
    XConvertSelection(d, sel, target, prop, window_, CurrentTime);
    XFlush(d);
    std::optional<bool> notified;  // true: data in prop
    pending_notify_ = {sel, target, &notified};
    bool ok = wait([&] { return notified.has_value(); });
    pending_notify_ = {};
    if (!ok || !*notified) return std::nullopt;
    auto first = read_and_delete(prop);
    if (!first) return std::nullopt;
    if (first->type != a("INCR")) return first;
    Item whole{target, None, 8, nullptr};
    Bytes gathered;
    while (true) {
      bool arrived = false;
      pending_property_ = &arrived;
      ok = wait([&] { return arrived; });
      pending_property_ = nullptr;
      if (!ok) return std::nullopt;
      auto chunk = read_and_delete(prop);
      if (!chunk) return std::nullopt;
      if (chunk->data->empty()) break;
      whole.type = chunk->type;
      whole.format = chunk->format;
      if (gathered.size() + chunk->data->size() > kSnapshotLimit) return std::nullopt;
      gathered.insert(gathered.end(), chunk->data->begin(), chunk->data->end());
    }
    whole.data = std::make_shared<const Bytes>(std::move(gathered));
    return whole;
  }

  std::optional<Item> read_and_delete(Atom prop) {
    Display* d = display_.get();
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    x11::ErrorTrap trap(d);
    if (XGetWindowProperty(d, window_, prop, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format, &items, &after,
                           &data) != Success) {
      return std::nullopt;
    }
    Item item{None, type, format ? format : 8};
    if (data) {
      item.data = std::make_shared<const Bytes>(data, data + items * unit_of(item.format));
      XFree(data);
    }
    return item;
  }

  bool pump_until(const std::function<bool()>& done, Clock::time_point deadline) {
    Display* d = display_.get();
    while (!done()) {
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        handle(ev);
        if (done()) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(std::min<long long>(left, 50)));
    }
    return true;
  }

  void handle(XEvent& ev) {
    switch (ev.type) {
      case SelectionNotify: {
        auto& s = ev.xselection;
        if (pending_notify_.flag && s.selection == pending_notify_.selection && s.target == pending_notify_.target)
          *pending_notify_.flag = s.property != None;
        break;
      }
      case PropertyNotify: {
        auto& p = ev.xproperty;
        if (p.window == window_) {
          if (p.state == PropertyNewValue && p.atom == a("VOCALITH_SEL") && pending_property_) *pending_property_ = true;
          if (p.atom == a("VOCALITH_TIME") && pending_time_) *pending_time_ = p.time;
        } else if (p.state == PropertyDelete) {
          continue_outgoing(p.window, p.atom);
        }
        break;
      }
      case SelectionRequest: answer(ev.xselectionrequest); break;
      case DestroyNotify: forget_requestor(ev.xdestroywindow.window); break;
      case SelectionClear: {
        // A clear read after the program took the selection back (another client held it
        // for a moment in between) speaks of the earlier ownership: the server knows who
        // owns it now, and a later loss sends a clear of its own.
        const Atom sel = ev.xselectionclear.selection;
        if (XGetSelectionOwner(display_.get(), sel) == window_) break;
        served_[sel] = Served{};
        break;
      }
      default: break;
    }
  }

  void answer(const XSelectionRequestEvent& r) {
    Display* d = display_.get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    const Atom property = r.property == None ? r.target : r.property;
    auto& served = served_[r.selection];
    x11::ErrorTrap trap(d);
    if (served.owned) {
      if (r.target == a("TARGETS")) {
        if (r.selection == XA_CLIPBOARD()) formats_asked(r.requestor, served.lease);
        std::vector<long> list{static_cast<long>(a("TARGETS")), static_cast<long>(a("TIMESTAMP"))};
        for (const auto& item : served.items) list.push_back(static_cast<long>(item.target));
        XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.property = property;
      } else if (r.target == a("TIMESTAMP")) {
        long since = static_cast<long>(served.since);
        XChangeProperty(d, r.requestor, property, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&since),
                        1);
        reply.property = property;
      } else {
        for (const auto& item : served.items) {
          if (item.target != r.target) continue;
          if (item.data->size() > kChunk) {
            start_outgoing(r.requestor, property, item);
          } else {
            XChangeProperty(d, r.requestor, property, item.type, item.format, PropModeReplace, item.data->data(),
                            static_cast<int>(item.data->size() / unit_of(item.format)));
          }
          reply.property = property;
          mark_fetched(served.lease, r.requestor);
          break;
        }
      }
    }
    XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }

  // Announces `item` to the requestor as an INCR transfer and keeps it until the requestor has
  // taken it all. A request for the same property replaces the transfer it had there; past
  // the limit the transfer whose requestor took nothing for longest goes.
  void start_outgoing(Window requestor, Atom property, const Item& item) {
    Display* d = display_.get();
    std::erase_if(outgoing_, [&](const Outgoing& o) { return o.requestor == requestor && o.property == property; });
    while (!outgoing_.empty() && outgoing_.size() >= limits_.max_transfers) {
      auto idlest = std::min_element(outgoing_.begin(), outgoing_.end(),
                                     [](const Outgoing& x, const Outgoing& y) { return x.last_taken < y.last_taken; });
      drop_outgoing(idlest);
    }
    // Its deletions say when to send the next chunk; its destruction that nobody will.
    watch_requestor(requestor, PropertyChangeMask | StructureNotifyMask);
    long size = static_cast<long>(item.data->size());
    XChangeProperty(d, requestor, property, a("INCR"), 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
    outgoing_.push_back({requestor, property, item, 0, Clock::now()});
  }

  // Sets what the program hears of a requestor's window. Never of its own window, whose
  // events the program needs whatever a request names as its requestor.
  void watch_requestor(Window requestor, long mask) {
    if (requestor != window_) XSelectInput(display_.get(), requestor, mask);
  }

  // Forgets a transfer; the requestor's window is no longer watched once none is left to it.
  void drop_outgoing(std::vector<Outgoing>::iterator it) {
    const Window requestor = it->requestor;
    outgoing_.erase(it);
    if (std::none_of(outgoing_.begin(), outgoing_.end(), [&](const Outgoing& o) { return o.requestor == requestor; })) {
      x11::ErrorTrap trap(display_.get());  // the window may be gone already
      watch_requestor(requestor, NoEventMask);
    }
  }

  void continue_outgoing(Window requestor, Atom property) {
    Display* d = display_.get();
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
      if (it->requestor != requestor || it->property != property) continue;
      const Bytes& data = *it->item.data;
      const std::size_t unit = unit_of(it->item.format);
      const std::size_t n = std::min(data.size() - it->sent, kChunk / unit * unit);
      bool failed = false;
      {
        x11::ErrorTrap trap(d);
        XChangeProperty(d, requestor, property, it->item.type, it->item.format, PropModeReplace,
                        data.data() + it->sent, static_cast<int>(n / unit));
        failed = trap.failed();
      }
      it->sent += n;
      it->last_taken = Clock::now();
      if (n == 0 || failed) drop_outgoing(it);  // the empty chunk ends it; an error: the window is gone
      XFlush(d);
      return;
    }
  }

  // Drops every transfer to a window that has gone.
  void forget_requestor(Window requestor) {
    std::erase_if(outgoing_, [&](const Outgoing& o) { return o.requestor == requestor; });
  }

  // Drops the transfers whose requestors took nothing for too long; the time of the next
  // such drop, or nullopt when no transfer is in flight.
  std::optional<Clock::time_point> expire_outgoing() {
    const auto now = Clock::now();
    for (auto it = outgoing_.begin(); it != outgoing_.end();) {
      if (now - it->last_taken < limits_.transfer_idle) {
        ++it;
        continue;
      }
      const auto index = it - outgoing_.begin();
      drop_outgoing(it);
      it = outgoing_.begin() + index;
    }
    std::optional<Clock::time_point> next;
    for (const auto& o : outgoing_)
      if (!next || o.last_taken + limits_.transfer_idle < *next) next = o.last_taken + limits_.transfer_idle;
    return next;
  }

  // Counts a fetch of a paste's data when it comes from where the paste keys went.
  void mark_fetched(std::uint64_t lease, Window requestor) {
    if (!lease) return;
    auto it = leases_.find(lease);
    if (it == leases_.end()) return;
    if (it->second.reader && x11::client_of(display_.get(), requestor) != *it->second.reader) return;
    auto& state = *it->second.state;
    {
      std::lock_guard lock(state.mutex);
      if (!state.expecting) return;
      state.fetched = true;
    }
    state.changed.notify_all();
  }

  // Runs `work` on the selection thread and waits for it.
  template <class R>
  R call(std::function<R()> work) {
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto future = task->get_future();
    {
      std::lock_guard lock(tasks_mutex_);
      tasks_.push_back([task] { (*task)(); });
    }
    poke();
    if (future.wait_for(kCallTimeout) != std::future_status::ready) {
      if constexpr (std::is_same_v<R, bool>) {
        return false;
      } else {
        return std::unexpected("the clipboard is busy");
      }
    }
    return future.get();
  }

  void poke() {
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
  }

  void loop() {
    set_current_thread_name("vocalith-clip");
    Display* d = display_.get();
    while (true) {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(tasks_mutex_);
        if (stop_) return;
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) t();
      while (XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        handle(ev);
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_, POLLIN, 0}};
      // Requests, tasks and the owner's replies all wake it; the clock only for a transfer
      // whose requestor has gone quiet.
      int timeout = -1;
      if (auto next = expire_outgoing()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
      }
      poll(fds, 2, timeout);
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!read(wake_, &n, sizeof n);
      }
    }
  }

  struct PendingNotify {
    Atom selection = None;
    Atom target = None;
    std::optional<bool>* flag = nullptr;
  };

  x11::DisplayPtr display_;
  X11ClipboardLimits limits_;
  Window window_ = None;
  std::map<std::string, Atom> atoms_;
  std::map<Atom, Served> served_;
  std::map<std::uint64_t, Lease> leases_;
  std::vector<Outgoing> outgoing_;
  std::uint64_t next_lease_ = 0;
  // When the program last took CLIPBOARD or offered new contents on it, and the clients that
  // read its formats soon after such a change without being asked to paste.
  Clock::time_point changed_at_{};
  std::set<unsigned long> watchers_;
  PendingNotify pending_notify_;
  bool owner_silent_ = false;  // the last convert() timed out
  bool* pending_property_ = nullptr;
  std::optional<Time>* pending_time_ = nullptr;
  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  int wake_ = -1;
  std::thread thread_;
};

bool X11Lease::offer_text(std::string_view text) { return board_->offer_text(id_, text); }
void X11Lease::restore() { board_->restore_lease(id_, false); }
void X11Lease::keep_on_clipboard() { board_->restore_lease(id_, true); }

}  // namespace

std::shared_ptr<Clipboard> make_x11_clipboard(X11ClipboardLimits limits) {
  auto display = x11::open_display();
  if (!display) return nullptr;
  return std::make_shared<X11Clipboard>(std::move(display), limits);
}

}  // namespace vl::platform
