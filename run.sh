#!/usr/bin/env bash
# Installs what is missing, builds the program (not the tests: ./test.sh builds those), and
# starts it.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh default --target tvhf-converter
exec build/default/src/app/tvhf-converter
