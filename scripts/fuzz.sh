#!/usr/bin/env bash
# Runs every fuzz target of a fuzzing build for a while each.
#   fuzz.sh BUILD_DIR [SECONDS_PER_TARGET [TARGET]]
# Each target keeps its growing corpus in BUILD_DIR/fuzz-corpus/<target>,
# seeded from the project's sample drawings (and the shared corpus's small
# files beside the project) for the page target and from example
# configurations for the configuration target; a target that builds its
# pages from the bytes starts from nothing. A finding stops the target
# and leaves its crash-* file in BUILD_DIR/fuzz-findings.
set -euo pipefail
build=${1:?usage: fuzz.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
only=${3:-}
root=$(cd "$(dirname "$0")/.." && pwd)
findings="$build/fuzz-findings"
mkdir -p "$findings"

seed_page="$build/fuzz-corpus/fuzz_page"
seed_config="$build/fuzz-corpus/fuzz_config"
mkdir -p "$seed_page" "$seed_config"
cp -n "$root"/samples/*.pdf "$seed_page"/ 2>/dev/null || true
if [ -d "$root/../shared/corpus" ]; then
  find "$root/../shared/corpus" -name '*.pdf' -size -200k -exec cp -n {} "$seed_page"/ \;
fi
printf '%s' '{"pdf": "plan.pdf", "outdir": "out", "pages": [0, 2], "scale": "1:50", "version": "both"}' \
  > "$seed_config/full.json"
printf '%s' '{"pdf": "a.pdf", "units": "cm", "layers": "pdf", "scan": "auto", "wide": false}' \
  > "$seed_config/options.json"

# Leaks inside the libraries we link are not findings: see the file.
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

status=0
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  [ -z "$only" ] || [ "$name" = "$only" ] || continue
  echo "== $name for ${seconds}s"
  mkdir -p "$build/fuzz-corpus/$name"
  # A page that takes more than 60 s under the sanitizers counts as a hang.
  "$target" -max_total_time="$seconds" -timeout=60 -report_slow_units=30 -rss_limit_mb=4096 -max_len=2000000 \
      -artifact_prefix="$findings/$name-" -print_final_stats=1 "$build/fuzz-corpus/$name" 2>&1 |
      grep -E '^(#[0-9]+[[:space:]]*DONE|stat::|==[0-9]+==ERROR|SUMMARY|INFO: Running with|.*Test unit written)' || true
  # Slow units (beyond -report_slow_units) are notes, not findings.
  if ls "$findings/$name-"{crash,leak,timeout,oom}-* >/dev/null 2>&1; then
    echo "findings of $name in $findings"
    status=1
  fi
done
exit $status
