// The shell's own commands for pages: the native folder dialog ("plugin:dialog|open") and
// message boxes ("plugin:dialog|message", which also stand in for alert and confirm).
// Both answer from the dialog's response, so the event loop keeps running meanwhile.
#include <gtk/gtk.h>

#include <memory>

#include "shell/gtk/gtk_core.hpp"

namespace vl::shell::gtk {
namespace {

std::string string_option(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

void open_folder_dialog(GtkWindow* parent, Invocation& inv) {
  const Json& options = inv.args.is_object() && inv.args.contains("options") ? inv.args["options"] : inv.args;
  std::string title = string_option(options, "title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  // Left to itself the chooser opens on "Recent", where no folder can be chosen and the
  // accept button stays greyed out; the home folder is where notes are looked for first.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  auto* responder = new Responder(std::move(inv.responder));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Responder> r(static_cast<Responder*>(data));
                     Json result = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         result = std::string(path);
                         g_free(path);
                       }
                     }
                     r->resolve_json(result);
                     // The response comes from inside the dialog's own handling of a click or
                     // key: freed here, its widgets would be destroyed while GTK may still be
                     // delivering that event to them. Freed once the event is over.
                     g_idle_add([](gpointer dialog) {
                       g_object_unref(dialog);
                       return G_SOURCE_REMOVE;
                     }, d);
                   }),
                   responder);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// A question (OkCancel) may name its two buttons ("okLabel", "cancelLabel", both or neither)
// after what they do; unnamed they are the toolkit's own OK and Cancel. Enter answers
// Cancel: a question is asked before something that cannot be taken back.
void show_message_box(GtkWindow* parent, Invocation& inv) {
  const bool ok_cancel = string_option(inv.args, "buttons") == "OkCancel";
  std::string message = string_option(inv.args, "message");
  std::string title = string_option(inv.args, "title");
  std::string ok_label = string_option(inv.args, "okLabel");
  std::string cancel_label = string_option(inv.args, "cancelLabel");
  const bool named = ok_cancel && !ok_label.empty() && !cancel_label.empty();
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GTK_DIALOG_MODAL, ok_cancel ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
      named ? GTK_BUTTONS_NONE : ok_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", message.c_str());
  if (named) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.c_str(), GTK_RESPONSE_OK);
  }
  if (ok_cancel) gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  struct Pending {
    Responder responder;
    bool ok_cancel;
  };
  auto* pending = new Pending{std::move(inv.responder), ok_cancel};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     if (p->ok_cancel) {
                       p->responder.resolve_json(response == GTK_RESPONSE_OK);
                     } else {
                       p->responder.resolve_json(nullptr);
                     }
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending);
  gtk_widget_show(dialog);
}

}  // namespace

bool handle_dialog_command(GtkWindow* parent, Invocation& inv) {
  if (inv.cmd == "plugin:dialog|open") {
    open_folder_dialog(parent, inv);
    return true;
  }
  if (inv.cmd == "plugin:dialog|message") {
    show_message_box(parent, inv);
    return true;
  }
  return false;
}

}  // namespace vl::shell::gtk
