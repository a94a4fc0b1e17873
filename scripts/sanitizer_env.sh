# Sourced by setup.sh and test.sh: the environment in which Python loads a
# module built with ZEL_SANITIZE=1. The interpreter itself is not
# instrumented, so the sanitizer runtimes are preloaded; leak checking is left
# to the native suite (the interpreter keeps memory alive at exit by design).
sanitizer_env=()
if [ "${ZEL_SANITIZE:-0}" = 1 ]; then
  sanitizer_env=(LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
                 ASAN_OPTIONS=detect_leaks=0
                 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1)
fi
