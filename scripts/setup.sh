#!/usr/bin/env bash
# Sets up everything the project needs on a fresh Debian machine: a CPython
# (3.13 where it can be had), the project virtual environment .venv, the build
# and test dependencies from PyPI, and the extension module built and
# installed into .venv. Safe to run again: it only does what is missing.
#
#   ZEL_SANITIZE=1  build the module with AddressSanitizer + UBSan instead
set -euo pipefail
cd "$(dirname "$0")/.."

log() { echo "[setup] $*"; }

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else return 1; fi
}

apt_updated=0
apt_install() {
  command -v apt-get >/dev/null 2>&1 || return 1
  if [ "$apt_updated" = 0 ]; then
    as_root apt-get update -qq >/dev/null 2>&1 || true
    apt_updated=1
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null 2>&1
}

apt_has() {
  command -v apt-cache >/dev/null 2>&1 || return 1
  apt-cache policy "$1" 2>/dev/null | grep -q 'Candidate: [0-9]'
}

# Looks a package up, refreshing the package lists once if it is not known.
apt_has_fresh() {
  apt_has "$1" && return 0
  command -v apt-get >/dev/null 2>&1 || return 1
  if [ "$apt_updated" = 0 ]; then
    as_root apt-get update -qq >/dev/null 2>&1 || true
    apt_updated=1
  fi
  apt_has "$1"
}

# A usable interpreter can make a venv and has its C headers.
usable_python() {
  "$1" - <<'PY' >/dev/null 2>&1
import os, sys, sysconfig, ensurepip, venv
assert sys.version_info >= (3, 11)
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
PY
}

# Real interpreters of one version, in the order they are preferred: Debian's
# /usr/bin, pyenv's installed versions (the binaries themselves: pyenv's shims
# fail whenever pyenv's global version is another one), then PATH, resolving
# a pyenv shim to nothing.
candidates_for() {
  local version=$1 root dir found
  echo "/usr/bin/python$version"
  root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
  for dir in $(ls -d "$root/versions/$version"* 2>/dev/null | sort -rV); do
    echo "$dir/bin/python$version"
  done
  found=$(command -v "python$version" 2>/dev/null || true)
  case "$found" in */shims/*|"") ;; *) echo "$found" ;; esac
}

pick_python() {
  local version candidate
  if [ ! -x /usr/bin/python3.13 ] && apt_has_fresh python3.13; then
    log "installing CPython 3.13 from Debian" >&2
    apt_install python3.13 python3.13-venv python3.13-dev || true
  fi
  for version in 3.13 3.12 3.11; do
    while IFS= read -r candidate; do
      [ -n "$candidate" ] && [ -x "$candidate" ] || continue
      if ! usable_python "$candidate" && [ "${candidate#/usr/bin/}" != "$candidate" ]; then
        apt_install "python$version-venv" "python$version-dev" || true
      fi
      if usable_python "$candidate"; then
        echo "$candidate"
        return 0
      fi
    done < <(candidates_for "$version")
  done
  return 1
}

# The interpreter is chosen afresh on every run, so that a .venv made from an
# older Python by an earlier run is rebuilt once 3.13 can be had.
python_bin=$(pick_python) || { echo "[setup] no CPython 3.11 or newer with venv and headers found" >&2; exit 1; }
python_version=$("$python_bin" -c 'import platform; print(platform.python_version())')
case "$python_version" in
  3.13.*) log "using CPython $python_version ($python_bin)" ;;
  *) log "NOTE: CPython 3.13 is not available on this machine; building for CPython $python_version ($python_bin) instead" ;;
esac

if [ ! -x .venv/bin/python ] || [ "$(cat .venv/.zel-python 2>/dev/null)" != "$python_bin" ]; then
  log "creating .venv"
  rm -rf .venv
  "$python_bin" -m venv .venv
  echo "$python_bin" > .venv/.zel-python
fi

if ! .venv/bin/python -c 'import numpy, scipy, pybind11, scikit_build_core, pytest, hypothesis, tqdm, matplotlib, distributed, MDAnalysis, MDAnalysisTests, pandas, pyarrow, ase, mypy, ruff' >/dev/null 2>&1; then
  log "installing Python dependencies into .venv"
  .venv/bin/python -m pip install -q --disable-pip-version-check --upgrade pip
  .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
fi

build_args=(--config-settings=build-dir=build/release)
if [ "${ZEL_SANITIZE:-0}" = 1 ]; then
  build_args=(--config-settings=build-dir=build/sanitize --config-settings=cmake.define.ZEL_SANITIZE=ON --config-settings=cmake.build-type=RelWithDebInfo)
  log "building the module with AddressSanitizer + UndefinedBehaviorSanitizer"
else
  log "building the module (optimised)"
fi
mkdir -p build
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps \
  "${build_args[@]}" . >build/pip-install.log 2>&1 || { cat build/pip-install.log >&2; exit 1; }
source scripts/sanitizer_env.sh
module_path=$(env "${sanitizer_env[@]}" .venv/bin/python -c 'import _zel_cpp; print(_zel_cpp.__file__)') || { echo "[setup] the built module does not import" >&2; exit 1; }
log "module installed: $module_path"
