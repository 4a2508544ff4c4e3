#!/usr/bin/env bash
# Fetches one of Debian's source packages into DEST (once), checks its
# upstream tarball against the package's own checksums, unpacks the sources
# and applies our patches in the order given:
#   scripts/lib/fetch-debian-source.sh DEST PACKAGE VERSION ORIG SRCDIR PATCH...
# VERSION is the Debian version, ORIG the upstream tarball's file name and
# SRCDIR the directory in it that becomes DEST/src (lua-5.1.5/src for the
# interpreter, lua-cjson-2.1.0+dfsg for cjson). Leaves DEST/src with the
# patched sources and DEST/.patched on success. .patched records the names and
# checksums of the patches: when they change, the sources are unpacked and
# patched again (the download is kept). Nothing fetched here is committed:
# DEST lives under the build directory.
set -euo pipefail
dest=$1
pkg=$2
version=$3
orig=$4
srcdir=$5
shift 5
patches=("$@")
dsc="$dest/dl/${pkg}_${version}.dsc"

stamp=$(for p in "${patches[@]}"; do echo "$(basename "$p") $(sha256sum < "$p" | cut -d' ' -f1)"; done)
if [ -f "$dest/.patched" ] && [ "$(cat "$dest/.patched")" = "$stamp" ]; then
  exit 0
fi

# The upstream tarball must match the checksum the .dsc gives for it.
orig_checked() {
  [ -f "$dsc" ] && [ -f "$dest/dl/$orig" ] || return 1
  local want have
  want=$(awk '/^Checksums-Sha256:/ {f=1; next} /^[^ ]/ {f=0} f && $3 == "'"$orig"'" {print $1}' "$dsc")
  have=$(sha256sum "$dest/dl/$orig" | cut -d' ' -f1)
  [ -n "$want" ] && [ "$want" = "$have" ]
}

if ! orig_checked; then
  rm -rf "$dest"
  mkdir -p "$dest/apt/lists/partial" "$dest/apt/cache/archives/partial" "$dest/dl"

  # A private apt configuration with one deb-src entry for the suite of the
  # machine's own Debian release, so the machine's lists stay untouched. apt
  # checks the suite's signed Release file, the Sources index and the .dsc.
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian $suite main" > "$dest/apt/sources.list"
  apt_opts=(
    -o "Dir::Etc::SourceList=$dest/apt/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=$dest/apt/lists" -o "Dir::Cache=$dest/apt/cache"
    -o "Debug::NoLocking=1" -o "APT::Sandbox::User=$(id -un)"
  )
  apt-get -qq "${apt_opts[@]}" update
  (cd "$dest/dl" && apt-get -qq "${apt_opts[@]}" source --download-only "$pkg=$version")
  if ! orig_checked; then
    echo "fetch-debian-source: $orig does not match the checksum of $dsc" >&2
    exit 1
  fi
fi

top=${srcdir%%/*}
rm -rf "$dest/src" "$dest/$top" "$dest/.patched"
tar -xzf "$dest/dl/$orig" -C "$dest"
mv "$dest/$srcdir" "$dest/src"
rm -rf "$dest/$top"
for p in "${patches[@]}"; do
  patch -s -p1 -d "$dest" < "$p"
done
echo "$stamp" > "$dest/.patched"
