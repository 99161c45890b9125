#!/usr/bin/env bash
# Installs the dependencies, builds the program and starts its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${KVO_JOBS:-2}"
if [ -x build/app/velmora-editor ]; then
  exec build/app/velmora-editor "$@"
fi
echo "The connection editor is not built yet; the libraries and their tests are (run scripts/test.sh)."
