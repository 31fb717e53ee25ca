/* The one window of an X test helper: titled, on this machine (WM_CLIENT_MACHINE), taking
 * the focus, mapped and waited for until the server says so. `protocols` (may be NULL when
 * `count` is 0) go into WM_PROTOCOLS. Returns the window. */
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

static Window map_test_window(Display *d, const char *title, int x, int y, Atom *protocols, int count) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, 480, 240, 0, 0, 0xFFFFFF);
  XTextProperty name;
  char *titles[] = {(char *)title};
  XStringListToTextProperty(titles, 1, &name);
  XSetWMProperties(d, w, &name, &name, NULL, 0, NULL, NULL, NULL);
  XFree(name.value);
  XWMHints hints = {.flags = InputHint, .input = True};
  XSetWMHints(d, w, &hints);
  if (count > 0) XSetWMProtocols(d, w, protocols, count);
  XSelectInput(d, w, KeyPressMask | StructureNotifyMask);
  XMapWindow(d, w);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MapNotify) break;
  }
  return w;
}
