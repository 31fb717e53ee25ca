#!/bin/sh
# build_ui.sh UI_DIR LOG: builds the web UI; a failure is reported but does not fail the
# program's build, which then embeds the last good ui/dist (or the placeholder pages).
cd "$1" || exit 0
if ! npm run build --silent >"$2" 2>&1; then
  echo "warning: the web UI build failed (see $2); embedding what exists" >&2
fi
exit 0
