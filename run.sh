#!/usr/bin/env bash
# Installs what is missing, builds Glowmark and runs it. Arguments are passed to glowmark.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target glowmark
exec ./build/Glowmark.app/Contents/MacOS/glowmark "$@"
