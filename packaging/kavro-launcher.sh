#!/bin/sh
# The window for a desktop user: the program folder is the user's own data folder, since
# the installed program folder is not writable.
if [ -z "${KAVRO_HOME:-}" ]; then
  KAVRO_HOME="${XDG_DATA_HOME:-$HOME/.local/share}/kavro"
  export KAVRO_HOME
fi
mkdir -p "$KAVRO_HOME"
exec /usr/lib/kavro/kavro "$@"
