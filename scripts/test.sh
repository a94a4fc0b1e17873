#!/usr/bin/env bash
# Sets everything up (see setup.sh) and runs every test: the Python suite
# through the installed module, then the native GoogleTest suite under CTest.
#
#   ZEL_SANITIZE=1  run both suites with AddressSanitizer + UBSan builds
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || exit 1

status=0
sanitize=${ZEL_SANITIZE:-0}
# The native builds are the presets of CMakePresets.json.
preset=native-release
native_build=build/native
source scripts/sanitizer_env.sh
if [ "$sanitize" = 1 ]; then
  preset=native-sanitize
  native_build=build/native-sanitize
fi

echo "[test] Python suite"
env "${sanitizer_env[@]}" .venv/bin/python -m pytest -q -p no:cacheprovider tests/python "$@" || status=1

echo "[test] native suite"
if [ ! -f /usr/include/gtest/gtest.h ]; then
  echo "[test] installing GoogleTest (libgtest-dev)"
  if [ "$(id -u)" = 0 ]; then apt-get update -qq >/dev/null 2>&1; apt-get install -y -qq libgtest-dev >/dev/null 2>&1; fi
fi
if [ -f /usr/include/gtest/gtest.h ]; then
  export PATH="$PWD/.venv/bin:$PATH"
  if cmake --preset "$preset" >"$native_build.log" 2>&1 &&
     cmake --build --preset "$preset" >>"$native_build.log" 2>&1; then
    if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
         ctest --preset "$preset" >"$native_build/ctest.log" 2>&1; then
      tail -n 3 "$native_build/ctest.log"
    else
      status=1
      cat "$native_build/ctest.log"
    fi
  else
    cat "$native_build.log"; status=1
  fi
else
  echo "[test] GoogleTest could not be installed; native suite not run" >&2
  status=1
fi
exit $status
