#!/usr/bin/env bash
# Converts every PDF of a folder on one machine with GNU parallel: one engine
# process per job (a file, or with --per-page a page), its message lines kept
# per job, failed jobs retried or listed.
#
#   scripts/batch/convert-folder.sh [--per-page] [--jobs N] [--engine EXE] IN_DIR OUT_DIR
#
# OUT_DIR gets the DXF files, messages/<job>.jsonl (the engine's standard
# output), joblog.tsv (GNU parallel's record) and summary.tsv: one line per
# job, "job  exit  outcome  messages", outcome one of
#   ok        exit 0
#   failed    exit 1, still after the retries: the drawing (or page) failed
#   usage     exit 2: a wrong call, not retried
#   password  exit 3: the PDF needs a password, not retried (add "password")
#   killed    a signal (out of memory, time limit...), still after the retries
# Exits 0 when every job succeeded, 1 when any did not (listed on standard
# error). Retries: a job ending in exit 1 or a signal runs again, twice at most
# (RETRIES), since such failures can be passing (memory taken by other jobs).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ENGINE=${PLOTMILL:-$HERE/../../build/plotmill}
JOBS=$(nproc 2>/dev/null || echo 2)
PER_PAGE=0
RETRIES=${RETRIES:-2}
while [ $# -gt 0 ]; do
  case "$1" in
    --per-page) PER_PAGE=1; shift ;;
    --jobs) JOBS=$2; shift 2 ;;
    --engine) ENGINE=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] || { sed -n '2,21p' "$0" >&2; exit 2; }
IN=$(cd "$1" && pwd)
mkdir -p "$2/messages"
OUT=$(cd "$2" && pwd)
command -v parallel >/dev/null || { echo "GNU parallel is not installed (apt-get install parallel)" >&2; exit 2; }
ENGINE=$(cd "$(dirname "$ENGINE")" && pwd)/$(basename "$ENGINE")
export ENGINE OUT RETRIES

# One job: "<pdf>" or "<pdf><TAB><page index>". Its name: the PDF's name
# without ".pdf", and "_p<page number>" for a page.
run_job() {
  local pdf=$1 page=${2:-} name config code try
  name=$(basename "${pdf%.*}")
  if [ -n "$page" ]; then
    name="${name}_p$((page + 1))"
    # The engine names a page's files "<name>_p<number>" itself.
    config=$(python3 -c 'import json,sys; print(json.dumps({"pdf": sys.argv[1], "outdir": sys.argv[2], "pages": [int(sys.argv[3])]}))' "$pdf" "$OUT" "$page")
  else
    config=$(python3 -c 'import json,sys; print(json.dumps({"pdf": sys.argv[1], "outdir": sys.argv[2]}))' "$pdf" "$OUT")
  fi
  # Until the job records its end, it counts as killed.
  printf '%s\tkilled\n' "$name" >"$OUT/messages/$name.exit"
  for ((try = 0; try <= RETRIES; try++)); do
    code=0
    "$ENGINE" convert "$config" >"$OUT/messages/$name.jsonl" </dev/null || code=$?
    # 0 done, 2 usage, 3 password: final. 1 or a signal: worth another try.
    case $code in 0|2|3) break ;; esac
  done
  printf '%s\t%s\n' "$name" "$code" >"$OUT/messages/$name.exit"
  return "$code"
}
export -f run_job

jobs_list() {
  find -L "$IN" -maxdepth 1 -type f -iname '*.pdf' -print0 | sort -z | while IFS= read -r -d '' pdf; do
    if [ $PER_PAGE = 1 ]; then
      # The page count from `info`; a file it cannot read is one job, which then fails with its reason.
      n=$("$ENGINE" info "$pdf" </dev/null | python3 -c 'import json,sys
n = 0
for line in sys.stdin:
    kind, _, body = line.partition(" ")
    if kind == "INFO":
        n = json.loads(body).get("page_count", 0)
print(n)' || true)
      if [ "${n:-0}" -gt 0 ]; then
        for ((p = 0; p < n; p++)); do printf '%s\t%d\0' "$pdf" "$p"; done
      else
        printf '%s\0' "$pdf"
      fi
    else
      printf '%s\0' "$pdf"
    fi
  done
}

rm -f "$OUT"/messages/*.exit
jobs_list | parallel -0 --colsep '\t' --jobs "$JOBS" --joblog "$OUT/joblog.tsv" run_job {1} {2} || true

# The summary, from each job's recorded exit.
{
  printf 'job\texit\toutcome\tmessages\n'
  for f in "$OUT"/messages/*.exit; do
    [ -e "$f" ] || continue
    IFS=$'\t' read -r name code <"$f"
    case $code in
      0) outcome=ok ;; 1) outcome=failed ;; 2) outcome=usage ;; 3) outcome=password ;; *) outcome=killed ;;
    esac
    printf '%s\t%s\t%s\t%s\n' "$name" "$code" "$outcome" "messages/$name.jsonl"
  done
} >"$OUT/summary.tsv"
total=$(($(wc -l <"$OUT/summary.tsv") - 1))
bad=$(awk -F'\t' 'NR > 1 && $3 != "ok"' "$OUT/summary.tsv")
if [ -n "$bad" ]; then
  echo "$total jobs, $(printf '%s\n' "$bad" | wc -l) not converted:" >&2
  printf '%s\n' "$bad" >&2
  exit 1
fi
echo "$total jobs, all converted"
