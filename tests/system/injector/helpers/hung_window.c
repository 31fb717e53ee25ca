/* A window whose program has stopped answering, for the desktop tests: it says it takes
 * _NET_WM_PING (in WM_PROTOCOLS, with its _NET_WM_PID), takes the focus, and then its only
 * thread sleeps in select() for good without reading another event, as a program stuck on
 * something else does. Its title is "Vocalith Hung Window". Prints "ready" once the window
 * is mapped. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <sys/select.h>
#include <unistd.h>

#include "test_window.h"

int main(void) {
  Display *d = XOpenDisplay(NULL);
  if (!d) return 1;
  Atom protocols[] = {XInternAtom(d, "WM_DELETE_WINDOW", False), XInternAtom(d, "_NET_WM_PING", False)};
  Window w = map_test_window(d, "Vocalith Hung Window", 240, 180, protocols, 2);
  long pid = (long)getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  (unsigned char *)&pid, 1);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  printf("ready\n");
  fflush(stdout);
  for (;;) select(0, NULL, NULL, NULL, NULL);
}
