/* A module someone else left beside the page channel: when a web process loads it, it leaves a
 * mark in the file named by VL_PLANTED_MARKER. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void leave_mark(void) {
  const char* marker = getenv("VL_PLANTED_MARKER");
  if (!marker) return;
  int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

void webkit_web_extension_initialize(void* extension) { (void)extension; }
