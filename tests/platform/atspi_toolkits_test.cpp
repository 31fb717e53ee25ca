// An application's accessibility cache, as GTK 4 (and the ATK bridge) and Qt lay out their
// replies: the objects are read from either layout, and the focused object below a window is
// found through its parents, whatever else the cache lists.
#include "platform/linux/atspi_toolkits.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vl::platform {
namespace {

// AT-SPI states are bit numbers within a 64-bit set, so each mask shifts a 64-bit one. Some
// numbers lie above 31: read-only is bit 43, and shifting a plain int that far is undefined.
constexpr std::uint64_t kFocused = 1ull << ATSPI_STATE_FOCUSED;
constexpr std::uint64_t kShowing = 1ull << ATSPI_STATE_SHOWING;
constexpr std::uint64_t kEditable = 1ull << ATSPI_STATE_EDITABLE;
constexpr std::uint64_t kReadOnly = 1ull << ATSPI_STATE_READ_ONLY;

// The two item shapes differ in the fields after the three references: indexed has two integers,
// index in parent and child count, where with_children has an array of child references.
enum class Layout { indexed, with_children };

using Message = std::unique_ptr<DBusMessage, decltype(&dbus_message_unref)>;

// Writes one (so) structure, a bus name and an object path, at the iterator's position. Every
// object shares the one bus name, so only paths tell them apart.
void append_reference(DBusMessageIter* to, const std::string& path) {
  DBusMessageIter reference;
  // libdbus takes the address of the char pointer and copies the string into the message, so these
  // locals need not outlive the call.
  const char* bus = ":1.7";
  const char* p = path.c_str();
  dbus_message_iter_open_container(to, DBUS_TYPE_STRUCT, nullptr, &reference);
  dbus_message_iter_append_basic(&reference, DBUS_TYPE_STRING, &bus);
  dbus_message_iter_append_basic(&reference, DBUS_TYPE_OBJECT_PATH, &p);
  dbus_message_iter_close_container(to, &reference);
}

// A reply to GetItems listing `objects` in the layout a toolkit uses.
Message reply_of(Layout layout, const std::vector<CachedAccessible>& objects) {
  // The message is never sent: it is built in memory and read back by iterators, so no bus
  // connection is needed.
  Message reply(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN), &dbus_message_unref);
  DBusMessageIter args, items;
  dbus_message_iter_init_append(reply.get(), &args);
  // The array's element signature is fixed before any item is written, so the fields appended
  // below must follow it exactly, in type and order.
  const char* item_signature = layout == Layout::indexed ? "((so)(so)(so)iiassusau)" : "((so)(so)(so)a(so)assusau)";
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, item_signature, &items);
  for (const auto& object : objects) {
    // One iterator serves the successive arrays of an item, which works because each array is
    // closed before the next is opened.
    DBusMessageIter item, list;
    dbus_message_iter_open_container(&items, DBUS_TYPE_STRUCT, nullptr, &item);
    append_reference(&item, object.path);
    append_reference(&item, "/org/a11y/atspi/accessible/root");
    append_reference(&item, object.parent);
    if (layout == Layout::indexed) {
      const dbus_int32_t index = 0, children = 1;
      dbus_message_iter_append_basic(&item, DBUS_TYPE_INT32, &index);
      dbus_message_iter_append_basic(&item, DBUS_TYPE_INT32, &children);
    } else {
      dbus_message_iter_open_container(&item, DBUS_TYPE_ARRAY, "(so)", &list);
      // This child path, such as "/text/child", is listed nowhere as an object, so a search that
      // went down through children instead of up through parents would fail here.
      append_reference(&list, object.path + "/child");
      dbus_message_iter_close_container(&item, &list);
    }
    const char* interfaces[] = {"org.a11y.atspi.Accessible", "org.a11y.atspi.Text"};
    dbus_message_iter_open_container(&item, DBUS_TYPE_ARRAY, "s", &list);
    // The Text interface comes second, so cutting the loop at one leaves an object with the
    // Accessible interface alone.
    for (int i = 0; i < (object.has_text ? 2 : 1); ++i) dbus_message_iter_append_basic(&list, DBUS_TYPE_STRING, &interfaces[i]);
    dbus_message_iter_close_container(&item, &list);
    const char* name = "name";
    const dbus_uint32_t role = object.role;
    dbus_message_iter_append_basic(&item, DBUS_TYPE_STRING, &name);
    dbus_message_iter_append_basic(&item, DBUS_TYPE_UINT32, &role);
    dbus_message_iter_append_basic(&item, DBUS_TYPE_STRING, &name);
    // The 64 states travel as two 32-bit words, low word first. Focused, bit 12, lands in the
    // first word; read-only, bit 43, becomes bit 11 of the second.
    const dbus_uint32_t words[2] = {static_cast<dbus_uint32_t>(object.states),
                                    static_cast<dbus_uint32_t>(object.states >> 32)};
    dbus_message_iter_open_container(&item, DBUS_TYPE_ARRAY, "u", &list);
    for (const auto word : words) dbus_message_iter_append_basic(&list, DBUS_TYPE_UINT32, &word);
    dbus_message_iter_close_container(&item, &list);
    dbus_message_iter_close_container(&items, &item);
  }
  dbus_message_iter_close_container(&args, &items);
  return reply;
}

