#!/usr/bin/env bash
# scripts/demo and scripts/test: --help answers without building, and a job limit reaches the build (and
# the tests), checked on a copy of the two scripts with cmake and ctest standing in as recorders.
#   scriptjobs.sh SOURCE_DIR
set -euo pipefail
source=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/repo/scripts" "$dir/bin"
cp "$source/scripts/demo" "$source/scripts/test" "$source/scripts/jobs.bash" "$dir/repo/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$dir/repo/scripts/setup-deps"
for tool in cmake ctest; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$dir" >"$dir/bin/$tool"
done
chmod +x "$dir/repo/scripts/setup-deps" "$dir/bin/cmake" "$dir/bin/ctest"
cores=$(nproc)
failures=0

# SCRIPT ARGUMENTS | the exit status | a line its output holds | the build's call | ctest's call
# ("-" where the tool must not be called; the demo stops after its build, with no programs in the copy).
while IFS='|' read -r script arguments status says build tests; do
  rm -f "$dir/calls"
  code=0
  # shellcheck disable=SC2086
  out=$(PATH="$dir/bin:$PATH" "$dir/repo/scripts/$script" $arguments 2>&1) || code=$?
  calls=$(cat "$dir/calls" 2>/dev/null || true)
  got_build=$(grep '^cmake --build' <<<"$calls" || echo -)
  got_tests=$(grep '^ctest' <<<"$calls" || echo -)
  tests=${tests//CORES/$cores}
  if [ "$status" = fails ] && [ "$code" != 0 ]; then code=fails; fi
  if [ "$code" != "$status" ] || ! grep -qF -- "$says" <<<"$out" || [ "$got_build" != "$build" ] ||
      [ "$got_tests" != "$tests" ]; then
    echo "scripts/$script $arguments: exit $code, build \"$got_build\", tests \"$got_tests\", said:"
    echo "$out"
    failures=$((failures + 1))
  fi
done <<'CASES'
test|--help|0|-j N|-|-
test|-h|0|any further arguments go to ctest|-|-
demo|--help|0|-j N|-|-
test|-j3 -L core|0||cmake --build build --target test-programs -j 3|ctest --test-dir build --output-on-failure -j 3 -L core
test|--jobs 2|0||cmake --build build --target test-programs -j 2|ctest --test-dir build --output-on-failure -j 2
test||0||cmake --build build --target test-programs|ctest --test-dir build --output-on-failure -j CORES
test|-j0|2|the job limit is a number from 1, not "0"|-|-
test|-j|2|the job limit is a number from 1, not ""|-|-
demo|-j 3|fails||cmake --build build --target demo-programs -j 3|-
demo|--jobs=x|2|the job limit is a number from 1, not "x"|-|-
demo|--jobs=3|fails||cmake --build build --target demo-programs -j 3|-
test|--jobs=3 -L core|0||cmake --build build --target test-programs -j 3|ctest --test-dir build --output-on-failure -j 3 -L core
test|--jobs=x|2|the job limit is a number from 1, not "x"|-|-
demo|-jx|2|the job limit is a number from 1, not "x"|-|-
demo|--bogus|2|scripts/demo --help lists them|-|-
CASES
[ "$failures" = 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "every case passed"
