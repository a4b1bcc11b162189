#!/usr/bin/env bash
# Installs what is missing, builds, and runs the proxy in the foreground on
# 127.0.0.1 with the shipped configuration. Logs go to standard output and
# to run/ in the source tree, the disk store of the cache to run/cache.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build
mkdir -p run/cache
exec build/corvadine -f -c conf/corvadine.xml -s conf/section.xml -l run/corvadine.log \
  -a run/access.log -e run/extended.log -r run/performance.log -m "$PWD/run/modules" "$@"
