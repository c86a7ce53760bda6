#!/usr/bin/env bash
# The README's sandbox command, run twice as a newcomer would: each run must show the failing
# nodes swapped, the spares' URLs in the route hashes and the alerts at the Telegram stand-in.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT

for round in 1 2; do
  NO_COLOR=1 timeout 300 "$here/scripts/demo" >"$out" 2>&1 || { cat "$out"; echo "sandbox run $round failed"; exit 1; }
  for expected in \
      "127.0.0.12 failed and is retired" \
      "127.0.0.13 failed and is retired" \
      "127.0.0.12 不通节点数量：5 " \
      "http://127.0.0.14:12000/check.html  访问不通" \
      "+ node 127.0.0.31 spare"; do
    grep -qF -- "$expected" "$out" || { cat "$out"; echo "round $round: missing: $expected"; exit 1; }
  done
  grep -qE -- "^  \+ hash alpha.example url2 http://127\.0\.0\.2[12]:12346/alpha\.html\?k=" "$out" \
    || { cat "$out"; echo "round $round: the spare's URL is not in the route hash"; exit 1; }
done
if pgrep -f "$here/build/murvo-" >/dev/null || pgrep -f "$here/sandbox/services" >/dev/null; then
  echo "sandbox servers left running"; exit 1
fi
echo "sandbox test passed"
