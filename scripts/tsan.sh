#!/usr/bin/env bash
# ThreadSanitizer runs of the stages that work on several threads inside one
# call, by hand (too slow for CI):
#   1. the native GoogleTest suite under CTest (preset native-tsan);
#   2. the stage timer (bench/stage_timer.cpp, same preset) on crystal frames
#      written by bench/_common.py, with several thread counts, cage search
#      limits that run out inside a seed, and the structure analyses;
#   3. the Python modules _zel_cpp and _structure built with TSan (preset
#      tsan-module), loaded into the ordinary interpreter with libtsan
#      preloaded, called with threads and from 8 Python threads at once
#      (scripts/tsan_module.py).
# Any TSan report fails the script (halt_on_error=1 makes the process exit
# with 66; the logs are also searched for reports). Logs: build/native-tsan/.
set -uo pipefail
cd "$(dirname "$0")/.."

[ -x .venv/bin/python ] || bash scripts/setup.sh || exit 1
export PATH="$PWD/.venv/bin:$PATH"
export TSAN_OPTIONS="halt_on_error=1"
build=build/native-tsan
jobs=$(nproc 2>/dev/null || echo 2)
status=0
started=$SECONDS

step() { echo "[tsan] $* ($((SECONDS - started)) s)"; }

# Fails on a non-zero exit or a report in the log.
check() {  # check LOG COMMAND...
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1 || grep -q "WARNING: ThreadSanitizer\|ERROR: ThreadSanitizer" "$log"; then
    echo "[tsan] FAILED: $*" >&2
    cat "$log" >&2
    status=1
    return 1
  fi
}

if [ ! -f /usr/include/gtest/gtest.h ] && [ "$(id -u)" = 0 ]; then
  apt-get update -qq >/dev/null 2>&1
  apt-get install -y -qq libgtest-dev >/dev/null 2>&1
fi
if [ ! -f /usr/include/gtest/gtest.h ]; then
  echo "[tsan] GoogleTest (libgtest-dev) is missing" >&2
  exit 1
fi

step "building preset native-tsan"
mkdir -p build
if ! { cmake --preset native-tsan && cmake --build --preset native-tsan --parallel "$jobs"; } >"$build.log" 2>&1; then
  cat "$build.log" >&2
  exit 1
fi

step "native suite under CTest"
if check "$build/ctest.log" ctest --preset native-tsan --parallel "$jobs"; then
  tail -n 3 "$build/ctest.log"
fi

step "writing crystal frames"
frames=$build/frames
mkdir -p "$frames"
.venv/bin/python - "$frames" <<'EOF' || exit 1
import sys
from pathlib import Path

sys.path[:0] = ["bench", "tests"]
import _common
from support import hydrate_frames as hf

out = Path(sys.argv[1])
for name, structure, reps, guests in [("sI-8", "sI", (8, 8, 8), "all"), ("sII-3", "sII", (3, 3, 3), "all"),
                                      ("Ih", "Ih", (10, 6, 6), None)]:
    frame = hf.build_frame(structure, reps, seed=1, guests=guests).frame
    _common.write_native_frame(out / f"{name}.bin", frame)
    print(f"[tsan]   {name}: {len(frame['waters'])} waters")
EOF

# The sII limit runs out inside a seed (the parallel loop walks that seed
# again with the remaining budget); ice Ih with the default limits runs out of
# its 5 * 10^6 total states, having closed no cage. The complete search
# shares its seeds out over the same threads.
timer=$build/zel_stage_timer
runs=(
  "sI-8 --cages --threads 2"
  "sI-8 --cages --threads 3"
  "sI-8 --cages --threads 8"
  "sII-3 --cages --max-total 50000 --threads 3"
  "Ih --cages --threads 8"
  "sI-8 --cages --complete --threads 2"
  "sI-8 --cages --complete --threads 8"
  "sII-3 --cages --complete --threads 3"
  "sI-8 --structure --threads 8"
)
for run in "${runs[@]}"; do
  read -r frame args <<<"$run"
  step "stage timer $frame $args"
  # shellcheck disable=SC2086
  check "$build/timer.log" "$timer" "$frames/$frame.bin" $args --repeat 1 && cat "$build/timer.log"
done

step "building preset tsan-module"
if { cmake --preset tsan-module && cmake --build --preset tsan-module --parallel "$jobs"; } >build/tsan-module.log 2>&1; then
  step "Python modules under TSan"
  check "$build/module.log" env PYTHONPATH=build/tsan-module LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" \
    .venv/bin/python scripts/tsan_module.py && cat "$build/module.log"
else
  cat build/tsan-module.log >&2
  status=1
fi

step "done, $([ $status = 0 ] && echo clean || echo FAILED)"
exit $status
