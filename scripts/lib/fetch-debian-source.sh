#!/usr/bin/env bash
# Fetches one of Debian's source packages into DEST (once), checks its
# upstream tarball against the package's own checksums, unpacks the upstream
# sources into DEST/src and applies our patch.
#   scripts/lib/fetch-debian-source.sh DEST PATCH PACKAGE VERSION ORIG TOPDIR
# VERSION is the Debian version, ORIG the upstream tarball's file name and
# TOPDIR the directory the tarball unpacks to. Used for lua-cjson; the same
# steps as fetch-lua.sh. Leaves DEST/src with the patched sources and
# DEST/.patched on success. Nothing fetched here is committed: DEST lives
# under the build directory.
set -euo pipefail
dest=$1
patch_file=$2
pkg=$3
version=$4
orig=$5
topdir=$6

if [ -f "$dest/.patched" ] && [ "$dest/.patched" -nt "$patch_file" ]; then
  exit 0
fi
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

# The upstream tarball must match the checksum the .dsc gives for it.
dsc="$dest/dl/${pkg}_${version}.dsc"
want=$(awk '/^Checksums-Sha256:/ {f=1; next} /^[^ ]/ {f=0} f && $3 == "'"$orig"'" {print $1}' "$dsc")
have=$(sha256sum "$dest/dl/$orig" | cut -d' ' -f1)
if [ -z "$want" ] || [ "$want" != "$have" ]; then
  echo "fetch-debian-source: $orig does not match the checksum of $dsc" >&2
  exit 1
fi

tar -xzf "$dest/dl/$orig" -C "$dest"
mv "$dest/$topdir" "$dest/src"
patch -s -p1 -d "$dest" < "$patch_file"
touch "$dest/.patched"
