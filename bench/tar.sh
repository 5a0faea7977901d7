#!/bin/sh
# morvek tar against the system tar: create and extract a tree of 10,000 small
# files, then extract a 100 MB .tar.bz2 of 5,000 members plain, with -v and
# with member operands (each run decodes the archive once). Prints time ratios
# (best of 3) and checks every extraction against the source tree.
# Usage: bench/tar.sh [path/to/morvek] [files, default 10000] [bz2 MB, default 100]
set -eu
. "$(dirname "$0")/lib.sh"
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
FILES=${2:-10000}
MB=${3:-100}
command -v tar >/dev/null || { echo "needs tar"; exit 0; }
command -v bzip2 >/dev/null || { echo "needs bzip2"; exit 0; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"

# Tree: 100 folders of FILES/100 files, 1-3 KB each, cut from one text.
gen_text src.txt 4
mkdir tree
awk -v n="$FILES" 'BEGIN { for (d = 0; d < 100; d++) system("mkdir -p tree/d" d) }'
awk -v n="$FILES" 'BEGIN { srand(7); RS = "\0" } { text = $0 } END {
  for (i = 0; i < n; i++) {
    len = 1000 + int(rand() * 2000); off = 1 + int(rand() * (length(text) - len))
    f = "tree/d" (i % 100) "/f" i; printf "%s", substr(text, off, len) > f; close(f)
  }
}' src.txt

fresh() { rm -rf "$1" && mkdir "$1"; }
sys_c=$(best sh -c "tar -cf sys.tar tree")
our_c=$(best sh -c "'$MORVEK' tar -cf our.tar tree")
sys_x=$(best sh -c "rm -rf x && mkdir x && tar -xf sys.tar -C x")
our_x=$(best sh -c "rm -rf y && mkdir y && '$MORVEK' tar -xf our.tar -C y")
diff -r tree x/tree && diff -r tree y/tree
rm -rf x y

# 100 MB of text in 5,000 members.
per=$((MB * 1000000 / 5000))
gen_text big.txt "$MB"
mkdir -p bz
awk -v per="$per" 'BEGIN { RS = "\0" } { text = $0 } END {
  for (i = 0; i < 5000; i++) { f = "bz/m" i; printf "%s", substr(text, 1 + i * per, per) > f; close(f) }
}' big.txt
tar -cjf big.tar.bz2 bz
ops=$(awk 'BEGIN { for (i = 0; i < 5000; i += 50) printf " bz/m%d", i }')

sys_b=$(best sh -c "rm -rf x && mkdir x && tar -xjf big.tar.bz2 -C x")
our_b=$(best sh -c "rm -rf y && mkdir y && '$MORVEK' tar -xjf big.tar.bz2 -C y")
diff -r bz y/bz
sys_v=$(best sh -c "rm -rf x && mkdir x && tar -xvjf big.tar.bz2 -C x > /dev/null")
our_v=$(best sh -c "rm -rf y && mkdir y && '$MORVEK' tar -xvjf big.tar.bz2 -C y > /dev/null")
diff -r bz y/bz
sys_o=$(best sh -c "rm -rf x && mkdir x && tar -xjf big.tar.bz2 -C x $ops")
our_o=$(best sh -c "rm -rf y && mkdir y && '$MORVEK' tar -xjf big.tar.bz2 -C y $ops")
for m in $ops; do cmp "$m" "y/$m"; done

awk -v n="$FILES" -v sc="$sys_c" -v oc="$our_c" -v sx="$sys_x" -v ox="$our_x" -v sb="$sys_b" -v ob="$our_b" \
    -v sv="$sys_v" -v ov="$our_v" -v so="$sys_o" -v oo="$our_o" -v mb="$MB" 'BEGIN {
  printf "%d-file tree create:  system %.3fs  morvek %.3fs  ratio %.2fx (target <= 1.5x)\n", n, sc, oc, oc / sc
  printf "%d-file tree extract: system %.3fs  morvek %.3fs  ratio %.2fx (target <= 1.5x)\n", n, sx, ox, ox / sx
  printf "%d MB .tar.bz2 extract:       system %.3fs  morvek %.3fs  ratio %.2fx (target <= 2x)\n", mb, sb, ob, ob / sb
  printf "%d MB .tar.bz2 extract -v:    system %.3fs  morvek %.3fs  ratio %.2fx (target <= 2x)\n", mb, sv, ov, ov / sv
  printf "%d MB .tar.bz2 100 operands:  system %.3fs  morvek %.3fs  ratio %.2fx (target <= 2x)\n", mb, so, oo, oo / so
}'
