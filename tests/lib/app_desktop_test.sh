#!/usr/bin/env bash
# The program as a user starts it (run inside scripts/with-desktop): the main window
# shows; a second start brings it forward and ends at once; "--minimized" shows no window;
# the tray menu's "quit" ends the process with status 0; with "close to the tray" off a
# closed main window is made again by the tray and by a second start; the folder picker
# opens and cancels. The toolkit logs no critical or warning meanwhile. Without an X
# display the start ends at once and says why.
# Usage: app_desktop_test.sh /path/to/vocalith
set -u
exe=$1
. "$(dirname "$0")/program_windows.sh"
# Mapped or not: a destroyed main window is found by neither.
existing_main() { main_windows_of "$(xsearch --name "^$title\$")"; }
gone_main() { [ -z "$(existing_main)" ]; }
main_has_focus() { [ "$(xdotool getwindowfocus getwindowname 2>/dev/null)" = "$title" ]; }
logdir=$(mktemp -d)

# 1. A normal start shows the main window; the pill exists but is not shown.
"$exe" >"$logdir/first.log" 2>&1 &
pid=$!
check "main window shown" "wait_for visible_main"
pill_exists() { xsearch --name '^Vocalith Pill$' >/dev/null; }
pill_hidden() { xsearch --onlyvisible --name '^Vocalith Pill$' >/dev/null; [ $? -eq 1 ]; }
check "pill window exists hidden" "wait_for pill_exists && pill_hidden"

# 2. Closing the main window keeps the program in the tray (minimizeToTray is on by
# default); a second start hands over and ends, and the main window comes back focused.
win=$(main_windows | head -n1)
size() { xdotool getwindowgeometry "$win" | awk '/Geometry:/{print $2}'; }
check "main window opens at 1060x720" "[ \"\$(size)\" = 1060x720 ]"
xdotool windowsize --sync "$win" 500 400 2>/dev/null; sleep 0.3
check "main window keeps its minimum 920x620" "[ \"\$(size)\" = 920x620 ]"
xdotool windowactivate --sync "$win" key --clearmodifiers alt+F4
check "closing the main window hides it" "wait_for '! visible_main'"
check "the process keeps running" "kill -0 $pid"
timeout 10 "$exe" --minimized >"$logdir/second.log" 2>&1
check "second start ends with status 0" "[ $? -eq 0 ]"
check "first instance still runs" "kill -0 $pid"
check "main window brought forward" "wait_for visible_main"
check "main window has the focus" "wait_for main_has_focus"

# 3. A left click on the tray icon brings the hidden main window back; the menu opens on a
# right click, and its quit item ends the process with status 0.
if [ "${WITH_DESKTOP_TRAY:-none}" != none ]; then
  icon=$(tray_icon)
  check "tray icon shown" "[ -n \"$icon\" ]"
  if [ -n "$icon" ]; then
    close_main
    check "closed again before the tray click" "wait_for '! visible_main'"
    xdotool mousemove --window "$icon" 10 10 click 1
    check "a left click on the tray icon shows the main window" "wait_for visible_main"
    xdotool mousemove --window "$icon" 10 10 click 3
    sleep 0.7
    # The menu opens under the icon with its items in order; the last one is "quit".
    xdotool key Up Return
  fi
  if wait_for "! kill -0 $pid 2>/dev/null"; then wait $pid; rc=$?; else kill $pid; wait $pid; rc=999; fi
  check "tray quit ends with status 0 (icon ${icon:-not found})" "[ $rc -eq 0 ]"
else
  kill $pid; wait $pid
fi

# 4. A minimized start shows no window at all, not even for a moment: the application in
# front keeps the focus and every key typed into it while the program starts.
letters=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz01
xterm -T vl-front -e sh -c "cat >'$logdir/typed.txt'" &
front_pid=$!
front_window() { xsearch --onlyvisible --name '^vl-front$' | head -n1; }
check "an editor in front" "wait_for '[ -n \"\$(front_window)\" ]'"
xdotool windowactivate --sync "$(front_window)"
xprop -root -spy _NET_ACTIVE_WINDOW >"$logdir/active.txt" 2>/dev/null &
spy_pid=$!
"$exe" --minimized >"$logdir/min.log" 2>&1 &
pid=$!
xdotool type --delay 12 "$letters"
xdotool key Return
check "minimized start loads its pages" "wait_for 'grep -q \"web page loaded: main\" $logdir/min.log'"
sleep 0.5
check "minimized start shows no window" "! visible_main"
check "minimized start: every key reached the editor in front" "wait_for '[ \"\$(cat $logdir/typed.txt)\" = $letters ]'"
main_id=$(printf '0x%x' "$(existing_main | head -n1)")
check "minimized start: the main window was never active" \
  "[ \"$main_id\" != 0x0 ] && ! grep -qi \"$main_id\\b\" $logdir/active.txt"
