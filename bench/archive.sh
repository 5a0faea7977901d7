#!/bin/sh
# The archive tools through remote-exec against the system's zip, unzip and
# 7zz: create a stored .zip of a 200 MB tree of 2,000 files, extract a 200 MB
# deflated .zip of the same tree, and extract a 100 MB text .7z (LZMA2).
# Prints time ratios (best of 3) and checks every extraction against its tree.
# Usage: bench/archive.sh [path/to/morvek] [tree MB, default 200] [7z MB, default 100]
set -eu
. "$(dirname "$0")/lib.sh"
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
MORVEK=$(cd "$(dirname "$MORVEK")" && pwd)/$(basename "$MORVEK")
MB=${2:-200}
SZMB=${3:-100}
for t in zip unzip 7zz; do command -v $t >/dev/null || { echo "needs $t"; exit 0; }; done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
# The configuration lives apart from the work folder: its folder is one the tools must ask before writing to.
mkdir home
printf 'api_base = http://127.0.0.1:9/v1\napi_key = k\n' > home/config
export MORVEK_CONFIG_PATH="$dir/home/config" HOME="$dir/home"

tool() {  # tool NAME JSON-ARGUMENTS: one call through remote-exec, failing on a tool error
  out=$(printf '{"name":"%s","arguments":%s}' "$1" "$2" | "$MORVEK" remote-exec --auto-approve)
  case "$out" in *'"error":false'*) ;; *) echo "$out" >&2; exit 1 ;; esac
}

# 2,000 files of MB/2000 MB each, cut from one text.
gen_text src.txt "$MB"
per=$((MB * 1000000 / 2000))
mkdir tree
awk 'BEGIN { for (d = 0; d < 20; d++) system("mkdir -p tree/d" d) }'
awk -v per="$per" 'BEGIN { RS = "\0" } { text = $0 } END {
  for (i = 0; i < 2000; i++) { f = "tree/d" (i % 20) "/f" i; printf "%s", substr(text, 1 + i * per, per) > f; close(f) }
}' src.txt
rm src.txt

sys_c=$(best sh -c "rm -f sys.zip && zip -q -0 -r sys.zip tree")
our_create() { rm -f our.zip; tool archive_create '{"archive_path":"our.zip","source":"tree"}'; }
our_c=$(best our_create)
unzip -tq our.zip >/dev/null

zip -q -r defl.zip tree
sys_x=$(best sh -c "rm -rf x && mkdir x && cd x && unzip -q ../defl.zip")
our_unzip() { rm -rf y; tool archive_extract '{"archive_path":"defl.zip","dest_dir":"y"}'; }
our_x=$(best our_unzip)
diff -r tree x/tree && diff -r tree y/tree
rm -rf x y tree

gen_text big.txt "$SZMB"
7zz a -bd -bb0 big.7z big.txt >/dev/null
sys_s=$(best sh -c "rm -rf x && 7zz x -mmt1 -bd -bb0 -ox big.7z >/dev/null")
our_un7z() { rm -rf y; tool archive_extract '{"archive_path":"big.7z","dest_dir":"y"}'; }
our_s=$(best our_un7z)
cmp big.txt x/big.txt && cmp big.txt y/big.txt

awk -v mb="$MB" -v smb="$SZMB" -v sc="$sys_c" -v oc="$our_c" -v sx="$sys_x" -v ox="$our_x" -v ss="$sys_s" \
    -v os="$our_s" 'BEGIN {
  printf "%d MB tree into .zip:      zip -0  %.3fs  morvek %.3fs  ratio %.2fx (target <= 1.5x)\n", mb, sc, oc, oc / sc
  printf "%d MB deflated .zip out:   unzip   %.3fs  morvek %.3fs  ratio %.2fx (target <= 1.5x)\n", mb, sx, ox, ox / sx
  printf "%d MB text .7z out:        7zz     %.3fs  morvek %.3fs  ratio %.2fx (target <= 2x)\n", smb, ss, os, os / ss
}'
