#!/usr/bin/env python3
"""Paired timing for the text applets' benchmarks (bench/grep, bench/diff).

Runs command A and command B in turn (A B A B ...) after one warm-up each,
writing their standard output to a file (grep peers stop early when it is
/dev/null), and prints the median wall time of each, the median of the
pair-by-pair ratios A/B and each side's largest peak resident size.

  textbench.py LABEL RUNS -- A ARGS... --vs-- B ARGS...
"""
import os
import statistics
import sys
import tempfile
import time


def run_once(argv, out_path):
    with open(out_path, "wb") as out, open(os.devnull, "rb") as devnull:
        t0 = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            os.dup2(devnull.fileno(), 0)
            os.dup2(out.fileno(), 1)
            try:
                os.execvp(argv[0], argv)
            finally:
                os._exit(127)
        _, status, ru = os.wait4(pid, 0)
        t1 = time.perf_counter()
    return t1 - t0, ru.ru_maxrss, os.waitstatus_to_exitcode(status)


def main():
    args = sys.argv[1:]
    label, runs = args[0], int(args[1])
    rest = args[args.index("--") + 1:]
    split = rest.index("--vs--")
    a, b = rest[:split], rest[split + 1:]
    tmp = tempfile.mkdtemp()
    oa, ob = os.path.join(tmp, "a"), os.path.join(tmp, "b")
    run_once(a, oa)
    run_once(b, ob)
    ta, tb, ratios = [], [], []
    rss_a = rss_b = 0
    for _ in range(runs):
        x, ra, _ = run_once(a, oa)
        y, rb, _ = run_once(b, ob)
        ta.append(x)
        tb.append(y)
        ratios.append(x / y if y > 0 else float("inf"))
        rss_a, rss_b = max(rss_a, ra), max(rss_b, rb)
    same = open(oa, "rb").read() == open(ob, "rb").read()
    for p in (oa, ob):
        os.unlink(p)
    os.rmdir(tmp)
    print("%-34s ours %8.4fs  peer %8.4fs  ratio %5.2f (min %.2f max %.2f)  peak %6.1f / %6.1f MiB%s"
          % (label, statistics.median(ta), statistics.median(tb), statistics.median(ratios), min(ratios),
             max(ratios), rss_a / 1024, rss_b / 1024, "" if same else "  [outputs differ]"))


if __name__ == "__main__":
    main()
