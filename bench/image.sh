#!/bin/sh
# morvek imgconvert against convert on one 4000x3000 plasma picture (best of
# 3, both timed in the same run): a baseline 4:2:0 JPEG (cjpeg -quality 85)
# decoded and encoded again at -q 85 (target: within 3x of convert
# -quality 85 -sampling-factor 1x1), the 8-bit PNG decoded and encoded again
# (target: ratio at most 1.0), and the peak memory of converting that PNG,
# re-split into 8 KiB IDAT chunks, to JPEG (target: at most 2x the raw image
# plus 2x the file plus 16 MiB); then on a 2048x2048 plasma picture, PNG to
# GIF against convert (target: ratio at most 1.0), a cwebp -lossless file of
# it to BMP (target: within 3x of dwebp -bmp) and PNG to WebP (target: within
# 1.5x of cwebp -lossless -z 0). The WebP lines need cwebp and dwebp.
# Usage: bench/image.sh [path/to/morvek]
set -eu
. "$(dirname "$0")/lib.sh"
MORVEK=${1:-${MORVEK_BIN:-build/release/morvek}}
for t in convert cjpeg python3; do command -v $t >/dev/null || { echo "needs $t"; exit 0; }; done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

convert -seed 1 -size 4000x3000 plasma:fractal -depth 8 "$dir/src.png"
convert "$dir/src.png" "$dir/src.ppm"
cjpeg -quality 85 "$dir/src.ppm" > "$dir/src.jpg"

sys_j=$(best sh -c "convert '$dir/src.jpg' -quality 85 -sampling-factor 1x1 '$dir/sys.jpg'")
our_j=$(best sh -c "'$MORVEK' imgconvert '$dir/src.jpg' -o '$dir/our.jpg' -q 85 > /dev/null")
sys_p=$(best sh -c "convert '$dir/src.png' '$dir/sys.png'")
our_p=$(best sh -c "'$MORVEK' imgconvert '$dir/src.png' -o '$dir/our.png' > /dev/null")

# The same PNG with its IDAT data in 8 KiB chunks.
python3 - "$dir/src.png" "$dir/split.png" <<'PY'
import struct, sys, zlib
d = open(sys.argv[1], 'rb').read()
i, chunks, idat = 8, [], b''
while i < len(d):
    n, = struct.unpack('>I', d[i:i + 4]); t = d[i + 4:i + 8]; body = d[i + 8:i + 8 + n]; i += 12 + n
    if t == b'IDAT':
        if not idat: chunks.append((b'IDAT', None))
        idat += body
    else:
        chunks.append((t, body))
def chunk(t, b): return struct.pack('>I', len(b)) + t + b + struct.pack('>I', zlib.crc32(t + b) & 0xffffffff)
out = d[:8]
for t, b in chunks:
    if b is None: out += b''.join(chunk(b'IDAT', idat[k:k + 8192]) for k in range(0, len(idat), 8192))
    else: out += chunk(t, b)
open(sys.argv[2], 'wb').write(out)
PY
peak=$(peak_kb "$MORVEK" imgconvert "$dir/split.png" -o "$dir/split.jpg")
file_kb=$(( $(wc -c < "$dir/split.png") / 1024 ))
raw_kb=$(( 4000 * 3000 * 3 / 1024 ))

convert -seed 1 -size 2048x2048 plasma:fractal -depth 8 "$dir/p2k.png"
sys_g=$(best sh -c "convert '$dir/p2k.png' '$dir/sys.gif'")
our_g=$(best sh -c "'$MORVEK' imgconvert '$dir/p2k.png' -o '$dir/our.gif' > /dev/null")
sys_wd=0 our_wd=0 sys_we=0 our_we=0
if command -v cwebp >/dev/null && command -v dwebp >/dev/null; then
  cwebp -quiet -lossless "$dir/p2k.png" -o "$dir/p2k.webp"
  sys_wd=$(best sh -c "dwebp -quiet -bmp '$dir/p2k.webp' -o '$dir/sys.bmp'")
  our_wd=$(best sh -c "'$MORVEK' imgconvert '$dir/p2k.webp' -o '$dir/our.bmp' > /dev/null")
  sys_we=$(best sh -c "cwebp -quiet -lossless -z 0 '$dir/p2k.png' -o '$dir/sys.webp'")
  our_we=$(best sh -c "'$MORVEK' imgconvert '$dir/p2k.png' -o '$dir/our.webp' > /dev/null")
fi

awk -v swd="$sys_wd" -v owd="$our_wd" -v swe="$sys_we" -v owe="$our_we" -v sg="$sys_g" -v og="$our_g" -v sj="$sys_j" -v oj="$our_j" -v sp="$sys_p" -v op="$our_p" -v peak="$peak" -v f="$file_kb" -v r="$raw_kb" 'BEGIN {
  printf "JPEG decode+encode: convert %.3fs  morvek %.3fs  ratio %.2fx (target <= 3x)\n", sj, oj, oj / sj
  printf "PNG decode+encode:  convert %.3fs  morvek %.3fs  ratio %.2fx (target <= 1.0)\n", sp, op, op / sp
  limit = 2 * r + 2 * f + 16384
  printf "PNG to GIF (2048x2048): convert %.3fs  morvek %.3fs  ratio %.2fx (target <= 1.0)\n", sg, og, og / sg
  if (swd > 0) {
    printf "WebP to BMP (2048x2048): dwebp -bmp %.3fs  morvek %.3fs  ratio %.2fx (target <= 3x)\n", swd, owd, owd / swd
    printf "PNG to WebP (2048x2048): cwebp -lossless -z 0 %.3fs  morvek %.3fs  ratio %.2fx (target <= 1.5x)\n", swe, owe, owe / swe
  } else {
    print "WebP lines skipped: needs cwebp and dwebp"
  }
  printf "PNG (8 KiB IDAT) to JPEG peak memory: %d KiB, limit %d KiB (raw %d KiB, file %d KiB): %s\n", peak, limit, r, f, peak <= limit ? "ok" : "OVER"
}'
