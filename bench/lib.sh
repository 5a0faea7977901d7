# Shared pieces of the shell benchmarks; sourced, never run.

# gen_text FILE MB: word-salad text with a skewed vocabulary (compresses about like prose).
gen_text() {
  awk -v bytes=$(($2 * 1000000)) 'BEGIN {
  srand(42); n = split("the of and to in is that for it as with was on be by this are at from or an which but not have one all were their there can has more its will been would also other when who into than only new some could time these two may then do first any my now such like our over man me even most made after also did many before must through back years where much your way well down should because each just those people how too little state good very make world still own see men work long get here between both life being under never day same another know while last might us great old year off come since against go came right used take three", w, " ")
  total = 0
  while (total < bytes) {
    len = 4 + int(rand() * 12); line = ""
    for (i = 0; i < len; i++) { r = rand(); line = line w[1 + int(r * r * 180)] " " }
    line = line int(rand() * 10000) "."
    print line; total += length(line) + 1
  }
}' > "$1"
}

best() {  # best wall time of three runs of "$@", in seconds
  b=""
  for i in 1 2 3; do
    t0=$(date +%s.%N); "$@"; t1=$(date +%s.%N)
    b=$(echo "$t0 $t1 $b" | awk '{ d = $2 - $1; if ($3 == "" || d < $3) print d; else print $3 }')
  done
  echo "$b"
}
peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

# gen_pdf300 DIR: DIR/in.pdf, 300 pages of gen_text word salad in Times-Roman
# 10 pt, made by ghostscript from PostScript (no object streams).
gen_pdf300() {
  gen_text "$1/in.txt" 2
  awk 'BEGIN { print "%!PS"; print "/F { /Times-Roman findfont 10 scalefont setfont } def" }
    NR > 15000 { exit }
    (NR - 1) % 50 == 0 { if (NR > 1) print "showpage"; print "F"; y = 760 }
    { gsub(/[\\()]/, "\\\\&"); printf "50 %d moveto (%s) show\n", y, $0; y -= 14 }
    END { print "showpage" }' "$1/in.txt" > "$1/in.ps"
  gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile="$1/in.pdf" "$1/in.ps"
}
