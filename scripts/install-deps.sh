#!/usr/bin/env bash
# The one list of what Korvante needs to build, run and test: Debian packages through apt-get,
# npm packages through `npm ci` against the committed lock file. Safe to run again: it installs
# only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(
  build-essential cmake ninja-build pkg-config git
  libbrotli-dev brotli libssl-dev libpng-dev libicu-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  libboost-dev zlib1g-dev nlohmann-json3-dev libsqlite3-dev sqlite3 libsodium-dev
  libpq-dev postgresql
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format clang libclang-rt-14-dev
  imagemagick icnsutils binutils-mingw-w64-x86-64
  chromium fonts-noto-color-emoji xvfb xauth xdotool x11-utils
  wrk nginx-light curl nodejs procps poppler-utils
)

missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm
fi

if [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
