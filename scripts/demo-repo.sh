#!/usr/bin/env bash
# Fills <root>/repo_store with a local package repository that holds one demo
# `hox-daemon` package, so a `solo` install runs its whole road on this machine:
# the device configuration comes from the store, the package is installed under
# <root>/services and its start script runs a stand-in daemon for a while.
set -euo pipefail
root="${1:?usage: demo-repo.sh <root>}"
fid="9tGpLNnDpa8deXEk2NaWGccEu4yFQ2DjwDQnTxKkBtCx"
store="$root/repo_store"
mkdir -p "$store/$fid"
cat > "$store/device-config.toml" <<TOML
[[service]]
id = "5aSixgLwnWbmPFXUt4WqVqDDHsvGwUZFGX5A6QmNzcEX"
name = "hox-daemon"
fid = "$fid/pkg.zip"
version = "1.0.0"
enable = true
target_state = "Run"
TOML
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat > "$work/package.cfg" <<'JSON'
{"scripts":{"start":"sh {root}/start.sh"},"version":"1.0.0"}
JSON
cat > "$work/start.sh" <<'SH'
# Stand-in daemon: records its pid and stays up for two minutes.
echo $$ > daemon.pid
exec sleep 120
SH
python3 - "$work" "$store/$fid/pkg.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as z:
    for name in ("package.cfg", "start.sh"):
        z.write(f"{sys.argv[1]}/{name}", name)
PY
