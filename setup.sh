#!/usr/bin/env bash
# Installs what trevik needs on a Debian 12 machine and builds it into build/.
# Idempotent and non-interactive; stops at the first failing step and names it.
set -Eeuo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

STEP="start"
trap 'echo "setup.sh: step failed: ${STEP}" >&2' ERR
step() { STEP="$1"; echo "==> $1"; }

SUDO=()
if [ "$(id -u)" != "0" ]; then SUDO=(sudo); fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  libsqlite3-dev sqlite3 libzstd-dev zstd zlib1g-dev libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libssl-dev libicu-dev libre2-dev libcpp-httplib-dev libboost-dev nettle-dev
  libgtest-dev libgmock-dev libbenchmark-dev universal-ctags
  # The build patches two grammar scanners (src/syntax/grammar_patches).
  patch
  # Test corpora: real source trees the declaration-rule tests extract
  # (Rust, Go and Ruby standard libraries, a PHP library, the JDK's src.zip).
  rust-src golang-1.19-src libruby3.1 php-phpseclib openjdk-17-source unzip
  # The dashboard's browser test drives Debian's chromium.
  chromium
  # Benchmark comparison for the text-search stand-in.
  ripgrep
  # Benchmarks on a large C code base: glibc's source tarball.
  glibc-source
  # Code bases of the search-quality benchmark: two small PHP libraries.
  php-composer-semver php-dragonmantank-cron-expression
  # The chunker's corpus test and benchmark read the Python standard library.
  libpython3.11-stdlib
  # scip-python asks pip for the installed packages of the indexed project.
  python3-pip
  # The sanitizer build and the fuzz targets: clang with its sanitizer and
  # libFuzzer runtimes, and llvm-symbolizer for readable reports.
  clang libclang-rt-14-dev llvm
  # The linker of every build (several times faster than ld.bfd).
  lld
)

step "apt packages"
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

step "node >= 20 and npm"
# The grammar packages and the SCIP indexers come from npm and run on node.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "setup.sh: node (20 or later) and npm are needed — install Node.js 20+ with npm" \
    "(https://nodejs.org/en/download, or the NodeSource packages for Debian), then run setup.sh again" >&2
  exit 1
fi
node_major="$(node -p 'process.versions.node.split(".")[0]')"
if [ "${node_major}" -lt 20 ]; then
  echo "setup.sh: node $(node --version) is too old: install Node.js 20 or later" \
    "(https://nodejs.org/en/download, or the NodeSource packages for Debian), then run setup.sh again" >&2
  exit 1
fi

# npm ci replaces node_modules whole (and so reconfigures and relinks the
# build): skip it when node_modules was installed from this very lock file.
if [ -f package-lock.json ]; then
  lock_sum="$(sha256sum package-lock.json | cut -d' ' -f1)"
  if [ "$(cat node_modules/.installed-lock.sha256 2>/dev/null)" = "$lock_sum" ]; then
    step "npm ci (node_modules matches package-lock.json: skipped)"
  else
    step "npm ci"
    npm ci --ignore-scripts --no-audit --no-fund
    echo "$lock_sum" > node_modules/.installed-lock.sha256
  fi
fi

step "cmake configure"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREVIK_WERROR="${TREVIK_WERROR:-OFF}" \
  -DCMAKE_UNITY_BUILD="${TREVIK_UNITY_BUILD:-OFF}"

step "cmake build"
cmake --build build

STEP="done"
echo "==> setup complete"
echo "programs (trevik and the stand-in tools) are in $(pwd)/build/bin; add it to PATH,"
echo "or install them: cmake --install build --prefix ~/.local   (then ~/.local/bin on PATH)"