TEST(AtspiToolkits, TheFocusedObjectBelowAWindowIsFoundInTheCache) {
  // As GTK 4 lists them, not in tree order: the focused text view, its ancestors up to the
  // window, and objects elsewhere.
  const std::vector<CachedAccessible> editor = {
      {"/text", "/scroll", kFocused | kShowing},
      {"/window", "/root", kShowing},
      {"/scroll", "/panel", kShowing},
      {"/button", "/panel", 0},
      {"/panel", "/window", 0},
  };
  // The expected path runs from the window's child down to the focused object, without the window
  // itself; an empty path means nothing was found. Rows that leave out the depth get 256.
  struct Case {
    const char* name;
    std::vector<CachedAccessible> objects;
    const char* window;
    std::vector<std::string> path;
    int max_depth = 256;
  };
  // In the editor rows "/text" climbs through "/scroll" and "/panel" to "/window", three steps, so
  // a bound of 2 finds nothing. The loop "/a", "/b", "/a" never meets the window, and the search
  // must still end. In the spreadsheet row "/sheet" is listed first, yet the editable "/line" with
  // text is preferred.
  const Case cases[] = {
      {"the focused text view three levels down", editor, "/window", {"/panel", "/scroll", "/text"}},
      {"the window's own child focused", {{"/window", "/root", 0}, {"/entry", "/window", kFocused}}, "/window", {"/entry"}},
      {"focused in another window", editor, "/dialog", {}},
      {"an ancestor not listed", {editor[0], editor[1], editor[2]}, "/window", {}},
      {"nothing focused", {editor[1], editor[2], editor[3], editor[4]}, "/window", {}},
      {"only the window focused", {{"/window", "/root", kFocused}}, "/window", {}},
      {"parents in a loop", {{"/a", "/b", kFocused}, {"/b", "/a", 0}}, "/window", {}},
      {"deeper than the bound", editor, "/window", {}, 2},
      {"the first focused object below the window",
       {{"/other", "/dialog", kFocused}, {"/entry", "/window", kFocused}, {"/text", "/window", kFocused}},
       "/window",
       {"/entry"}},
      {"a focused container listed before the focused field inside it",
       {{"/combo", "/window", kFocused}, {"/edit", "/inner", kFocused}, {"/inner", "/combo", 0}},
       "/window",
       {"/combo", "/inner", "/edit"}},
      {"the focused field listed before its focused container",
       {{"/edit", "/combo", kFocused}, {"/combo", "/window", kFocused}},
       "/window",
       {"/combo", "/edit"}},
      // A spreadsheet stays focused while one of its cells is edited in a line beside it.
      {"a focused field with text beside a focused object without",
       {{"/sheet", "/doc", kFocused | kEditable, ATSPI_ROLE_TABLE},
        {"/doc", "/window", kEditable, ATSPI_ROLE_DOCUMENT_SPREADSHEET},
        {"/line", "/panel", kFocused | kEditable, ATSPI_ROLE_PARAGRAPH, true},
        {"/panel", "/doc", kEditable, ATSPI_ROLE_PANEL}},
       "/window",
       {"/doc", "/panel", "/line"}},
      {"a focused read-only paragraph is no field",
       {{"/button", "/window", kFocused, ATSPI_ROLE_PUSH_BUTTON},
        {"/message", "/window", kFocused | kReadOnly, ATSPI_ROLE_PARAGRAPH, true}},
       "/window",
       {"/button"}},
  };
  for (const Case& c : cases) {
    // Both layouts must give the same path, since the expectation depends on parents, states,
    // roles and text but not on index or children.
    for (const Layout layout : {Layout::indexed, Layout::with_children}) {
      SCOPED_TRACE(std::string(c.name) + (layout == Layout::indexed ? " (GTK 4)" : " (Qt)"));
      const auto reply = reply_of(layout, c.objects);
      const auto objects = cached_accessibles_from(reply.get(), 4000);
      ASSERT_TRUE(objects);
      // Checked before the path, so an item lost in reading shows up as that and not as a failed
      // search. The limit of 4000 is far above any row's size.
      ASSERT_EQ(objects->size(), c.objects.size());
      EXPECT_EQ(focused_path_below(*objects, c.window, c.max_depth), c.path);
    }
  }
}

