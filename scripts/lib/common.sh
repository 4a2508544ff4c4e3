# Shared by the scripts: installs what is missing on a Debian machine and
# configures/builds one of the three configurations (release, asan, tsan).
# Sourced, not run.

KELDO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Debian packages the build, the tests and the benchmarks need.
KELDO_PACKAGES=(
  g++ libtsan2 cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  liblzf-dev lua-bitop-dev patch debian-archive-keyring
)

keldo_ensure_packages() {
  local missing=() p
  for p in "${KELDO_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# keldo_build CONFIG [ninja targets...]: configure build/CONFIG once, then build.
keldo_build() {
  local config=$1; shift
  local dir="$KELDO_ROOT/build/$config"
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$KELDO_ROOT" -B "$dir" -G Ninja -DKELDO_CONFIG="$config" >/dev/null
  fi
  cmake --build "$dir" -- "$@"
}
