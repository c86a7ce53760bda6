#!/usr/bin/env bash
# The README's sandbox command as newcomers run it: twice in a row in sandbox/, then four demos at
# once from this checkout, each in a folder of its own. Each good run must show the failing nodes
# swapped, the spares' URLs in the route hashes and the alerts at the Telegram stand-in; one is
# kept running and explored with channelctl, then stopped; two have a component broken on purpose
# and must fail, naming the step that did not happen. Nothing may be left running.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
cleanup() {
  [ ! -d "$work/kept" ] || "$here/scripts/demo" --dir "$work/kept" --stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

die() { echo "sandbox test: $1"; exit 1; }
demo() {  # output file, arguments...
  local out=$1
  shift
  NO_COLOR=1 timeout 300 "$here/scripts/demo" "$@" >"$out" 2>&1
}
expect_story() {  # label, output file, demo folder
  local out=$2 block expected
  block=$(cat "$3/run/loopback-block") || { cat "$out"; die "$1: no run/loopback-block"; }
  [[ "$block" =~ ^127\.[0-9]+\.[0-9]+$ ]] || die "$1: '$block' is no loopback block"
  for expected in \
      "$block.12 failed and is retired" \
      "$block.13 failed and is retired" \
      "$block.12 不通节点数量：5 " \
      "http://$block.14:12000/check.html  访问不通" \
      "+ node $block.31 spare" \
      "every step happened"; do
    grep -qF -- "$expected" "$out" || { cat "$out"; die "$1: missing: $expected"; }
  done
  grep -qE -- "^  \+ hash alpha.example url2 http://${block//./\\.}\.2[12]:12346/alpha\.html\?k=" "$out" ||
    { cat "$out"; die "$1: the spare's URL is not in the route hash"; }
  for expected in "↳ 不通节点数量:" "↳ 访问不通:" "↳ 北京 上海 广州 深圳 成都:"; do
    [ "$(grep -cF -- "$expected" "$out")" = 1 ] || { cat "$out"; die "$1: not explained exactly once: $expected"; }
  done
  grep -qE -- "^  (\[[ 0-9]+%\] |build/ is up to date)" "$out" || { cat "$out"; die "$1: no build progress"; }
}
expect_failure() {  # label, status, output file, step
  [ "$2" -ne 0 ] || { cat "$3"; die "$1: exited 0 with a broken component"; }
  grep -qF -- "demo failed: step \"$4\" did not happen" "$3" || { cat "$3"; die "$1: the failed step is not named"; }
  ! grep -qF "every step happened" "$3" || die "$1: claims that every step happened"
}

for round in 1 2; do
  demo "$work/round$round.txt" || { cat "$work/round$round.txt"; die "sandbox run $round failed"; }
  expect_story "round $round" "$work/round$round.txt" "$here/sandbox"
  echo "round $round passed"
done

# Side by side: one kept for exploring, one plain, two broken.
pids=()
demo "$work/kept.txt" --dir "$work/kept" --keep & pids+=($!)
demo "$work/plain.txt" --dir "$work/plain" & pids+=($!)
MURVO_DEMO_FAULT=probe-standin demo "$work/no-probe.txt" --dir "$work/no-probe" & pids+=($!)
MURVO_DEMO_FAULT=telegram-token demo "$work/no-alerts.txt" --dir "$work/no-alerts" & pids+=($!)
statuses=()
for pid in "${pids[@]}"; do status=0; wait "$pid" || status=$?; statuses+=("$status"); done
[ "${statuses[0]}" -eq 0 ] || { cat "$work/kept.txt"; die "kept run failed"; }
[ "${statuses[1]}" -eq 0 ] || { cat "$work/plain.txt"; die "plain run beside it failed"; }
expect_story "kept run" "$work/kept.txt" "$work/kept"
expect_story "plain run" "$work/plain.txt" "$work/plain"
[ "$(cat "$work/kept/run/loopback-block")" != "$(cat "$work/plain/run/loopback-block")" ] ||
  die "two runs side by side share a loopback block"
expect_failure "stand-in that cannot start" "${statuses[2]}" "$work/no-probe.txt" "probe service stand-in starts"
grep -qF -- "--key is refused" "$work/no-probe.txt" || { cat "$work/no-probe.txt"; die "the stand-in's reason is not shown"; }
expect_failure "alerts refused" "${statuses[3]}" "$work/no-alerts.txt" "scheduler's alerts arrive"
echo "four runs side by side passed"

# The kept sandbox answers channelctl as its output says, and its stand-ins hold no secret in
# their command lines.
kept_run="$work/kept/run"
grep -qF "cd $kept_run" "$work/kept.txt" || die "the kept run does not say where to run channelctl"
# What it recorded for --stop: its stand-ins and health pages, MariaDB and Redis.
mapfile -t kept_pids < <(cat "$kept_run/pids" "$work/kept/services/pids" | awk '{ print $2 }')
[ ${#kept_pids[@]} -eq 5 ] || die "the kept run recorded ${#kept_pids[@]} PIDs, not 5"
for pid in "${kept_pids[@]}"; do kill -0 "$pid" 2>/dev/null || die "kept process $pid is not running"; done
probe_key=$(sed -n 's/^probe_key = //p' "$kept_run/config.conf")
bot_token=$(sed -n 's/^bot_token = //p' "$kept_run/config.conf")
for pid in "${kept_pids[@]}"; do
  cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline")
  [[ "$cmdline" != *"$probe_key"* && "$cmdline" != *"$bot_token"* ]] || die "a secret is in the command line of $pid"
done
block=$(cat "$kept_run/loopback-block")
(
  cd "$kept_run"
  "$here/build/channelctl" info --id 101 | grep -qF '"channel_name":"shop-east"' || die "channelctl info found no channel 101"
  "$here/build/channelctl" swap "$block.11" >/dev/null || die "channelctl swap $block.11 failed"
  "$here/build/channelctl" history --node "$block.11" | grep -qF '"event":"swapped"' || die "channelctl history has no swap"
)
"$here/scripts/demo" --dir "$work/kept" --stop | grep -qF "stopped the sandbox in" || die "--stop stopped nothing"
for pid in "${kept_pids[@]}"; do ! kill -0 "$pid" 2>/dev/null || die "kept process $pid still runs after --stop"; done
echo "kept run explored and stopped"

# Every process of a demo works inside its folder (stand-ins and health pages in run/, MariaDB and
# Redis in their data folders under services/).
for pid_dir in /proc/[0-9]*; do
  cwd=$(readlink "$pid_dir/cwd" 2>/dev/null) || continue
  if [[ "$cwd" == "$work"/* || "$cwd" == "$here/sandbox"/* ]]; then
    die "left running: ${pid_dir#/proc/} ($(tr '\0' ' ' <"$pid_dir/cmdline"), in $cwd)"
  fi
done
echo "sandbox test passed"
