#!/usr/bin/env bash
# Checks the project's own C++ files: clang-format differences (against
# .clang-format) and clang-tidy findings (against .clang-tidy, through the
# compilation database of a configured build). Prints the findings and a count
# per file; exits 1 when there are any.
#   tools/style-check.sh [build-dir]     (default: build)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${STYLE_JOBS:-4}

mapfile -t files < <(git ls-files -- 'context/*.cpp' 'context/*.h' 'src/*.cpp' 'src/*.h' \
  'platform/*.cpp' 'platform/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' \
  'tools/*.cpp' 'tools/*.h')
if [ ! -f "$build/compile_commands.json" ]; then
  echo "style-check: $build/compile_commands.json is missing (configure $build first)" >&2
  exit 2
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "== clang-format"
clang-format --dry-run -Werror "${files[@]}" 2>"$out/format" >/dev/null
grep -E '^[^ ].*: (error|warning):' "$out/format" | cut -d: -f1 | sort | uniq -c | sort -rn
format_count=$(grep -cE '^[^ ].*: (error|warning):' "$out/format")

echo "== clang-tidy"
# Only the translation units of the project's own sources; headers are checked
# through them (HeaderFilterRegex in .clang-tidy), each finding counted once.
sources=()
for f in "${files[@]}"; do
  case $f in *.cpp) grep -q "\"file\": \"$PWD/$f\"" "$build/compile_commands.json" && sources+=("$f") ;; esac
done
printf '%s\n' "${sources[@]}" |
  xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet 2>/dev/null >"$out/tidy"
grep -E "^$PWD/.*: (warning|error):" "$out/tidy" | sort -u >"$out/tidy-findings"
sed -E "s|^$PWD/||" "$out/tidy-findings" | cut -d: -f1 | sort | uniq -c | sort -rn
sed -E "s|^$PWD/||" "$out/tidy-findings" >"$out/tidy-list"
tidy_count=$(wc -l <"$out/tidy-findings")

if [ -n "${STYLE_VERBOSE:-}" ]; then
  cat "$out/format" "$out/tidy-list"
fi
echo "clang-format: $format_count finding(s); clang-tidy: $tidy_count finding(s)"
[ "$format_count" -eq 0 ] && [ "$tidy_count" -eq 0 ]
