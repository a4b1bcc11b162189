#!/usr/bin/env bash
# Installs what building and running need, builds, and runs the proxy in the
# foreground on 127.0.0.1 with the shipped configuration. Logs go to standard
# output and to run/ in the source tree, the disk store of the cache to
# run/cache; modules are loaded from run/modules.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --run
bash scripts/build.sh build
mkdir -p run/cache run/modules
exec build/corvadine -f -c conf/corvadine.xml -s conf/section.xml -l run/corvadine.log \
  -a run/access.log -e run/extended.log -r run/performance.log -m "$PWD/run/modules" "$@"
