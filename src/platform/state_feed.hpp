// State events: an event whose payload is one object the page keeps a copy of (the
// snapshot). A page is sent the whole object once, then only the members that changed, so a
// phase change does not carry the history and the lexicon to the pages again; an array given
// element by element (the lexicon) travels as what changed in it. The page's bridge merges
// the changes into its copy and hands its listeners the whole object, so what a listener sees
// does not depend on how the object travelled.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::shell {

// One member of a state event's object: its key and its compact JSON value. The value is
// shared, so a large one that many events carry unchanged (the history) is made once and
// compared by identity before it is compared by content.
// An array of objects may instead be given element by element: an element that did not
// change since an earlier value of the member is the very same text, so a page that holds the
// earlier array is sent only the new elements and where the others come from in its copy.
using SharedElements = std::shared_ptr<const std::vector<std::shared_ptr<const std::string>>>;
struct StateMember {
  std::string_view key;  // static text: the object's keys are the program's own
  std::shared_ptr<const std::string> value;
  SharedElements elements;  // when set, the value is these elements' array and `value` is unused
};
using StateMembers = std::vector<StateMember>;

// The object with every member, in order, compactly: {"key":value,...}; appended to `out`
// or as a new text.
void append_state_members(std::string& out, const StateMembers& members);
std::string join_state_members(const StateMembers& members);

// What one page was last sent of each state event. Not thread-safe: the shell keeps one per
// page on its event-loop thread.
class StateFeed {
 public:
  // The bridge message that brings the page from what it was last sent of `event` to
  // `members`: the whole object ({"t":"e","e":event,"s":{...}}) the first time or when the
  // keys differ, else only the members whose value changed ({"t":"e","e":event,"d":{...}},
  // possibly empty, so the page still hears that the state was sent again). A changed member
  // given by its elements, when that is shorter than the array, goes in "x" instead of "d"
  // as the new array spliced from the one the page holds: {"key":[from,to,[new...],...]},
  // where two numbers are the page's elements from..to-1 and an array holds new elements, in
  // order. Remembers `members` as sent.
  std::string message(std::string_view event, const StateMembers& members);
  // The page starts over for `event` (a new document, a new listener): the next is whole.
  void forget(std::string_view event);
  void forget_all() { sent_.clear(); }

 private:
  std::map<std::string, StateMembers, std::less<>> sent_;
};

// How `now` is made from `held` (elements compared by identity) in the form of "x" above;
// nothing when that text would be longer than `limit` bytes.
std::optional<std::string> splice_elements(const std::vector<std::shared_ptr<const std::string>>& held,
                                           const std::vector<std::shared_ptr<const std::string>>& now,
                                           std::size_t limit);

}  // namespace vl::shell
