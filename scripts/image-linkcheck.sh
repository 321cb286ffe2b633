#!/usr/bin/env bash
# Links every object of the image build, the kernel library in whole, and reports undefined
# symbols that scripts/image-undefined.txt does not allow and every symbol defined twice (the
# linker's duplicate-symbol error). Then checks that no object refers to a symbol weakly, or
# defines one weakly or both inline and out of line (scripts/image-symcheck.py): a weak
# reference makes what runs depend on what is linked, and such a definition gives way to
# another without an error, so a stand-in and its owner could both be linked; and that no two
# headers define one function (scripts/inline-defcheck.py).
# Usage: image-linkcheck.sh IMGDIR
set -euo pipefail
img=${1:-build/image}
allow=scripts/image-undefined.txt
# The objects of the architecture's current sources (an object left behind by a removed
# source must not take part). The vDSO's sources are linked apart, into its own image.
arch_objs=$(find arch/powerpc -path arch/powerpc/kernel/vdso32 -prune -o \( -name '*.cpp' -o -name '*.S' \) -print | sort | sed "s|^|$img/obj/|; s|\$|.o|")
# The link places no small data (an empty list of its sections): it looks at the symbols alone,
# and every object linked whole would hold more variables of the listed names than fit there.
smalldir=$(mktemp -d)
trap 'rm -rf "$smalldir"' EXIT
: >"$smalldir/small-data.lds"
out=$(ld.lld -m elf32ppc -T arch/powerpc/kernel/varnu.lds -L "$smalldir" -o "$img/linkcheck.elf" $arch_objs \
        --whole-archive "$img/libkernel.a" --no-whole-archive "$img/libfdt.a" "$img/libz.a" "$img/libzstd.a" "$img/libgmp.a" "$img/liblzma.a" "$img/liblzmasdk.a" --error-limit=0 2>&1 || true)
rm -f "$img/linkcheck.elf"
missing=$(grep -o 'undefined symbol: .*' <<<"$out" | sed 's/^undefined symbol: //' | sort -u || true)
other=$(grep 'error:' <<<"$out" | grep -v 'undefined symbol' || true)
bad=()
while IFS= read -r sym; do
  [ -n "$sym" ] || continue
  ok=0
  while IFS= read -r pat; do
    case "$pat" in ''|'#'*) continue ;; esac
    if [ "${pat: -1}" = "(" ]; then
      [[ "$sym" == "$pat"* ]] && ok=1
    else
      [ "$sym" = "$pat" ] && ok=1
    fi
    [ $ok = 1 ] && break
  done <"$allow"
  [ $ok = 1 ] || bad+=("$sym")
done <<<"$missing"
if [ -n "$other" ] || [ ${#bad[@]} -gt 0 ]; then
  [ -n "$other" ] && echo "$other"
  for s in "${bad[@]}"; do echo "undefined in the image: $s"; done
  exit 1
fi
# The objects of the current sources only, as above.
dirs=$(for d in init kernel lib mm fs ipc security crypto block drivers net arch/powerpc tests/kernel; do
         [ -d "$d" ] && echo "$d"; done)
objs=$(find $dirs -path arch/powerpc/kernel/vdso32 -prune -o \( -name '*.cpp' -o -name '*.S' \) -print | sort | sed "s|^|$img/obj/|; s|\$|.o|")
python3 scripts/image-symcheck.py $objs || exit 1
# Inline definitions that reach the objects from two headers are one symbol with two bodies,
# which the object check cannot tell from one body seen twice: the headers are checked.
python3 scripts/inline-defcheck.py || exit 1
echo "image link check: every library object links ($(grep -c . <<<"$missing" || true) undefined symbols allowed by $allow)"
