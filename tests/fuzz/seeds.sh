#!/bin/sh
# Writes small seed inputs for every fuzz target into DIR/<name>/: made by the
# system compressors, tar and diff where they are installed, and written here
# for the text formats. Usage: tests/fuzz/seeds.sh DIR
set -eu
dir=$1
rm -rf "$dir"
mkdir -p "$dir"
seed() {  # seed NAME FILE: standard input becomes DIR/NAME/FILE
  mkdir -p "$dir/$1"
  cat >"$dir/$1/$2"
}
have() { command -v "$1" >/dev/null 2>&1; }
text='one two three
one two three four five six seven
the same line the same line the same line
'
for t in base64 bzip2 diff dns http inflate json sse url xz zstd lz4 brotli lzw tar patch regex httpd fcgi sed \
  parallel schema markdown yaml calc; do
  mkdir -p "$dir/$t"
done

# Compressed streams from the system tools.
if have gzip; then printf '%s' "$text" | gzip -c | seed inflate a.gz; fi
if have bzip2; then printf '%s' "$text" | bzip2 -c | seed bzip2 a.bz2; fi
if have xz; then
  printf '%s' "$text" | xz -c | seed xz a.xz
  printf '%s' "$text" | xz -c --check=sha256 | seed xz b.xz
  printf '%s' "$text" | xz -c --format=lzma | seed xz c.lzma
  # Raw LZMA2 behind the target's dictionary byte.
  { printf '\024'; printf '%s' "$text" | xz -c --format=raw --lzma2=dict=1MiB; } | seed xz d.raw
fi
if have zstd; then printf '%s' "$text" | zstd -q -c | seed zstd a.zst; fi
if have lz4; then
  printf '%s' "$text" | lz4 -q -c | seed lz4 a.lz4
  printf '%s' "$text" | lz4 -q -c --content-size -BX | seed lz4 b.lz4
fi
if have brotli; then printf '%s' "$text" | brotli -c | seed brotli a.br; fi
# The Brotli decoder reads uncompressed meta-blocks: one by hand (WBITS 16,
# ISLAST 0, MNIBBLES 4, MLEN-1 = 4, ISUNCOMPRESSED 1, then an empty last block).
printf '\000\050\000\000\200hello\003' | seed brotli b.br
if have compress; then printf '%s' "$text" | compress -c | seed lzw a.Z; fi
# "ab" by hand: magic, 16-bit block mode, two 9-bit codes.
printf '\037\235\220\141\304\000' | seed lzw b.Z

# Archives: a file, a folder, a symbolic link, a long name (pax) and a GNU
# long name; also compressed.
if have tar; then
  src=$(mktemp -d)
  long=$(printf 'n%.0s' $(seq 1 120))
  mkdir "$src/d"
  printf '%s' "$text" >"$src/d/f.txt"
  printf 'x' >"$src/d/$long"
  ln -s f.txt "$src/d/link"
  tar -C "$src" --format=pax -cf - d | seed tar pax.tar
  tar -C "$src" --format=gnu -cf - d | seed tar gnu.tar
  if have gzip; then tar -C "$src" -czf - d | seed tar a.tar.gz; fi
  if have xz; then tar -C "$src" -cJf - d | seed tar a.tar.xz; fi
  rm -rf "$src"
fi

# A unified and a context patch, each with the text it applies to.
if have diff; then
  src=$(mktemp -d)
  printf '1\n2\n3\n4\n5\n6\n7\n8\n9\n' >"$src/a"
  printf '1\n2\nthree\n4\n5\n6\n7\neight\n9\nten\n' >"$src/b"
  { (cd "$src" && diff -u a b || true); printf '\000'; cat "$src/a"; } | seed patch unified
  { (cd "$src" && diff -c a b || true); printf '\000'; cat "$src/a"; } | seed patch context
  { (cd "$src" && diff a b || true); printf '\000'; cat "$src/a"; } | seed patch normal
  rm -rf "$src"
fi

