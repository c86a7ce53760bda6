#!/usr/bin/env bash
# The install target as an operator uses it: install into a fresh prefix, then start each
# installed program without a config.conf and expect a clean, one-line refusal.
set -euo pipefail
build_dir=$1
prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
for f in bin/murvonode bin/channelnode bin/channelctl bin/murvo-probe-standin bin/murvo-telegram-standin bin/murvo-health-pages \
         lib/systemd/system/murvonode.service lib/systemd/system/channelnode.service \
         share/murvo/config.conf.example share/murvo/logging.conf share/murvo/schema.sql; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

cp "$prefix/share/murvo/logging.conf" "$work/logging.conf"
cd "$work"
check() {  # program, expected status, expected stderr
  local status=0
  "$prefix/bin/$1" "${@:4}" </dev/null >out.txt 2>err.txt || status=$?
  if [ "$status" -ne "$2" ] || [ "$(cat err.txt)" != "$3" ]; then
    echo "$1: status $status, stderr: $(cat err.txt)"; exit 1
  fi
}
check murvonode 2 "config.conf: cannot open: No such file or directory"
check channelnode 2 "config.conf: cannot open: No such file or directory"
check channelctl 1 "channelctl: publish: config.conf: cannot open: No such file or directory" publish
echo "install test passed"
