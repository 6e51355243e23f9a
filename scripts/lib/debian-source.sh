#!/usr/bin/env bash
# Fetches and unpacks Debian's own source package of an installed binary
# package, at the installed version, with Debian's patches applied.
#
#   scripts/lib/debian-source.sh <binary-package> <work-folder>
#
# Prints the path of the unpacked source tree on its last line. The tree is
# kept in <work-folder>/src/<source>-<version>/ and reused while the installed
# version stays the same.
#
# The machine's APT configuration is left alone: the source entries are made
# from its own binary entries (same archives, suites and keys, type deb-src)
# in a private APT folder inside <work-folder>, so no archive host is written
# anywhere but there. apt checks every file it fetches against the signed
# index of the archive, as it does for binary packages.
set -euo pipefail

package=${1:?binary package name}
work=${2:?work folder}
mkdir -p "$work"
work=$(cd "$work" && pwd)

read -r source version < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' "$package")
[ -n "$source" ] && [ -n "$version" ] || { echo "debian-source: $package is not installed" >&2; exit 1; }
upstream=${version#*:}
upstream=${upstream%-*}
tree="$work/src/$source-$upstream"
stamp="$tree/.debian-source-version"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ]; then
  echo "$tree"
  exit 0
fi

apt_root="$work/apt"
mkdir -p "$apt_root/sources.list.d" "$apt_root/lists/partial" "$apt_root/cache/archives/partial"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")

# The machine's binary entries of its own release, turned into source entries.
# Both formats are read: one-line .list files and deb822 .sources files.
sources="$apt_root/sources.list.d/machine.sources"
: >"$sources"
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$file" ] || continue
  sed -n -E "s/^[[:space:]]*deb([[:space:]]+(\[[^]]*\]))?[[:space:]]+([^[:space:]]+)[[:space:]]+(${codename}[^[:space:]]*)[[:space:]]+(.*)$/\2|\3|\4|\5/p" "$file" |
    while IFS='|' read -r options uri suite components; do
      signed=$(sed -n -E 's/.*signed-by=([^] ]+).*/\1/p' <<<"$options")
      {
        echo "Types: deb-src"
        echo "URIs: $uri"
        echo "Suites: $suite"
        echo "Components: $components"
        [ -n "$signed" ] && echo "Signed-By: $signed"
        echo
      } >>"$sources"
    done
done
for file in /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] || continue
  # One stanza at a time: keep those of type deb whose suites are this release's.
  awk -v codename="$codename" '
    function flush() {
      if (stanza != "" && types ~ /(^| )deb( |$)/ && suites ~ ("(^| )" codename)) {
        sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src", stanza)
        print stanza "\n"
      }
      stanza = ""; types = ""; suites = ""
    }
    /^[[:space:]]*$/ { flush(); next }
    /^#/ { next }
    {
      stanza = (stanza == "" ? $0 : stanza "\n" $0)
      if ($1 == "Types:") { types = $0; sub(/^Types:[[:space:]]*/, "", types) }
      if ($1 == "Suites:") { suites = $0; sub(/^Suites:[[:space:]]*/, "", suites) }
    }
    END { flush() }
  ' "$file" | sed '/^$/N;/^\n$/D' >>"$sources"
done
[ -s "$sources" ] || { echo "debian-source: no APT entries of release '$codename' on this machine" >&2; exit 1; }

apt_options=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$apt_root/sources.list.d"
  -o "Dir::State::Lists=$apt_root/lists"
  -o "Dir::Cache=$apt_root/cache"
  -o "APT::Sandbox::User=root"
)
if ! apt-cache "${apt_options[@]}" showsrc "$source" 2>/dev/null | grep -qx "Version: $version"; then
  apt-get "${apt_options[@]}" -qq update >&2
fi

download="$work/download"
mkdir -p "$download"
(cd "$download" && apt-get "${apt_options[@]}" -qq source --download-only "$source=$version" >&2)

rm -rf "$tree"
mkdir -p "$work/src"
dsc=$(ls "$download/${source}_${version#*:}.dsc")
# The archive's signed index has vouched for the files apt fetched; the
# .dsc's own signature cannot be checked without Debian's keyring package.
if ! dpkg-source -x "$dsc" "$tree" >"$work/dpkg-source.log" 2>&1; then
  cat "$work/dpkg-source.log" >&2
  exit 1
fi
echo "$version" >"$stamp"
echo "$tree"