# The nine older targets' text formats.
printf 'aGVsbG8gd29ybGQ=' | seed base64 a
printf '{"a":[1,2.5,"x\\u00e9",true,null],"b":{"c":{}}}' | seed json a
printf 'a: &x 1\nb:\n  - *x\n  - {k: [v, "q\\u00e9"]}\nc: |\n  text\n' | seed yaml a
printf -- '- name: a\n  tags: [t1]\n- >-\n  folded\n' | seed yaml b
printf '1,234 * 0x_ff / (2^-3) - 20%% of 7 mod 3 xor ~5 << 2' | seed calc a
printf 'max(1,000, ceil_div(-7, 2), align_up(13, 8)) + 1.5e3' | seed calc b
printf 'https://user:pw@example.com:8443/a/b?q=1#f' | seed url a
printf 'event: message\ndata: {"x":1}\n\ndata: a\ndata: b\n\n' | seed sse a
printf 'HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello' | seed http a
printf 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n' | seed http b
printf 'a\nb\nc\n\000a\nc\nd\n' | seed diff a
# A reply for a.b: one A record behind a compression pointer.
printf '\022\064\201\200\000\001\000\001\000\000\000\000\001a\001b\000\000\001\000\001' | seed dns head
{ cat "$dir/dns/head"; printf '\300\014\000\001\000\001\000\000\000\074\000\004\177\000\000\001'; } | seed dns a
rm "$dir/dns/head"

# Regular expressions: option byte, pattern, NUL, text.
printf '\001a(b|c)+d\000xxabcbd ad abd' | seed regex ere
printf '\000a\\(b\\)*\\1\000abbb' | seed regex bre
printf '\041^(a|b)\\1$\000aa' | seed regex backref
printf '\021(x{1,100}|y+|[[:alpha:]]*)\000xxyy' | seed regex list

# HTTP request heads.
printf 'GET /static/a%%20b?x=1 HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, close\r\n\r\n' | seed httpd get
printf 'POST /api/input HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc' | seed httpd post
printf 'GET /events HTTP/1.0\r\nTransfer-Encoding: chunked\r\nX:  y \r\n\r\n' | seed httpd chunked

# FastCGI records from a responder: STDOUT with a CGI head, an empty
# STDOUT, END_REQUEST.
{
  printf '\001\006\000\001\000\064\000\000'
  printf 'Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nhello!!!'
  printf '\001\006\000\001\000\000\000\000'
  printf '\001\003\000\001\000\010\000\000\000\000\000\000\000\000\000\000'
} | seed fcgi reply

# sed: script, NUL, records.
printf 's/one/1/g;p\000one two\nthree one\n' | seed sed s
printf '1!G;h;$!d\000a\nb\nc\n' | seed sed tac
printf ':a;N;$!ba;s/\\n/,/g\000x\ny\nz\n' | seed sed join
printf '/x/,/y/{w out\n=;l\n}\000x\nm\ny\n' | seed sed block
printf 'y/abc/xyz/;2q\000abc\ncab\nbca\n' | seed sed y

# Parallel templates: mode byte, token numbers, 0xFF, values split by 0xFE.
printf '\000\000\003\377a b\376c' | seed parallel plain
printf '\004\000\017\003\017\377it'"'"'s\376"q"' | seed parallel dq
printf '\010\002\027\031\015\003\015\031\377line' | seed parallel heredoc
printf '\014\000\020\003\377HOME' | seed parallel dollar
printf '\020\000\022\056\003\024\377\061' | seed parallel arith
printf '\024\001\043\013\026\013\003\015\000\003\377a\nb' | seed parallel comment
printf '\002\001\003\037\043\073\002\043\377\062\3762' | seed parallel redirect

# Schemas: schema, NUL, value.
printf '{"type":"object","properties":{"a":{"type":"array","items":{"type":"string","pattern":"^x+$","maxLength":3}}},"required":["a"],"additionalProperties":false}\000{"a":["xx","y"]}' |
  seed schema object
printf '{"oneOf":[{"type":"integer","minimum":1},{"enum":[1,"a",null]}]}\000 1' | seed schema oneof

# Markdown: width byte, text.
printf 'P| a | b |\n|---|:-:|\n| 1 | **x** `c|d` |\n\ntext\n' | seed markdown table
printf '(| long header | b |\n|---|--:|\n| a<br>b | [l](http://x/(y)) |\n' | seed markdown narrow
