#!/usr/bin/env bash
# The install target as an operator uses it: install into a fresh prefix (never the one the build
# was configured with), check that the systemd units name the programs in that prefix, then start
# each installed program without a config.conf and expect a clean, one-line refusal.
set -euo pipefail
build_dir=$1
prefix=$(mktemp -d)
other_prefix=$(mktemp -d)
stage=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$other_prefix" "$stage" "$work"' EXIT
fail() { echo "install test: $1"; exit 1; }

cmake --install "$build_dir" --prefix "$prefix" >/dev/null 2>"$work/install.err"
for f in bin/murvonode bin/channelnode bin/channelctl bin/murvo-probe-standin bin/murvo-telegram-standin bin/murvo-health-pages \
         lib/systemd/system/murvonode.service lib/systemd/system/channelnode.service \
         share/murvo/config.conf.example share/murvo/logging.conf share/murvo/logging.journal.conf share/murvo/schema.sql \
         share/doc/murvo/README.md share/doc/murvo/operations.md; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done

# Each unit names what it runs and documents where this installation put them.
expect_unit() {  # unit file, prefix the unit must name
  local unit=$1 named=$2 name expected
  name=$(basename "$unit" .service)
  for expected in \
      "ExecStart=$named/bin/$name" \
      "WorkingDirectory=/var/lib/murvo/$name" \
      "ReadWritePaths=/var/lib/murvo/$name" \
      "Documentation=file://$named/share/doc/murvo/operations.md file://$named/share/doc/murvo/README.md" \
      "Type=notify" "WatchdogSec=60"; do
    grep -qxF -- "$expected" "$unit" || { cat "$unit"; fail "$unit: no line '$expected'"; }
  done
  ! grep -q "@" "$unit" || { grep "@" "$unit"; fail "$unit: a placeholder is left"; }
}
for name in murvonode channelnode; do
  expect_unit "$prefix/lib/systemd/system/$name.service" "$prefix"
done

# Units under a prefix systemd does not read: the install says where they went and how to link
# them. A staged install names the prefix; one where systemd looks says nothing of it.
expect_link_hint() {  # stderr of the install, the prefix it named
  local expected="  systemctl link $2/lib/systemd/system/murvonode.service $2/lib/systemd/system/channelnode.service"
  grep -qF "systemd units installed in $2/lib/systemd/system, which systemd does not read; make them known with:" "$1" &&
    grep -qxF -- "$expected" "$1" || { cat "$1"; fail "the install does not say how to link the units in $2"; }
}
expect_link_hint "$work/install.err" "$prefix"
DESTDIR=$stage cmake --install "$build_dir" --prefix /opt/murvo >/dev/null 2>"$work/install.err"
expect_link_hint "$work/install.err" /opt/murvo
DESTDIR=$stage cmake --install "$build_dir" --prefix /usr >/dev/null 2>"$work/install.err"
! grep -q "systemctl link" "$work/install.err" || { cat "$work/install.err"; fail "a link hint for /usr"; }

# A second install of the same build into another prefix names that one: the paths are decided at
# install time. A staged install (DESTDIR, as packages are built) names the prefix, not the stage.
cmake --install "$build_dir" --prefix "$other_prefix" >/dev/null 2>&1
for name in murvonode channelnode; do
  expect_unit "$other_prefix/lib/systemd/system/$name.service" "$other_prefix"
  expect_unit "$stage/opt/murvo/lib/systemd/system/$name.service" /opt/murvo
done

# systemd's own reading of the units, where this machine has it. It checks that ExecStart exists
# and is executable (exit status 1 otherwise) and reports keys it cannot parse, naming the file.
# Left aside: what it says about other units of this machine (the targets named in After=) and
# about what deployment creates (the murvo user and group, /var/lib/murvo).
if command -v systemd-analyze >/dev/null; then
  for name in murvonode channelnode; do
    unit="$prefix/lib/systemd/system/$name.service"
    status=0
    report=$(systemd-analyze verify "$unit" 2>&1) || status=$?
    [ "$status" -eq 0 ] || { echo "$report"; fail "systemd-analyze verify $name.service: status $status"; }
    ! grep -F "$name.service" <<<"$report" | grep -viE "user|group|/var/lib/murvo" ||
      fail "systemd-analyze verify reports problems in $name.service"
  done
else
  echo "install test: no systemd-analyze on this machine; units not verified by systemd"
fi

cp "$prefix/share/murvo/logging.conf" "$work/logging.conf"
cd "$work"
check() {  # program, expected status, expected stderr
  local status=0
  "$prefix/bin/$1" "${@:4}" </dev/null >out.txt 2>err.txt || status=$?
  if [ "$status" -ne "$2" ] || [ "$(cat err.txt)" != "$3" ]; then
    fail "$1: status $status, stderr: $(cat err.txt)"
  fi
}
check murvonode 2 "config.conf: cannot open: No such file or directory"
check channelnode 2 "config.conf: cannot open: No such file or directory"
check channelctl 2 "channelctl: publish: config.conf: cannot open: No such file or directory" publish
echo "install test passed"
