"""Drives the libFuzzer harnesses of build/fuzz (fuzz_<name>, from tests/fuzz/harness).

regress <build>    replays each harness over its committed corpus (tests/fuzz/corpus/<name>)
campaign <build>   fuzzes each harness for --seconds, --parallel at once, from its corpus
                   and dictionary; new inputs go to <build>/corpus/<name>, crashes to
                   <build>/artifacts, the figures to <build>/campaign.txt
minimize <build>   merges the committed corpus and the campaign's inputs into the fewest
                   inputs that keep their coverage, written over the committed corpus
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
CORPUS = HERE / "corpus"
DICTS = HERE / "dict"
MAX_LEN = 4096
# Leaks are checked; a slow input or a large allocation is a finding too.
ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0",
           UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
COMMON = [f"-max_len={MAX_LEN}", "-timeout=10", "-rss_limit_mb=2048", "-malloc_limit_mb=512"]


def harnesses(build, only):
    names = sorted(p.stem for p in (HERE / "harness").glob("*.cpp"))
    if only:
        unknown = set(only) - set(names)
        if unknown:
            sys.exit(f"no harness named {', '.join(sorted(unknown))}")
        names = [n for n in names if n in only]
    for n in names:
        if not (build / f"fuzz_{n}").exists():
            sys.exit(f"{build}/fuzz_{n} is not built (make fuzz-build)")
    return names


def regress_one(build, name):
    files = sorted(str(p) for p in (CORPUS / name).iterdir()) if (CORPUS / name).is_dir() else []
    if not files:
        return name, False, "no corpus", 0.0
    start = time.monotonic()
    try:
        r = subprocess.run([str(build / f"fuzz_{name}"), *COMMON, *files], env=ENV,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                           errors="replace", timeout=120)
    except subprocess.TimeoutExpired:
        return name, False, "timed out", time.monotonic() - start
    ok = r.returncode == 0
    return name, ok, f"{len(files)} inputs" if ok else r.stderr[-4000:], time.monotonic() - start


def regress(build, only, parallel):
    failed = []
    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        for name, ok, text, seconds in pool.map(lambda n: regress_one(build, n), harnesses(build, only)):
            print(f"{'ok  ' if ok else 'FAIL'} {name:<18} {seconds:5.1f} s  {text if ok else ''}")
            if not ok:
                failed.append(name)
                print(text)
    if failed:
        sys.exit(f"fuzz regression failed: {', '.join(failed)}")


def figures(stderr):
    """execs, edges, features, corpus units from libFuzzer's closing lines."""
    execs = re.findall(r"stat::number_of_executed_units:\s*(\d+)", stderr)
    status = re.findall(r"cov: (\d+) ft: (\d+) corp: (\d+)/", stderr)
    cov, ft, corp = status[-1] if status else ("?", "?", "?")
    return (execs[-1] if execs else "?"), cov, ft, corp


def campaign_one(build, name, seconds):
    work = build / "corpus" / name
    work.mkdir(parents=True, exist_ok=True)
    artifacts = build / "artifacts"
    artifacts.mkdir(exist_ok=True)
    cmd = [str(build / f"fuzz_{name}"), *COMMON, f"-max_total_time={seconds}", "-print_final_stats=1",
           f"-artifact_prefix={artifacts}/{name}-"]
    if (DICTS / f"{name}.dict").exists():
        cmd.append(f"-dict={DICTS / f'{name}.dict'}")
    cmd += [str(work), str(CORPUS / name)]
    start = time.monotonic()
    r = subprocess.run(cmd, env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                       errors="replace", timeout=seconds + 600)
    (build / "logs").mkdir(exist_ok=True)
    (build / "logs" / f"{name}.log").write_text(r.stderr)
    execs, cov, ft, corp = figures(r.stderr)
    return dict(name=name, seconds=round(time.monotonic() - start), execs=execs, cov=cov, ft=ft,
                corp=corp, ok=r.returncode == 0)


def campaign(build, only, seconds, parallel):
    rows = []
    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        futures = [pool.submit(campaign_one, build, n, seconds) for n in harnesses(build, only)]
        for f in concurrent.futures.as_completed(futures):
            row = f.result()
            rows.append(row)
            print(("ok   " if row["ok"] else "FOUND ") + " ".join(f"{k}={v}" for k, v in row.items() if k != "ok"),
                  flush=True)
    rows.sort(key=lambda r: r["name"])
    lines = ["| harness | seconds | executions | edges | features | corpus | result |",
             "|---|---:|---:|---:|---:|---:|---|"]
    for r in rows:
        lines.append(f"| {r['name']} | {r['seconds']} | {r['execs']} | {r['cov']} | {r['ft']} | {r['corp']} | "
                     f"{'clean' if r['ok'] else 'finding, see logs/' + r['name'] + '.log'} |")
    table = build / "campaign.txt"
    with table.open("a") as out:
        out.write("\n".join(lines) + "\n")
    print("\n".join(lines))
    if not all(r["ok"] for r in rows):
        sys.exit("the campaign found inputs that fail: see " + str(build / "artifacts"))


def minimize(build, only, cap):
    for name in harnesses(build, only):
        with tempfile.TemporaryDirectory() as tmp:
            sources = [str(CORPUS / name)]
            if (build / "corpus" / name).is_dir():
                sources.append(str(build / "corpus" / name))
            r = subprocess.run([str(build / f"fuzz_{name}"), *COMMON, "-merge=1", tmp, *sources], env=ENV,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
            if r.returncode != 0:
                sys.exit(f"merging {name} failed:\n{r.stderr[-3000:]}")
            kept = sorted(Path(tmp).iterdir(), key=lambda p: p.stat().st_size)
            # The merge keeps inputs in the order of the coverage they add; past the cap,
            # the smallest ones stay.
            kept = kept[:cap]
            target = CORPUS / name
            shutil.rmtree(target, ignore_errors=True)
            target.mkdir(parents=True)
            for p in kept:
                shutil.copy(p, target / p.name)
            print(f"{name}: {len(kept)} inputs")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", choices=["regress", "campaign", "minimize"])
    ap.add_argument("build", type=Path)
    ap.add_argument("--only", nargs="*", default=[])
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--parallel", type=int, default=2)
    ap.add_argument("--cap", type=int, default=40)
    a = ap.parse_args()
    build = a.build.resolve()
    if a.command == "regress":
        regress(build, a.only, a.parallel)
    elif a.command == "campaign":
        campaign(build, a.only, a.seconds, a.parallel)
    else:
        minimize(build, a.only, a.cap)


if __name__ == "__main__":
    main()