// Role and states decide together: an entry or terminal counts with no state set, a paragraph or
// table here has the editable state, and read-only overrules editable. Focus alone makes nothing a
// field.
TEST(AtspiToolkits, AFieldIsWhereTextIsTypedAndNothingReadOnly) {
  struct Case {
    const char* name;
    AtspiRole role;
    std::uint64_t states;
    bool field;
  };
  const Case cases[] = {
      {"an entry", ATSPI_ROLE_ENTRY, 0, true},
      {"a paragraph being edited", ATSPI_ROLE_PARAGRAPH, kEditable, true},
      {"a terminal", ATSPI_ROLE_TERMINAL, 0, true},
      {"an editable section of a page", ATSPI_ROLE_SECTION, kEditable, true},
      {"a spreadsheet's editable sheet", ATSPI_ROLE_TABLE, kEditable, true},
      {"a read-only paragraph", ATSPI_ROLE_PARAGRAPH, kReadOnly, false},
      {"a page being viewed", ATSPI_ROLE_DOCUMENT_WEB, kReadOnly, false},
      {"editable and read-only", ATSPI_ROLE_TEXT, kEditable | kReadOnly, false},
      {"a list's cell", ATSPI_ROLE_TABLE_CELL, kFocused, false},
      {"a filler", ATSPI_ROLE_FILLER, kFocused, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_field(c.role, c.states), c.field) << c.name;
}

// Separates a list cut short by the limit, which is still a result, from replies that give no list
// at all.
TEST(AtspiToolkits, OnlyARepliedListOfObjectsIsRead) {
  const auto listed = reply_of(Layout::indexed, {{"/a", "/w", 0}, {"/b", "/w", kFocused}, {"/c", "/w", 0}});
  // Three objects against a limit of 2: the first two are kept and the third is dropped without
  // failing the read.
  const auto first_two = cached_accessibles_from(listed.get(), 2);
  ASSERT_TRUE(first_two);
  ASSERT_EQ(first_two->size(), 2u);
  EXPECT_EQ((*first_two)[1].path, "/b");
  EXPECT_EQ((*first_two)[1].parent, "/w");
  EXPECT_EQ((*first_two)[1].states, kFocused);

  // A proper method return holding an array, but of plain strings instead of object structures, so
  // only a check of the element type can refuse it.
  Message strings(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN), &dbus_message_unref);
  DBusMessageIter args, list;
  dbus_message_iter_init_append(strings.get(), &args);
  const char* text = "/a";
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &list);
  dbus_message_iter_append_basic(&list, DBUS_TYPE_STRING, &text);
  dbus_message_iter_close_container(&args, &list);
  // An error carries its own message type and here no arguments, so there is no array to open.
  Message error(dbus_message_new(DBUS_MESSAGE_TYPE_ERROR), &dbus_message_unref);
  dbus_message_set_error_name(error.get(), "org.freedesktop.DBus.Error.UnknownObject");
  EXPECT_FALSE(cached_accessibles_from(strings.get(), 10)) << "a list of another shape";
  EXPECT_FALSE(cached_accessibles_from(error.get(), 10)) << "an error, as an application without a cache answers";
  EXPECT_FALSE(cached_accessibles_from(nullptr, 10)) << "no reply";
}

}  // namespace
}  // namespace vl::platform
