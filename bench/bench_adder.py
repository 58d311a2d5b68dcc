"""The adder encoding of one long weighted sum, beside pindakaas's adder.

For sums of 10^3 to 10^6 literals with random coefficients in [1, 10^6],
compared with half their total (<=, >= and ==), prints for the engine's
`encode2` (called directly, without the model's clause limit) and for
pindakaas's adder encoder: the encoding time, the peak memory the encoding
adds to the process, the clause count and the auxiliary count. Every figure
comes from a fresh process, so one run's memory does not hide the next.
pindakaas is optional (`pip install .[bench]`); without it only our figures
are printed.

    python bench/bench_adder.py [--sizes 1000 10000 100000 1000000] [--seed 1] [--smoke]
"""

import argparse
import json
import random
import subprocess
import sys
import time

COMPARATORS = ("<=", ">=", "==")


def coefficients(n, seed):
    rng = random.Random(f"{seed}-{n}")
    return [rng.randint(1, 10**6) for _ in range(n)]


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def start_peak():
    """The resident size now, with the peak reset to it where Linux lets us."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
    except OSError:
        pass
    return status_kib("VmRSS")


def peak_mib_since(start_kib):
    return max(status_kib("VmHWM") - start_kib, 0) / 1024


def ours(n, comparator, seed):
    from zantor.velt_engine import pbct as pb

    coefs = coefficients(n, seed)
    kind = {"<=": pb.Comparator_type.LEQ, ">=": pb.Comparator_type.GEQ, "==": pb.Comparator_type.BOTH}[comparator]
    constraint = pb.PBConstraint([pb.WeightedLit(i + 1, c) for i, c in enumerate(coefs)], kind, sum(coefs) // 2)
    config = pb.PBConfig()
    source = pb.AuxVarManager(n + 1)
    db = pb.VectorClauseDatabase(config)
    encoder = pb.pb2cnf(config)
    start = start_peak()
    began = time.perf_counter()
    encoder.encode2(constraint, db, source)
    seconds = time.perf_counter() - began
    peak = peak_mib_since(start)
    return {"seconds": seconds, "mib": peak, "clauses": len(db), "aux": source.get_variable() - (n + 1)}


def peer(n, comparator, seed):
    import pindakaas as pk

    coefs = coefficients(n, seed)
    cnf = pk.CNF()
    xs = list(cnf.new_vars(n))
    total = coefs[0] * xs[0]
    for c, x in zip(coefs[1:], xs[1:]):
        total += c * x
    bound = sum(coefs) // 2
    constraint = {"<=": total <= bound, ">=": total >= bound, "==": total == bound}[comparator]
    del total
    start = start_peak()
    began = time.perf_counter()
    try:
        cnf.add_encoding(constraint, pk.Encoder.ADDER)
    except pk.Unsatisfiable:
        return {"unsat": True}
    seconds = time.perf_counter() - began
    peak = peak_mib_since(start)
    aux = int(cnf.new_var()) - (n + 1)
    # pindakaas gives its clause count only with the whole DIMACS text, which
    # takes about three times the encoding's memory at its peak.
    clauses = None
    if available_mib() > 4 * peak:
        header = cnf.to_dimacs().split("\n", 1)[0].split()  # "p cnf <variables> <clauses>"
        clauses = int(header[3])
    return {"seconds": seconds, "mib": peak, "clauses": clauses, "aux": aux}


def available_mib():
    with open("/proc/meminfo") as info:
        for line in info:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) / 1024
    return 0


def measure(which, n, comparator, seed):
    """One figure, taken in a fresh process."""
    command = [sys.executable, __file__, "--one", which, str(n), comparator, str(seed)]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def peer_installed():
    found = subprocess.run([sys.executable, "-c", "import pindakaas"], capture_output=True)
    return found.returncode == 0


def cells(figures):
    if figures is None:
        return f"{'':>8} {'':>9} {'':>11} {'':>10}"
    if figures.get("unsat"):
        return f"{'unsatisfiable':>41}"
    clauses = "no memory" if figures["clauses"] is None else f"{figures['clauses']:,}"
    return f"{figures['seconds']:>8.3f} {figures['mib']:>9.1f} {clauses:>11} {figures['aux']:>10,}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10**3, 10**4, 10**5, 10**6])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--smoke", action="store_true", help="one tiny size, to check that the script runs")
    parser.add_argument("--one", nargs=4, metavar=("WHICH", "N", "CMP", "SEED"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        which, n, comparator, seed = args.one
        run = ours if which == "ours" else peer
        print(json.dumps(run(int(n), comparator, int(seed))))
        return
    sizes = [300] if args.smoke else args.sizes
    with_peer = peer_installed()
    if not with_peer:
        print("pindakaas not installed: our figures only (pip install .[bench] adds it)")
    columns = f"{'seconds':>8} {'peak MiB':>9} {'clauses':>11} {'aux':>10}"
    print(f"{'':>9} {'':>3}  {'ours':^41}  {'pindakaas':^41}  memory")
    print(f"{'literals':>9} {'cmp':>3}  {columns}  {columns}  ratio")
    for n in sizes:
        for comparator in COMPARATORS:
            mine = measure("ours", n, comparator, args.seed)
            theirs = measure("peer", n, comparator, args.seed) if with_peer else None
            ratio = ""
            if theirs and not theirs.get("unsat") and theirs["mib"] > 0:
                ratio = f"{mine['mib'] / theirs['mib']:.2f}"
            print(f"{n:>9} {comparator:>3}  {cells(mine)}  {cells(theirs)}  {ratio:>5}", flush=True)


if __name__ == "__main__":
    main()
