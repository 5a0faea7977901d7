#!/usr/bin/env python3
"""Writes the diff benchmark's pairs: OLD and NEW of LINES source-like lines
(mostly distinct, some repeated like "}" and blank lines), NEW with the given
percentages of OLD's lines replaced, deleted and preceded by an inserted line,
each edit at a position drawn from the seed.

  gen.py OLD NEW LINES REPLACE% DELETE% INSERT% SEED
"""
import random
import sys


def main():
    old, new, n, rep, dele, ins, seed = sys.argv[1:]
    n, seed = int(n), int(seed)
    rng = random.Random(seed)
    lines = []
    for i in range(n):
        r = rng.random()
        if r < 0.08:
            lines.append("}")
        elif r < 0.14:
            lines.append("")
        else:
            lines.append("    value_%d = compute(%d, %d);" % (rng.randrange(1000000), i, rng.randrange(100)))
    kinds = {}
    for kind, pct in (("r", rep), ("d", dele), ("i", ins)):
        want = int(n * float(pct) / 100)
        while want:
            at = rng.randrange(n)
            if at not in kinds:
                kinds[at] = kind
                want -= 1
    with open(old, "w") as a:
        a.write("".join(line + "\n" for line in lines))
    out = []
    for i, line in enumerate(lines):
        k = kinds.get(i)
        if k == "r":
            out.append("    changed_%d = %d;" % (i, rng.randrange(1000)))
        elif k == "d":
            continue
        elif k == "i":
            out.append("    added_%d();" % i)
            out.append(line)
        else:
            out.append(line)
    with open(new, "w") as b:
        b.write("".join(line + "\n" for line in out))


if __name__ == "__main__":
    main()
