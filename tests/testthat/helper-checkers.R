# .ci/valgrind sets KELVORA_UNDER_VALGRIND, since under memcheck every call
# runs some 40 times slower. A grid that only repeats native paths its
# first cases reach then runs those cases alone (checked_cases()); the
# ASan run and tests/run-all.sh still run every case. Tests in child R
# processes are left out there (skip_without_child()): valgrind does not
# follow them, so they would only repeat the suite that run-all.sh runs.
under_valgrind <- function() nzchar(Sys.getenv("KELVORA_UNDER_VALGRIND"))

checked_cases <- function(cases, keep = 1L) {
  if (under_valgrind()) utils::head(cases, keep) else cases
}
