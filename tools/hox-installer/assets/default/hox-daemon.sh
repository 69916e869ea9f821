#!/bin/sh
# Starts the node daemon from its installed service folder.
QUIL_ROOT="${QUIL_ROOT:-/quil}"
exec "$QUIL_ROOT/services/hox-daemon/hox-daemon" "$@"