kill $spy_pid $front_pid $pid; wait $pid 2>/dev/null

# 5. With "close to the tray" off, closing the main window destroys it; a second start, the
# tray menu's first item ("打开 Vocalith 主面板") and a left click on the icon each make it
# again, shown and focused.
config_dir=${XDG_CONFIG_HOME:-$HOME/.config}/Vocalith
mkdir -p "$config_dir"
printf '{"minimizeToTray": false, "onboardingCompleted": true}\n' >"$config_dir/config.json"
"$exe" >"$logdir/notray.log" 2>&1 &
pid=$!
check "close to tray off: main window shown" "wait_for visible_main"
close_main
check "close to tray off: closing destroys the main window" "wait_for gone_main"
check "close to tray off: the process keeps running" "kill -0 $pid"
timeout 10 "$exe" >"$logdir/notray-second.log" 2>&1
check "close to tray off: a second start makes the main window again" "wait_for visible_main"
check "close to tray off: the new main window has the focus" "wait_for main_has_focus"
check "close to tray off: the new main window loads its page" "wait_for 'sed -n \"/window main made again/,\\\$p\" $logdir/notray.log | grep -q \"web page loaded: main\"'"
if [ "${WITH_DESKTOP_TRAY:-none}" != none ]; then
  icon=$(tray_icon)
  close_main
  check "close to tray off: closed again before the tray menu" "wait_for gone_main"
  xdotool mousemove --window "$icon" 10 10 click 3
  sleep 0.7
  xdotool key Down Return
  check "close to tray off: the tray menu's show makes the main window again" "wait_for visible_main"
  close_main
  check "close to tray off: closed again before the tray click" "wait_for gone_main"
  xdotool mousemove --window "$icon" 10 10 click 1
  check "close to tray off: a left click on the tray icon makes the main window again" "wait_for visible_main"
fi

# 6. The folder picker of the dictionary screen ("扫描本地纪要目录") opens over the main
# window and closes with Escape.
picker='选择包含会议纪要或 Markdown 笔记的文件夹'
picker_open() { xsearch --onlyvisible --name "^$picker\$" >/dev/null; }
# The page of the window made last has loaded.
page_ready() { grep -e "window main made again" -e "web page loaded: main" "$logdir/notray.log" | tail -n1 | grep -q "web page loaded"; }
check "the main window's page is ready for the folder picker" "wait_for page_ready"
win=$(main_windows | head -n1)
xdotool windowsize --sync "$win" 1060 720 2>/dev/null
xdotool windowactivate --sync "$win"
# The sidebar is fixed: its third navigation button is the dictionary.
xdotool mousemove --window "$win" 100 185 click 1
sleep 0.5
# The import card's first button; banners above the screen move it down.
open_picker() {
  local y
  for y in 175 235 295; do
    xdotool mousemove --window "$win" 770 "$y" click 1
    wait_for picker_open && return 0
  done
  return 1
}
if open_picker; then
  xdotool key --clearmodifiers Escape
  check "the folder picker closes with Escape" "wait_for '! picker_open'"
else
  check "the folder picker opens" false
fi
kill $pid; wait $pid 2>/dev/null

check "no GLib criticals or warnings from the toolkit" "quiet_toolkit \"$logdir\"/*.log"

# 7. Without an X display the start ends with status 1 and says which display is missing
# (no instance runs now, so each start gets as far as the display).
env -u DISPLAY "$exe" >"$logdir/unset.out" 2>&1
check "no DISPLAY: status 1" "[ $? -eq 1 ]"
check "no DISPLAY: says DISPLAY is not set" "grep -qx 'error while building Vocalith Linux application: cannot open the X display: DISPLAY is not set (Vocalith needs an X11 session or Xwayland)' $logdir/unset.out"
DISPLAY=:4711 "$exe" >"$logdir/unreachable.out" 2>&1
check "unreachable DISPLAY: status 1" "[ $? -eq 1 ]"
check "unreachable DISPLAY: names it" "grep -q 'cannot open the X display \":4711\" named by DISPLAY: no X server can be reached there' $logdir/unreachable.out"
check "no mention of Windows" "! grep -q Windows $logdir/unset.out $logdir/unreachable.out"

[ $fail -eq 0 ] || { echo "--- logs"; tail -n 20 "$logdir"/*.log; }
rm -rf "$logdir"
exit $fail
