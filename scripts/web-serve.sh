#!/usr/bin/env bash
# Builds the engine as WebAssembly (web/build.sh) and serves the designer on localhost.
#   ./run web [port]      then open http://localhost:PORT/ (default 8080); Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
bash scripts/deps.sh web
quietly "$zelk_logs/web-build.log" bash web/build.sh
grep -hE '^web' "$zelk_logs/web-build.log" || true
exec node web/serve.mjs "${1:-8080}"
