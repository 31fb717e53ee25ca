# Shell helpers of the desktop tests that drive the program itself: its windows found by
# title, class and size, and a check that reports each step. Sourced, never run.
fail=0
check() { if eval "$2"; then echo "ok: $1"; else echo "FAIL: $1"; fail=1; fi; }
wait_for() { local i; for i in $(seq 100); do eval "$1" && return 0; sleep 0.1; done; return 1; }
# A window search, asked again when a window vanished under it: xdotool then dies of an X
# error (BadWindow) with the status of "nothing found", and windows come and go while the
# program and its web processes start. Status 1: nothing matched; 2: it kept failing.
xsearch() {
  local i out status err
  err=$(mktemp)
  for i in $(seq 20); do
    out=$(xdotool search "$@" 2>"$err")
    status=$?
    if ! grep -q 'X Error' "$err"; then
      rm -f "$err"
      [ -n "$out" ] && echo "$out"
      return $status
    fi
    sleep 0.05
  done
  rm -f "$err"
  return 2
}
title='Vocalith — 说话，不要打字'
# The tray icon carries the same title and class, so windows are told apart by size too.
main_windows() { main_windows_of "$(xsearch --onlyvisible --name "^$title\$")"; }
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
  for w in $(xsearch --onlyvisible --name "^$title\$"); do
    width=$(xdotool getwindowgeometry "$w" 2>/dev/null | awk '/Geometry:/{split($2, g, "x"); print g[1]}')
    [ -n "$width" ] && [ "$width" -le 64 ] && echo "$w"
  done | tail -n1
}
# No GLib critical or toolkit warning in the given logs.
quiet_toolkit() { ! grep -q -e '-CRITICAL' -e 'Gtk-WARNING' -e 'Gdk-WARNING' "$@"; }
