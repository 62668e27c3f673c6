#!/usr/bin/env bash
# Runs every test of the package:
#   1. the native tests of the R-free core (GoogleTest), at the default
#      optimisation and again at -O3 -march=native;
#   2. the R tests (testthat) against the package installed with R's flags;
#   3. on a CPU with fused multiply-add, the exactness tests again against
#      the package installed with -O3 -march=native, after checking that the
#      compiler emitted no fused instruction.
# Needs R, cmake and GoogleTest.  Builds in a temporary folder and leaves the
# source tree as it found it.
#
# MAKEFLAGS, when it holds -jN, sets how many compilers run at once (for the
# package and the native tests alike); two by default.  KELVORA_LIB names a
# library that already holds kelvora built with R's flags, for the R tests
# of step 2 in place of an installation of their own (.ci/run passes the one
# it checks).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export NOT_CRAN=true
jobs=$(sed -nE 's/(^|.* )-j *([0-9]+).*/\2/p' <<<"${MAKEFLAGS:-}")
jobs=${jobs:-2}
export MAKEFLAGS="${MAKEFLAGS:--j$jobs}"
total_pass=0
total_fail=0
timings=()

timed() {  # label, command...: runs the command and notes its seconds
  local label=$1 start=$SECONDS
  shift
  "$@"
  timings+=("$label $((SECONDS - start)) s")
}

count() {  # adds "passed failed" from the last line of a log to the totals
  read -r p f < <(tail -n 1 "$1")
  total_pass=$((total_pass + p))
  total_fail=$((total_fail + f))
}

native_suite() {  # name, extra flags
  echo "== native tests ($1)"
  cmake -S "$root/tests/native" -B "$work/native-$1" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$2" > /dev/null
  cmake --build "$work/native-$1" -j "$jobs" > "$work/native-$1.log" 2>&1 ||
    { cat "$work/native-$1.log"; exit 1; }
  local status=0
  "$work/native-$1/native_tests" --gtest_brief=1 > "$work/gtest-$1.log" 2>&1 ||
    status=$?
  cat "$work/gtest-$1.log"
  local ran failed
  ran=$(sed -n 's/.*\[==========\] \([0-9]*\) tests\? from.*ran.*/\1/p' \
    "$work/gtest-$1.log")
  failed=$(sed -n 's/.*\[  FAILED  \] \([0-9]*\) tests\?, listed.*/\1/p' \
    "$work/gtest-$1.log")
  failed=${failed:-0}
  echo "$((ran - failed)) $failed" > "$work/count-native-$1"
  count "$work/count-native-$1"
  [ "$status" -eq 0 ] || { echo "native tests ($1) failed"; exit 1; }
}

install_pkg() {  # library, user Makevars (or empty)
  mkdir -p "$1"
  if ! R_MAKEVARS_USER="${2:-/dev/null}" R CMD INSTALL --preclean --clean \
       --no-test-load --library="$1" "$root" > "$1.log" 2>&1; then
    cat "$1.log"
    exit 1
  fi
}

r_suite() {  # name, library, testthat filter (or empty)
  echo "== R tests ($1)"
  R_LIBS="$2" Rscript -e '
    args <- commandArgs(TRUE)
    filter <- if (nzchar(args[2])) args[2] else NULL
    res <- as.data.frame(testthat::test_dir(
      file.path(args[1], "tests", "testthat"), package = "kelvora",
      load_package = "installed", filter = filter, reporter = "summary",
      stop_on_failure = FALSE))
    failed <- sum(res$failed) + sum(res$error)
    writeLines(paste(sum(res$passed), failed), args[3])
    if (failed > 0) quit(status = 1)
  ' "$root" "${3:-}" "$work/count-r-$1"
  count "$work/count-r-$1"
}

timed "native tests (default)" native_suite default ""

if [ -n "${KELVORA_LIB:-}" ]; then
  [ -f "$KELVORA_LIB/kelvora/libs/kelvora.so" ] ||
    { echo "KELVORA_LIB ($KELVORA_LIB) holds no installed kelvora"; exit 1; }
  lib=$KELVORA_LIB
else
  lib=$work/lib
  timed "install (default)" install_pkg "$lib"
fi
timed "R tests (default)" r_suite default "$lib"

if grep -qw fma /proc/cpuinfo || [ "$(uname -m)" = aarch64 ]; then
  timed "native tests (native)" native_suite native "-O3 -march=native"
  printf 'CXXFLAGS = -O3 -march=native\nCXX17FLAGS = -O3 -march=native\n' \
    > "$work/native.mk"
  timed "install (native)" install_pkg "$work/lib-native" "$work/native.mk"
  so="$work/lib-native/kelvora/libs/kelvora.so"
  fused=$(objdump -d "$so" |
    grep -cE '\s(vfn?m(add|sub)[0-9a-z]*|fn?m(add|sub)|fml[as])\s' || true)
  echo "== fused multiply-add instructions in the -O3 -march=native build: $fused"
  [ "$fused" -eq 0 ] || { echo "the compiler fused floating-point operations"; exit 1; }
  timed "R tests (native)" r_suite native "$work/lib-native" exact
else
  echo "== no fused multiply-add on this CPU: the -O3 -march=native pass is skipped"
fi

echo "== timings: $(IFS=,; echo "${timings[*]}" | sed 's/,/, /g')"
echo "all tests: $total_pass passed, $total_fail failed"
[ "$total_fail" -eq 0 ]
