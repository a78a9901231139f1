# shellcheck shell=bash
# Shared by the release checks (sourced).
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fail() { echo "$(basename "$0"): $*" >&2; exit 1; }
