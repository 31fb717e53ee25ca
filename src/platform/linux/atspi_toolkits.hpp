// What the accessibility reader (atspi_reads.hpp) must know of the toolkits' own AT-SPI
// implementations beyond what AT-SPI promises.
//
// GTK 4 offers no collection interface to ask for the focused object, and Debian 12's GTK
// 4.8 marks none of its objects SHOWING below its windows, so only a long walk finds the
// focus there. But an application keeps a cache of the objects it has put on the bus, which
// it lists in one call (org.a11y.atspi.Cache.GetItems), and GTK 4 puts each object there
// the moment it has to name it: the focused object and its ancestors are there from its
// focus announcement on, with their states. Qt's cache lists nothing; the at-spi2-atk
// bridge's (GTK 3, Firefox, Chromium, LibreOffice) is not needed, they offer the collection.
//
// GTK 4 does not know where its windows are on an X screen: it gives rectangles relative to
// the window's content whatever coordinates are asked for (screen coordinates as garbage).
//
// Pure functions over a D-Bus reply and strings, on any thread.
#pragma once

#include <atspi/atspi-constants.h>
#include <dbus/dbus.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl::platform {

// One object an application's accessibility cache lists.
struct CachedAccessible {
  std::string path;
  std::string parent;        // its parent's object path
  std::uint64_t states = 0;  // bit n set: it has AtspiStateType n
  AtspiRole role = ATSPI_ROLE_INVALID;
  bool has_text = false;  // it offers the text interface
};

// Whether the role is a text field's or a document's (what takes typed text even when it shows
// no text interface).
bool is_text_role(AtspiRole role);

// Whether the role is a document's (a page, a text document, a mail being composed).
bool is_document_role(AtspiRole role);

// Whether an object is a field: where typed text goes and can be read back, as opposed to a
// container, a list, a cell or a label. Something editable, or an entry, a text area, a
// paragraph, a document or a terminal; never something read-only (a paragraph of a dialog's
// message, a page being viewed). `states` as in CachedAccessible.
bool is_field(AtspiRole role, std::uint64_t states);

// The objects in a reply to GetItems, in either layout a toolkit gives (GTK 4 and at-spi2-atk
// give each object's index and child count, Qt its children), at most `limit` of them;
// nullopt for a reply of another shape. The reply stays the caller's.
std::optional<std::vector<CachedAccessible>> cached_accessibles_from(DBusMessage* reply, std::size_t limit);

// The object paths from a child of `window` down to a focused object below it (the focused
// one last), each found as the parent of the next, at most `max_depth` levels up from the
// focused one; empty when no focused object in `objects` is below `window`. The first focused
// field with text where there is one (an application can name several objects focused, a
// spreadsheet beside the line its cell is edited in); otherwise the first focused object, or
// of a focused object and focused objects below it, the innermost.
std::vector<std::string> focused_path_below(std::span<const CachedAccessible> objects, std::string_view window,
                                            int max_depth);

// Whether an application of the toolkit, by its name as its application object gives it, may
// show objects of another process inside its windows: GTK 3 ("gtk") embeds WebKitGTK's pages,
// which their web process puts on the bus behind a socket, and its collection interface
// answers for the application's own objects only.
bool embeds_other_processes(std::string_view toolkit);

// Whether the toolkit gives rectangles on the screen (not only relative to its window's
// content), by its name and version as its application object gives them.
bool places_windows_on_screen(std::string_view toolkit, std::string_view version);

}  // namespace vl::platform
