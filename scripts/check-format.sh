#!/usr/bin/env bash
# Fails when a C++ source differs from what .clang-format makes of it.
source "$(dirname "$0")/setup.sh"
vorn_install_missing clang-format-19
cd "$vorn_root"
git ls-files '*.cpp' '*.hpp' | xargs clang-format-19 --dry-run --Werror
