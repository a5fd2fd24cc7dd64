# Shared by ./run, ./test and scripts/fuzz.sh: installs what the build needs on a
# Debian machine (only what is missing), then configures and builds.
#
# Settings, read when vorn_build runs: VORN_BUILD_DIR (default build),
# VORN_CXX (default g++), VORN_CMAKE_ARGS (extra configure arguments).
set -euo pipefail

vorn_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

vorn_install_missing() {
  local missing=()
  local package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  if ((${#missing[@]} == 0)); then
    return
  fi
  echo "Installing missing packages: ${missing[*]}" >&2
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "${missing[@]}"
}

vorn_build_dir() {
  echo "${VORN_BUILD_DIR:-$vorn_root/build}"
}

# vorn_build [TARGET...]: configures and builds the named targets, or all.
vorn_build() {
  local compiler=${VORN_CXX:-g++}
  local packages=(cmake ninja-build g++ catch2 libtbb-dev libbenchmark-dev libcli11-dev
    libssl-dev nlohmann-json3-dev libprotobuf-dev protobuf-compiler libsqlite3-dev
    python3-distributed)
  if [[ $compiler == clang++-19 ]]; then
    # The sanitizer and fuzzer runtimes come with clang's runtime package.
    packages+=(clang-19 libclang-rt-19-dev)
  fi
  vorn_install_missing "${packages[@]}"
  local extra=()
  if [[ -n ${VORN_CMAKE_ARGS:-} ]]; then
    read -r -a extra <<<"$VORN_CMAKE_ARGS"
  fi
  local targets=()
  if (($# > 0)); then
    targets=(--target "$@")
  fi
  echo "Configuring $(vorn_build_dir) with $compiler" >&2
  cmake -S "$vorn_root" -B "$(vorn_build_dir)" -G Ninja \
    -DCMAKE_CXX_COMPILER="$compiler" "${extra[@]}" >/dev/null
  echo "Building ${*:-everything}" >&2
  cmake --build "$(vorn_build_dir)" --parallel "$(nproc)" "${targets[@]}"
}

# vorn_install_browser: Debian's Chromium, Node.js (when the machine has none)
# and the pinned npm driver the page tests use; no browser is downloaded.
vorn_install_browser() {
  local packages=(chromium)
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
  fi
  vorn_install_missing "${packages[@]}"
  local tests=$vorn_root/vorn-profile/tests/browser
  if [[ ! -d $tests/node_modules/playwright-core ||
    $tests/package-lock.json -nt $tests/node_modules/.package-lock.json ]]; then
    echo "Installing the browser tests' driver (npm ci)" >&2
    (cd "$tests" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >&2)
  fi
}
