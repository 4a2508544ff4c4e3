#!/usr/bin/env bash
# Fetches Debian's lua-cjson source package into DEST (once), checks its files
# against the package's own checksums, unpacks the upstream sources and
# applies our patch (out-of-memory as the interpreter's memory error, sizes
# checked against the buffers' int limit, per-call buffers freed after an
# error, and a reset of the settings for the next script).
#   scripts/lib/fetch-cjson.sh DEST PATCH
# Leaves DEST/src with the patched sources and DEST/.patched on success.
# Nothing fetched here is committed: DEST lives under the build directory.
set -euo pipefail
dest=$1
patch_file=$2
pkg=lua-cjson
version=2.1.0+dfsg-2.2
orig=${pkg}_2.1.0+dfsg.orig.tar.gz
topdir=lua-cjson-2.1.0+dfsg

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
  echo "fetch-cjson: $orig does not match the checksum of $dsc" >&2
  exit 1
fi

# Debian's own patches touch only the package's tests; its library is built
# from lua_cjson.c, strbuf.c and fpconv.c, as ours is.
tar -xzf "$dest/dl/$orig" -C "$dest"
mv "$dest/$topdir" "$dest/src"
patch -s -p1 -d "$dest" < "$patch_file"
touch "$dest/.patched"
