#!/usr/bin/env bash
# The one list of what Korvante needs, in two sets: Debian packages through apt-get, npm
# packages through `npm ci` against the committed lock file. Installs only what is missing, so
# it is safe to run again. Installing needs root or sudo.
#
#   install-deps.sh run    what building and running the service and the client need (run.sh)
#   install-deps.sh test   that and the test tool-chain (test.sh; the default)
#   install-deps.sh npm    only the npm packages, when the lock file is newer than them (the node
#                          test suites' set-up)
set -euo pipefail
cd "$(dirname "$0")/.."
set_name=${1:-test}

# Building (the configuration looks for GoogleTest and node, which the tests use) and running.
run_packages=(
  build-essential cmake ninja-build pkg-config git
  libbrotli-dev libssl-dev libpng-dev libicu-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  libboost-dev zlib1g-dev nlohmann-json3-dev libsqlite3-dev libsodium-dev libpq-dev
  libgtest-dev libgmock-dev nodejs curl
)
# The tests, the fuzz targets and the benchmarks on top of that.
test_packages=(
  postgresql sqlite3 brotli
  libbenchmark-dev
  clang-format clang libclang-rt-14-dev
  imagemagick icnsutils binutils-mingw-w64-x86-64
  chromium fonts-noto-color-emoji xvfb xauth xdotool x11-utils openbox
  wrk nginx-light procps poppler-utils npm
)

sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"

# Whether the `node` first on PATH is version 18 or later (what the npm packages of the tests
# accept).
node_fits() {
  local version
  version=$(node --version 2>/dev/null) || return 1
  version=${version#v}
  [ "${version%%.*}" -ge 18 ] 2>/dev/null
}

install_debian() {
  local missing=() pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  # A node of 18 or later from elsewhere serves as well as Debian's package, and so does the npm
  # that comes with it; without one, Debian's nodejs (18) is installed.
  if node_fits; then missing=("${missing[@]/nodejs/}"); fi
  if node_fits && command -v npm >/dev/null 2>&1; then missing=("${missing[@]/npm/}"); fi
  read -r -a missing <<<"${missing[*]}"
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "install-deps: installing ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

install_npm() {
  [ -f package-lock.json ] || return 0
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
}

case $set_name in
  run) install_debian "${run_packages[@]}" ;;
  test)
    install_debian "${run_packages[@]}" "${test_packages[@]}"
    if ! node_fits; then
      echo "install-deps: the node first on PATH is $(node --version 2>/dev/null || echo missing);" \
        "the tests need 18 or later, as Debian's nodejs in /usr/bin is" >&2
      exit 1
    fi
    install_npm
    ;;
  npm) install_npm ;;
  *)
    echo "usage: install-deps.sh [run|test|npm]" >&2
    exit 2
    ;;
esac
