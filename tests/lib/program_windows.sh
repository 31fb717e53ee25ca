# Shell helpers of the desktop tests that drive the program itself: its windows found by
# title, class and size, and a check that reports each step. Sourced, never run.
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; fail=1; fi; }
wait_for() { local i; for i in $(seq 100); do eval "$1" && return 0; sleep 0.1; done; return 1; }
title='Vocalith — 说话，不要打字'
# The tray icon carries the same title and class, so windows are told apart by size too.
main_windows() { main_windows_of "$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null)"; }
main_windows_of() {
  local w width
  for w in $1; do
    width=$(xdotool getwindowgeometry "$w" 2>/dev/null | awk '/Geometry:/{split($2, g, "x"); print g[1]}')
    xprop -id "$w" WM_CLASS 2>/dev/null | grep -q '"Vocalith"$' && [ "${width:-0}" -gt 64 ] && echo "$w"
  done
}
visible_main() { [ -n "$(main_windows)" ]; }
close_main() { xdotool windowactivate --sync "$(main_windows | head -n1)" key --clearmodifiers alt+F4; }
# The XEmbed icon carries the main window's title and class; it is the small one.
tray_icon() {
  local w width
  for w in $(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null); do
    width=$(xdotool getwindowgeometry "$w" 2>/dev/null | awk '/Geometry:/{split($2, g, "x"); print g[1]}')
    [ -n "$width" ] && [ "$width" -le 64 ] && echo "$w"
  done | tail -n1
}
# No GLib critical or toolkit warning in the given logs.
quiet_toolkit() { ! grep -q -e '-CRITICAL' -e 'Gtk-WARNING' -e 'Gdk-WARNING' "$@"; }
