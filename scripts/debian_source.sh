# Sourced by the fetch scripts: debian_fetch OUT LABEL NAME PACKAGE VERSION [--patched] MEMBER...
# downloads Debian's source package PACKAGE=VERSION and unpacks the members (paths below the
# upstream tarball's top directory; "." for all of it) into OUT/src/NAME, once. With
# --patched, the package's own patches (debian/patches/series, applied in order) are applied
# on top, so the tree is the source as Debian builds it; the package's debian/ directory is
# kept beside it in OUT/src/NAME/debian.
debian_fetch() {
  local out=$1 label=$2 name=$3 pkg=$4 ver=$5; shift 5
  local patched=0
  if [ "${1:-}" = --patched ]; then patched=1; shift; fi
  local dest="$out/src/$name"
  [ -e "$dest/.done" ] && return 0
  # Builds started side by side (make -j, the host and image builds) fetch one at a time:
  # the first fetches, the others find its .done once they hold the lock.
  local lock
  exec {lock}>"$out/src/.fetch.lock"
  flock "$lock"
  if [ -e "$dest/.done" ]; then exec {lock}>&-; return 0; fi
  rm -rf "$dest" "$out/src/dl-$name"
  mkdir -p "$out/src/dl-$name" "$dest"
  (cd "$out/src/dl-$name" && apt-get source --download-only -qq "$pkg=$ver" >/dev/null 2>&1) || {
    echo "$label: could not fetch source package $pkg=$ver" >&2; exit 1; }
  local tarball
  tarball=$(ls "$out/src/dl-$name"/*.orig.tar.* | grep -v '\.asc$' | head -1)
  local top
  top=$( (tar tf "$tarball" || true) | head -1 | cut -d/ -f1)
  local members=()
  for m in "$@"; do [ "$m" = . ] && members+=("$top") || members+=("$top/$m"); done
  tar xf "$tarball" -C "$dest" --strip-components=1 "${members[@]}"
  if [ $patched = 1 ]; then
    local debian
    debian=$(ls "$out/src/dl-$name"/*.debian.tar.* | head -1)
    tar xf "$debian" -C "$dest"
    local p
    for p in $(sed -e 's/#.*//' "$dest/debian/patches/series"); do
      patch -d "$dest" -p1 -s -N <"$dest/debian/patches/$p" >/dev/null || {
        echo "$label: $pkg's patch $p does not apply" >&2; exit 1; }
    done
  fi
  rm -rf "$out/src/dl-$name"
  touch "$dest/.done"
  exec {lock}>&-
}
