// The CLIPBOARD selection through GTK. X11 serves a selection from its owner's event loop,
// so the text is set on the GTK thread and stays readable while the program runs; calls from
// other threads are carried over to it and wait at most two seconds.
#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "shell/gtk/gtk_core.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace vl::shell::gtk {
namespace {

template <typename T>
std::expected<T, std::string> on_gtk_thread(std::function<std::expected<T, std::string>()> work) {
  if (is_gtk_thread()) return work();
  auto task = std::make_shared<std::packaged_task<std::expected<T, std::string>()>>(std::move(work));
  auto future = task->get_future();
  auto* box = new std::shared_ptr<std::packaged_task<std::expected<T, std::string>()>>(task);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (**static_cast<std::shared_ptr<std::packaged_task<std::expected<T, std::string>()>>*>(data))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer data) { delete static_cast<std::shared_ptr<std::packaged_task<std::expected<T, std::string>()>>*>(data); });
  if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    return std::unexpected("the clipboard is busy");
  }
  return future.get();
}

class X11Clipboard : public platform::Clipboard {
 public:
  std::expected<void, std::string> write_text(std::string_view text) override {
    return on_gtk_thread<void>([copy = std::string(text)]() -> std::expected<void, std::string> {
      GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!board) return std::unexpected("no clipboard");
      gtk_clipboard_set_text(board, copy.data(), static_cast<gint>(copy.size()));
      return {};
    });
  }
  std::expected<std::string, std::string> read_text() override {
    return on_gtk_thread<std::string>([]() -> std::expected<std::string, std::string> {
      GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!board) return std::unexpected("no clipboard");
      gchar* text = gtk_clipboard_wait_for_text(board);
      std::string out = text ? text : "";
      g_free(text);
      return out;
    });
  }
};

}  // namespace

std::shared_ptr<platform::Clipboard> make_gtk_clipboard() { return std::make_shared<X11Clipboard>(); }

}  // namespace vl::shell::gtk
