#!/usr/bin/env bash
# Rebuilds the module incrementally and installs it into .venv (same as setup).
exec bash "$(dirname "$0")/setup.sh" "$@"
