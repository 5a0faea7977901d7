#!/usr/bin/env python3
"""Fixed inputs of the compression benchmarks, the same bytes on every machine.

  corpus.py KIND MB OUT

KIND is one of
  text    word-salad prose with a skewed vocabulary and numbers (compresses
          about like source text and documentation);
  mixed   records of a binary-looking file: little-endian tables, short
          strings, zero padding and stretches of noise (like a tar of libraries);
  runs    text interleaved with long runs of one byte (4 to 5000 long), which
          moves the bzip2 block boundaries and exercises the run-length stage.
The generator is its own xorshift64* with a fixed seed per kind, so the output
does not depend on the Python version.
"""
import sys

WORDS = ("the of and to in is that for it as with was on be by this are at from or an which but not have "
         "one all were their there can has more its will been would also other when who into than only new "
         "some could time these two may then do first any my now such like our over man me even most made "
         "after did many before must through back years where much your way well down should because each "
         "just those people how too little state good very make world still own see men work long get here "
         "between both life being under never day same another know while last might us great old year off "
         "come since against go came right used take three static const return struct include define int "
         "void char unsigned size_t buffer error value length offset result").split()


class Rng:
    def __init__(self, seed):
        self.s = seed & 0xFFFFFFFFFFFFFFFF or 1

    def next(self):
        s = self.s
        s ^= s >> 12
        s ^= (s << 25) & 0xFFFFFFFFFFFFFFFF
        s ^= s >> 27
        self.s = s
        return (s * 0x2545F4914F6CDD1D) & 0xFFFFFFFFFFFFFFFF

    def below(self, n):
        return (self.next() >> 11) % n

    def skewed(self, n):  # index biased to the front, like word frequencies
        r = (self.next() >> 11) / float(1 << 53)
        return int(r * r * n)


def text_line(rng):
    n = 4 + rng.below(12)
    parts = [WORDS[rng.skewed(len(WORDS))] for _ in range(n)]
    return (" ".join(parts) + " " + str(rng.below(10000)) + ".\n").encode()


def gen_text(rng, size, out):
    chunk, total = [], 0
    while total < size:
        line = text_line(rng)
        chunk.append(line)
        total += len(line)
        if len(chunk) >= 4096:
            out.write(b"".join(chunk))
            chunk = []
    out.write(b"".join(chunk))


def gen_mixed(rng, size, out):
    total = 0
    while total < size:
        kind = rng.below(4)
        if kind == 0:  # a table of small little-endian integers
            rec = b"".join((rng.skewed(4096)).to_bytes(4, "little") for _ in range(64 + rng.below(256)))
        elif kind == 1:  # symbol names
            rec = b"\0".join(("_" + WORDS[rng.skewed(len(WORDS))] + "_" + WORDS[rng.below(len(WORDS))]).encode()
                             for _ in range(16 + rng.below(64)))
        elif kind == 2:  # padding
            rec = b"\0" * (16 + rng.below(2048))
        else:  # noise
            rec = bytes(rng.below(256) for _ in range(64 + rng.below(1024)))
        out.write(rec)
        total += len(rec)


def gen_runs(rng, size, out):
    total = 0
    while total < size:
        if rng.below(3) == 0:
            rec = bytes([rng.below(256)]) * (4 + rng.below(5000))
        else:
            rec = b"".join(text_line(rng) for _ in range(1 + rng.below(20)))
        out.write(rec)
        total += len(rec)


def main():
    kind, mb, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    gens = {"text": (gen_text, 42), "mixed": (gen_mixed, 7), "runs": (gen_runs, 99)}
    gen, seed = gens[kind]
    size = mb * 1000000
    with open(path, "wb") as f:
        gen(Rng(seed), size, f)
    with open(path, "r+b") as f:  # exactly MB million bytes
        f.truncate(size)


if __name__ == "__main__":
    main()
