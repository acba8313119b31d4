#!/usr/bin/env bash
# Checks the project's own C++ files (tracked or new, not ignored; so nothing
# generated under build*/): clang-format differences against .clang-format and
# clang-tidy findings against .clang-tidy, through the compilation database of
# a configured build. Every source must be in that database, so the build must
# include the end-to-end tests and benchmarks. Prints each finding, then a count
# per file; exits 1 when there are any.
#   tools/style-check.sh [build-dir]     (default: build; STYLE_JOBS, default nproc)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${STYLE_JOBS:-$(nproc)}
dirs='context|platform|src|tests|bench|tools'

if [ ! -f "$build/compile_commands.json" ]; then
  echo "style-check: $build/compile_commands.json is missing (configure $build first)" >&2
  exit 2
fi
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' |
  grep -E "^($dirs)/" | sort -u)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "== clang-format (${#files[@]} files)"
clang-format --dry-run -Werror "${files[@]}" >/dev/null 2>"$out/format"
grep -E '^[^ ].*: (error|warning):' "$out/format" | sed -E 's/ \[-Wclang-format-violations\]$//' \
  >"$out/format-list"
format_count=$(wc -l <"$out/format-list")

# Only the translation units of the project's own sources; headers are checked
# through them, each finding counted once.
grep -oE '"file": "[^"]*"' "$build/compile_commands.json" | sed -E 's/^"file": "(.*)"$/\1/' |
  sort -u >"$out/database"
sources=()
missing=()
for f in "${files[@]}"; do
  [[ $f == *.cpp ]] || continue
  if grep -qxF "$PWD/$f" "$out/database"; then sources+=("$f"); else missing+=("$f"); fi
done

echo "== clang-tidy (${#sources[@]} sources, $jobs at a time)"
# One file per call so the slowest ones spread over the jobs; a file's output
# goes to its own file so parallel runs do not interleave.
mkdir "$out/tidy"
printf '%s\n' "${sources[@]}" |
  xargs -P "$jobs" -I{} sh -c 'o="$4/$(echo "$3" | tr / _)"
    clang-tidy -p "$1" --quiet --header-filter="$2" "$3" >"$o.txt" 2>"$o.err" || echo "$3" >"$o.failed"' \
    _ "$build" "^$PWD/($dirs)/" {} "$out/tidy"
# Findings with their check name and source line, each once; the notes that
# explain an analyzer path are left out (STYLE_VERBOSE=1 shows the full output).
cat "$out/tidy"/*.txt 2>/dev/null >"$out/tidy-all"
grep -E "^$PWD/($dirs)/.*: (warning|error):" "$out/tidy-all" | sed -E "s|^$PWD/||" |
  sort -u | sort -t: -k1,1 -k2,2n -k3,3n >"$out/tidy-list"
# A file clang-tidy could not analyse (a compiler error, in whatever header)
# counts as a finding too.
cat "$out/tidy"/*.failed 2>/dev/null | sort >"$out/tidy-failed"
tidy_count=$(($(wc -l <"$out/tidy-list") + $(wc -l <"$out/tidy-failed")))

if [ -n "${STYLE_VERBOSE:-}" ]; then
  cat "$out/format" "$out/tidy-all" "$out/tidy"/*.err
fi
if [ "$format_count" -gt 0 ]; then
  echo "-- not formatted (clang-format -i <file>):"
  cat "$out/format-list"
fi
if [ "$tidy_count" -gt 0 ]; then
  echo "-- clang-tidy findings:"
  cat "$out/tidy-list"
fi
if [ -s "$out/tidy-failed" ]; then
  echo "-- clang-tidy could not analyse (STYLE_VERBOSE=1 shows why):"
  cat "$out/tidy-failed"
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "-- not checked by clang-tidy (not in $build/compile_commands.json):"
  printf '%s\n' "${missing[@]}"
fi
if [ $((format_count + tidy_count)) -gt 0 ]; then
  echo "-- per file:"
  cut -d: -f1 "$out/format-list" "$out/tidy-list" "$out/tidy-failed" | sort | uniq -c | sort -rn
fi
echo "clang-format: $format_count finding(s); clang-tidy: $tidy_count finding(s);" \
  "${#missing[@]} source(s) outside the compile database (${SECONDS}s)"
[ "$format_count" -eq 0 ] && [ "$tidy_count" -eq 0 ] && [ "${#missing[@]}" -eq 0 ]
