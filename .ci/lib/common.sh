# Shared by the memory-safety runs (.ci/asan, .ci/valgrind, .ci/fuzz); sourced,
# never run.  The caller sets `run_name` first and runs from the repository
# root.

say() { printf '%s: %s\n' "$run_name" "$*"; }
die() {
  say "FAILED: $*"
  exit 1
}

# CI starts from a machine that has only what the project installs, so each
# run installs the Debian packages it needs; apt-get update runs only when
# something is missing, and then once.
need_debs() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  say "installing ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
}

need_testthat() {
  Rscript -e 'quit(status = !requireNamespace("testthat", quietly = TRUE))' ||
    need_debs r-cran-testthat
}

# A scratch directory for everything a run builds, removed on exit, so the
# tree stays as it was.  KEEP_WORK=1 keeps it for a post-mortem.
make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/kelvora-$run_name.XXXXXX")
  if [ "${KEEP_WORK:-0}" = 1 ]; then
    trap 'say "kept $work"' EXIT
  else
    trap 'rm -rf "$work"' EXIT
  fi
}

# R CMD INSTALL compiles inside the package's own src/, so the package is
# installed from a copy: the tracked and untracked files, without what
# .gitignore names (object files, earlier builds).
copy_package() {
  local dest=$1
  mkdir -p "$dest"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard |
      tar --null -T - --ignore-failed-read -cf - 2>/dev/null |
      tar -xf - -C "$dest"
  else
    tar --exclude=./.git -cf - . | tar -xf - -C "$dest"
  fi
}

# The testthat files to run, one a line, from tests/testthat.
testthat_files() {
  find tests/testthat -maxdepth 1 -name 'test*.R' -printf '%f\n' 2>/dev/null |
    sort
}

# Deals testthat files out to $1 R processes (fewer when there are fewer
# files; jobs is set to the number used), balanced by each file's seconds as
# last measured in the file $2 (lines "seconds name"; a file not listed
# there counts as its size in bytes over 200, about what the listed ones
# take): largest first, each to the process with the least so far.  Sets
# shard_files[i], the names for process i separated by spaces.
deal_files() {  # jobs, seconds file, files...
  jobs=$1
  local costs=$2 i lightest cost f listed
  shift 2
  [ "$jobs" -le "$#" ] || jobs=$#
  local -a shard_cost
  shard_files=()
  for ((i = 0; i < jobs; i++)); do shard_files[i]="" shard_cost[i]=0; done
  while read -r cost f; do
    lightest=0
    for ((i = 1; i < jobs; i++)); do
      [ "${shard_cost[i]}" -lt "${shard_cost[lightest]}" ] && lightest=$i
    done
    shard_files[lightest]+="$f "
    shard_cost[lightest]=$((shard_cost[lightest] + cost))
  done < <(for f in "$@"; do  # in tenths of a second
    listed=$(awk -v f="$f" '$2 == f { printf "%d", $1 * 10 + 0.5 }' \
      "$costs" 2>/dev/null || true)
    if [ -n "$listed" ]; then
      echo "$listed $f"
    else
      echo "$(($(stat -c %s "tests/testthat/$f") / 20)) $f"
    fi
  done | sort -rn)
}

# R's own reports of a crash that it caught before any tool could.
r_crash_pattern='\*\*\* caught (segfault|illegal operation|bus error) \*\*\*'

seconds_since() { echo $(($(date +%s) - $1)); }
