#!/usr/bin/env bash
# The tray under a panel that hosts StatusNotifier items (run inside scripts/with-desktop,
# with the watcher started here): the program registers an item of its own that is not
# menu-only; the host's activation shows the main window; the menu is exported over D-Bus
# with its three entries, whose clicks show the window and quit, and the program opens it
# itself for a host that asks. A watcher that appears after
# the program (both started at login) gets the item too, and the XEmbed icon gives way to it;
# when the watcher goes, the XEmbed icon comes back, and a watcher restarted gets the item again.
# Usage: tray_sni_desktop_test.sh /path/to/vocalith
set -u
exe=$1
. "$(dirname "$0")/program_windows.sh"
command -v status-notifier-watcher >/dev/null || { echo "status-notifier-watcher is not installed"; exit 1; }
logdir=$(mktemp -d)
watcher=
pid=
trap '[ -n "$watcher" ] && kill $watcher 2>/dev/null; [ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$logdir"' EXIT

bus() { gdbus call --session "$@" 2>/dev/null; }
watcher_up() { bus --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher | grep -q true; }
start_watcher() {
  status-notifier-watcher >>"$logdir/watcher.log" 2>&1 &
  watcher=$!
  wait_for watcher_up
}
stop_watcher() { kill $watcher; wait $watcher 2>/dev/null; watcher=; }
# The items the watcher holds, one a line.
registered() {
  bus --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems |
    grep -o "'[^']*'" | tr -d "'"
}
item_name() { echo "org.kde.StatusNotifierItem-$1-1"; }
is_registered() { registered | grep -q "^$(item_name "$1")"; }
item_property() {
  bus --dest "$(item_name "$1")" --object-path /StatusNotifierItem \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$2"
}
item_call() { bus --dest "$(item_name "$1")" --object-path /StatusNotifierItem --method "org.kde.StatusNotifierItem.$2" 0 0 >/dev/null; }
menu_layout() {
  bus --dest "$(item_name "$1")" --object-path "$(item_property "$1" Menu | grep -o "/[^']*")" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []'
}
# The entries' labels, in order.
menu_labels() { menu_layout "$1" | grep -o "'label': <'[^']*'>" | sed "s/'label': <'\(.*\)'>/\1/"; }
# Clicks the entry labelled $2 the way a host does.
menu_click() {
  local id
  id=$(menu_layout "$1" | grep -o "<([0-9]*, {'label': <'$2'>" | grep -o '[0-9]*' | head -n1)
  [ -n "$id" ] && bus --dest "$(item_name "$1")" --object-path /MenuBar \
    --method com.canonical.dbusmenu.Event "$id" clicked '<0>' 0 >/dev/null
}

# 1. A watcher on the bus before the program: the item is registered, is no menu-only item,
# and no XEmbed icon is shown beside it.
start_watcher
check "the watcher runs" "watcher_up"
"$exe" --minimized >"$logdir/first.log" 2>&1 &
pid=$!
check "the item is registered with the watcher" "wait_for 'is_registered $pid'"
check "the item is not menu-only" "item_property $pid ItemIsMenu | grep -q false"
check "the item carries the tray's title" "item_property $pid Title | grep -q \"'$title'\""
check "the item carries its icon" "item_property $pid IconPixmap | grep -q '(128, 128,'"
check "no XEmbed icon beside the item" "sleep 0.5; [ -z \"\$(tray_icon)\" ]"

# 2. The host's activation (a left click) shows the hidden main window.
check "minimized start shows no window" "! visible_main"
item_call $pid Activate
check "Activate shows the main window" "wait_for visible_main"
item_call $pid SecondaryActivate
check "SecondaryActivate leaves the program running" "sleep 0.3; kill -0 $pid"

# 3. The menu holds the three entries in order; "show" brings a closed main window back and
# "quit" ends the program with status 0.
expected=$'打开 Vocalith 主面板\n复制最近一条成稿\n退出 Vocalith'
check "the exported menu holds the three entries in order" "[ \"\$(menu_labels $pid)\" = \"\$expected\" ]"
close_main
check "closing the main window hides it" "wait_for '! visible_main'"
menu_click $pid '打开 Vocalith 主面板'
check "the menu's show brings the main window back" "wait_for visible_main"
# A host that does not read the menu asks the program to open it: its last entry quits.
item_call $pid ContextMenu
sleep 0.7
xdotool key Up Return
quit_status() {
  if wait_for "! kill -0 $pid 2>/dev/null"; then wait $pid; rc=$?; else kill $pid; wait $pid; rc=999; fi
  pid=
  [ $rc -eq 0 ]
}
check "quit from the menu opened by ContextMenu ends with status 0" quit_status
stop_watcher

# 4. No watcher at the start: the XEmbed icon; a watcher that appears later gets the item, in
# place of the icon; when the watcher goes, the icon is back; a new watcher gets the item.
"$exe" --minimized >"$logdir/late.log" 2>&1 &
pid=$!
if [ "${WITH_DESKTOP_TRAY:-none}" != none ]; then
  check "without a watcher the XEmbed icon shows" "wait_for '[ -n \"\$(tray_icon)\" ]'"
fi
start_watcher
check "a watcher started later gets the item" "wait_for 'is_registered $pid'"
check "the item is registered once" "[ \$(registered | wc -l) -eq 1 ]"
if [ "${WITH_DESKTOP_TRAY:-none}" != none ]; then
  check "the XEmbed icon gives way to the item" "wait_for '[ -z \"\$(tray_icon)\" ]'"
fi
item_call $pid Activate
check "Activate on the later item shows the main window" "wait_for visible_main"
stop_watcher
if [ "${WITH_DESKTOP_TRAY:-none}" != none ]; then
  check "the XEmbed icon is back when the watcher goes" "wait_for '[ -n \"\$(tray_icon)\" ]'"
fi
start_watcher
check "the restarted watcher gets the item again" "wait_for 'is_registered $pid'"
menu_click $pid '退出 Vocalith'
check "the exported menu's quit ends with status 0" quit_status

check "no GLib criticals or warnings from the toolkit" "quiet_toolkit \"$logdir\"/first.log \"$logdir\"/late.log"

[ $fail -eq 0 ] || { echo "--- logs"; tail -n 20 "$logdir"/*.log; }
exit $fail
