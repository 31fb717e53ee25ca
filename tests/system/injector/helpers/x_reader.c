/* An X client that reads its events on a thread of its own, for the desktop tests: its main
 * thread sleeps in select() for good, as a program whose main thread waits on something else
 * does, while the reader thread runs an event loop (poll on its X connection and a pipe) in a
 * window titled "Vocalith Reader". It takes no pings, and it is slow: each key costs it a
 * millisecond of work, so it falls behind a fast typist. Every character its keys type (the
 * keymap as Xlib holds it when the key is handled) goes, as UTF-8, to the file named by its
 * first argument; Return as a line feed. Prints "ready" once the window is mapped. */
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include "test_window.h"

static const char *out_path;

static void put_utf8(FILE *out, unsigned long c) {
  if (c < 0x80) {
    fputc((int)c, out);
  } else if (c < 0x800) {
    fputc((int)(0xC0 | (c >> 6)), out);
    fputc((int)(0x80 | (c & 0x3F)), out);
  } else if (c < 0x10000) {
    fputc((int)(0xE0 | (c >> 12)), out);
    fputc((int)(0x80 | ((c >> 6) & 0x3F)), out);
    fputc((int)(0x80 | (c & 0x3F)), out);
  } else {
    fputc((int)(0xF0 | (c >> 18)), out);
    fputc((int)(0x80 | ((c >> 12) & 0x3F)), out);
    fputc((int)(0x80 | ((c >> 6) & 0x3F)), out);
    fputc((int)(0x80 | (c & 0x3F)), out);
  }
}

/* The character a keysym types: Unicode keysyms, Latin-1 and Return. */
static unsigned long keysym_char(KeySym sym) {
  if (sym >= 0x01000000 && sym <= 0x0110FFFF) return sym - 0x01000000;
  if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return sym;
  if (sym == XK_Return || sym == XK_KP_Enter) return '\n';
  return 0;
}

static void work_a_millisecond(void) {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 1000000L);
}

static void *reader(void *arg) {
  (void)arg;
  Display *d = XOpenDisplay(NULL);
  if (!d) return NULL;
  FILE *out = fopen(out_path, "w");
  if (!out) return NULL;
  map_test_window(d, "Vocalith Reader", 200, 200, NULL, 0);
  printf("ready\n");
  fflush(stdout);
  int idle[2];
  if (pipe(idle) != 0) return NULL;
  for (;;) {
    if (XPending(d) == 0) {
      struct pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {idle[0], POLLIN, 0}};
      poll(fds, 2, -1);
      if (XPending(d) == 0) continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
    } else if (ev.type == KeyPress) {
      work_a_millisecond();
      KeySym sym = NoSymbol;
      char bytes[16];
      XLookupString(&ev.xkey, bytes, sizeof bytes, &sym, NULL);
      const unsigned long c = keysym_char(sym);
      if (c) {
        put_utf8(out, c);
        fflush(out);
      }
    }
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  out_path = argv[1];
  XInitThreads();
  pthread_t thread;
  if (pthread_create(&thread, NULL, reader, NULL) != 0) return 1;
  for (;;) select(0, NULL, NULL, NULL, NULL);
}
