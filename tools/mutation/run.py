#!/usr/bin/env python3
"""Mutation testing of the filter source against the test suites of the presets.

  python3 tools/mutation/run.py [--sample N --seed S] [--jobs 4] [--presets default,i386]

Each mutant (see mutants.py) is built and tested in a private mount
namespace: the source folder and each preset's build tree are overlaid with
a scratch layer, so that the mutated source, the rebuilt libraries and
whatever the tests write stay the mutant's own while up to --jobs mutants
run side by side on the same configured trees. Per mutant:

  1. the mutated file replaces the source; preset by preset ("default"
     first), every library target built from it is rebuilt in the preset's
     tree (nothing else is);
  2. each library, stripped of its debug sections and build id, is compared
     with the unmutated build: the same bytes in every tree means the same
     machine code, and the mutant is "equivalent" without a test run;
  3. where the libraries changed, the preset's suite runs, group by group
     (those that have killed the most mutants so far first, then the
     quickest), until a group fails ("killed": the later presets are not built), all
     pass, or the time limit passes ("timeout");
  4. a mutant that passes them meets the suite of the sanitizer preset
     (asan: clang AddressSanitizer and UndefinedBehaviorSanitizer, with the
     environment and exclusions of its test preset): a memory fault that
     changes no output dies there. What passes that too has "survived".

The trees are the tool's own (build/mutation/trees/PRESET, configured from
the presets and built in full first), so that the usual build trees may be
used meanwhile; the source folder must not change during a run.

The suite is the one ctest knows (ctest --show-only=json-v1), run in fewer
processes: the tests of one GoogleTest program in one run of it, the fuzz
replay inputs in one run of the replay driver, every other test as ctest
would run it. A baseline run of the unmutated source must pass first; its
times set the limits.

Survivors whose key is in tools/mutation/explained.tsv count as equivalent
for the reason given there: the same behaviour by other means, a change of
speed only, undefined behaviour that no output shows, or a check of a CPU
feature that this CPU has (the tier chosen here differs at most; the tier
tests check every tier's bytes, and no test can give the filter another
CPU). Results go to build/mutation/results.tsv (one row per mutant: id, key,
where, operator, change, status, preset, detail, seconds), the run's
settings to build/mutation/run.json and a summary to
build/mutation/summary.txt. --update runs the chosen mutants (--ids, --keys)
again and merges them into the earlier results by key, so that a sample's
survivors are checked again after new tests, also on a source whose lines
have moved since.

Needs mount namespaces and overlayfs (root, or unprivileged user namespaces).
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mutants as mutgen  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
STATUSES = ("killed", "timeout", "survived", "equivalent", "invalid")
# A fixed build stamp, so that two builds of the same code are the same bytes.
SOURCE_DATE_EPOCH = "1700000000"


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------
# The presets' trees, their libraries and their suites
# --------------------------------------------------------------------------

def check_preset(preset):
    presets = json.load(open(os.path.join(ROOT, "CMakePresets.json")))
    if not any(p["name"] == preset for p in presets["configurePresets"]):
        raise SystemExit(f"no configure preset {preset}")


def build_presets(presets, out, jobs):
    """The tool's own tree per preset, so that work in the usual trees goes
    on while mutants run on these."""
    for p in presets:
        check_preset(p)
        tree = os.path.join(out, "trees", p)
        log(f"building preset {p} in {tree}")
        subprocess.run(["cmake", "--preset", p, "-B", tree, "-DBUILD_TESTING=ON"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", tree, "-j", str(jobs)], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)


def sanitizer_suite_settings(preset):
    """The environment and the excluded test names of a test preset."""
    presets = json.load(open(os.path.join(ROOT, "CMakePresets.json")))
    for t in presets.get("testPresets", []):
        if t["name"] == preset:
            env = [f"{k}={v.replace('${sourceDir}', ROOT)}" for k, v in t.get("environment", {}).items()]
            excluded = t.get("filter", {}).get("exclude", {}).get("name")
            return env, excluded
    raise SystemExit(f"no test preset {preset}")


def library_targets(tree, source_rel):
    """(target, output path) of every library built from the source file."""
    obj = source_rel + ".o"
    out = []
    cmf = os.path.join(tree, "CMakeFiles")
    for d in sorted(os.listdir(cmf)):
        if not d.endswith(".dir") or not os.path.exists(os.path.join(cmf, d, obj)):
            continue
        link = os.path.join(cmf, d, "link.txt")
        if not os.path.exists(link):
            continue
        m = re.search(r"\s-o\s+(\S+)", open(link).read())
        if m:
            out.append((d[:-4], os.path.join(tree, m.group(1))))
    if not out:
        raise SystemExit(f"no library of {source_rel} in {tree}")
    return out


def suite_groups(tree, extra_env=(), excluded=None):
    """The ctest suite as groups: [{name, cmd, cwd, env, will_fail, count}].
    extra_env is added to every test's environment; tests whose name
    matches excluded are left out."""
    j = json.loads(subprocess.run(["ctest", "--test-dir", tree, "--show-only=json-v1"],
                                  check=True, capture_output=True, text=True).stdout)
    groups = {}
    order = []
    for t in j["tests"]:
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        if props.get("DISABLED") or "command" not in t:
            continue
        cmd = t["command"]
        filt = [a for a in cmd[1:] if a.startswith("--gtest_filter=")]
        if excluded and re.search(excluded, filt[0][len("--gtest_filter="):] if filt else t["name"]):
            continue
        cwd = props.get("WORKING_DIRECTORY", tree)
        env = tuple(props.get("ENVIRONMENT", [])) + tuple(extra_env)
        will_fail = bool(props.get("WILL_FAIL", False))
        exe = cmd[0]
        # A GoogleTest program run by itself; one run under another program
        # (an emulator that takes the program and its filter as arguments)
        # stays a test of its own.
        own_program = all(a.startswith("--gtest_") for a in cmd[1:])
        if filt and own_program and not will_fail:
            key = ("gtest", exe, cwd, env)
            if key not in groups:
                groups[key] = {"name": os.path.basename(exe), "cmd": [exe], "filters": [],
                               "cwd": cwd, "env": list(env), "will_fail": False, "count": 0}
                order.append(key)
            groups[key]["filters"].append(filt[0][len("--gtest_filter="):])
            groups[key]["count"] += 1
        elif os.path.basename(exe) == "pnm_fuzz_replay" and not will_fail:
            key = ("replay", exe, cwd, env)
            if key not in groups:
                groups[key] = {"name": "fuzz replay", "cmd": [exe], "cwd": cwd, "env": list(env),
                               "will_fail": False, "count": 0}
                order.append(key)
            groups[key]["cmd"].extend(cmd[1:])
            groups[key]["count"] += 1
        else:
            key = ("single", t["name"])
            groups[key] = {"name": t["name"], "cmd": cmd, "cwd": cwd, "env": list(env),
                           "will_fail": will_fail, "count": 1}
            order.append(key)
    out = []
    names = set()
    for k in order:
        g = groups[k]
        # Names are keys of the times and of the kill counts: a group that
        # differs by its own environment (a build chosen by a variable) says so.
        own = [kv for kv in g["env"] if kv not in extra_env]
        if own:
            g["name"] += " [" + ", ".join(os.path.basename(kv) for kv in own) + "]"
        while g["name"] in names:
            g["name"] += "'"
        names.add(g["name"])
        if "filters" in g:
            g["cmd"] = g["cmd"] + ["--gtest_filter=" + ":".join(g.pop("filters"))]
        out.append(g)
    return out


# --------------------------------------------------------------------------
# Inside the namespace: one mutant
# --------------------------------------------------------------------------

def stripped_digest(path):
    with tempfile.NamedTemporaryFile(suffix=".so") as tmp:
        subprocess.run(["objcopy", "--strip-all", "--remove-section=.note.gnu.build-id", path, tmp.name],
                       check=True, capture_output=True)
        return hashlib.sha256(open(tmp.name, "rb").read()).hexdigest()


def run_group(g, deadline, logf):
    """'pass', 'fail' or 'timeout' for one group, and the first failed test."""
    env = dict(os.environ)
    for kv in g["env"]:
        k, _, v = kv.partition("=")
        env[k] = v
    remaining = deadline - time.monotonic()
    if remaining <= 0:
        return "timeout", g["name"]
    logf.write(f"=== {g['name']} ({g['count']} tests)\n")
    logf.flush()
    p = subprocess.Popen(g["cmd"], cwd=g["cwd"], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
    out = []

    def pump():
        for line in p.stdout:
            out.append(line)

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    try:
        rc = p.wait(timeout=remaining)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        reader.join(5)
        logf.write(b"".join(out[-200:]).decode(errors="replace"))
        return "timeout", g["name"]
    reader.join(5)
    text = b"".join(out).decode(errors="replace")
    failed = (rc == 0) == g["will_fail"]
    if failed:
        logf.write(text[-20000:])
        m = re.search(r"^\[  FAILED  \] (\S+)", text, re.M)
        return "fail", f"{g['name']}: {m.group(1)}" if m else f"{g['name']} (exit {rc})"
    return "pass", None


def build_tree(p, env, result, logf):
    """Rebuilds the tree's libraries of the source; their digests, or None
    (result set to invalid) when the mutant does not compile."""
    r = subprocess.run(["cmake", "--build", p["tree"], "-j", "1", "--target", *p["targets"]],
                       env=env, capture_output=True, text=True)
    if r.returncode != 0:
        logf.write(r.stdout[-5000:] + r.stderr[-5000:])
        err = re.search(r"error: (.*)", r.stdout + r.stderr)
        result.update(status="invalid", preset=p["name"],
                      detail=err.group(1)[:120] if err else "build failed")
        return None
    digests = {lib: stripped_digest(lib) for lib in p["libraries"]}
    result["digests"][p["name"]] = digests
    return digests


def run_suite(p, result, logf):
    """True when every group of the tree's suite passes."""
    deadline = time.monotonic() + p.get("limit", 3600)
    for g in p["groups"]:
        g0 = time.monotonic()
        status, what = run_group(g, deadline, logf)
        result["times"].setdefault(p["name"], {})[g["name"]] = time.monotonic() - g0
        if status != "pass":
            result.update(status="killed" if status == "fail" else "timeout", preset=p["name"],
                          detail=what)
            return False
    return True


def inside(job_path):
    job = json.load(open(job_path))
    work = job["work"]
    for lower, name in job["overlays"]:
        up, wk = os.path.join(work, name, "upper"), os.path.join(work, name, "work")
        os.makedirs(up, exist_ok=True)
        os.makedirs(wk, exist_ok=True)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={lower},upperdir={up},workdir={wk}", lower], check=True)
    with open(job["source"], "w") as f:
        f.write(open(job["mutated"]).read())
    result = {"status": None, "preset": "", "detail": "", "digests": {}, "times": {}}
    logf = open(os.path.join(work, "log.txt"), "w")
    env = dict(os.environ, SOURCE_DATE_EPOCH=SOURCE_DATE_EPOCH)
    baseline_run = job.get("baseline_run", False)

    def done():
        json.dump(result, open(job["result"], "w"))

    # Preset by preset: build, compare, and run the suite where the code
    # changed; the first that kills the mutant ends it, so that the later
    # trees are not even built.
    changed = []
    for p in job["presets"]:
        digests = build_tree(p, env, result, logf)
        if digests is None:
            return done()
        if baseline_run or digests != p["baseline"]:
            changed.append(p)
            if not run_suite(p, result, logf):
                return done()
    if not changed:
        result.update(status="equivalent", detail="identical machine code")
        return done()
    # A survivor of the presets meets the sanitizer build's suite.
    for p in job["sanitizers"]:
        digests = build_tree(p, env, result, logf)
        if digests is None:
            return done()
        if (baseline_run or digests != p["baseline"]) and not run_suite(p, result, logf):
            return done()
    result.update(status="survived", preset=",".join(p["name"] for p in changed))
    return done()


# --------------------------------------------------------------------------
# Outside: the plan, the workers, the results
# --------------------------------------------------------------------------

class Runner:
    def __init__(self, args):
        self.args = args
        self.source = os.path.abspath(args.source)
        self.source_rel = os.path.relpath(self.source, ROOT)
        self.out = os.path.abspath(args.out)
        self.text, self.mutants = mutgen.all_mutants(self.source, args.header)
        self.presets = []
        for name in args.presets.split(","):
            tree = os.path.join(self.out, "trees", name)
            libs = library_targets(tree, self.source_rel)
            self.presets.append({"name": name, "tree": tree,
                                 "targets": [t for t, _ in libs],
                                 "libraries": [lib for _, lib in libs],
                                 "groups": suite_groups(tree)})
        self.sanitizers = []
        if args.sanitizer:
            tree = os.path.join(self.out, "trees", args.sanitizer)
            libs = library_targets(tree, self.source_rel)
            env, excluded = sanitizer_suite_settings(args.sanitizer)
            self.sanitizers.append({"name": args.sanitizer, "tree": tree,
                                    "targets": [t for t, _ in libs],
                                    "libraries": [lib for _, lib in libs],
                                    "groups": suite_groups(tree, env, excluded)})
        # A PID namespace too: when the mutant's runner ends, or is killed at
        # its limit, every process it started ends with it.
        # Groups that have killed mutants run first for the next ones.
        self.kills = {}
        self.order_lock = threading.Lock()
        self.unshare = ["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--mount-proc"]
        if os.geteuid() != 0:
            self.unshare.insert(1, "--map-root-user")

    def job(self, name, text, baseline_run=False):
        work = os.path.join(self.out, "work", name)
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        mutated = os.path.join(work, "source.cpp")
        with open(mutated, "w") as f:
            f.write(text)
        overlays = [(os.path.dirname(self.source), "src")]
        overlays += [(p["tree"], "tree-" + p["name"]) for p in self.presets + self.sanitizers]
        with self.order_lock:
            plan = {"work": work, "overlays": overlays, "source": self.source, "mutated": mutated,
                    "result": os.path.join(work, "result.json"), "presets": self.presets,
                    "sanitizers": self.sanitizers, "baseline_run": baseline_run}
            path = os.path.join(work, "job.json")
            json.dump(plan, open(path, "w"))
        return work, path, plan["result"]

    def count_kill(self, preset, detail):
        """Moves the group that killed a mutant ahead of those that killed
        fewer, in that preset's order for the mutants still to come."""
        group = re.split(r": | \(exit ", detail)[0]
        with self.order_lock:
            self.kills[(preset, group)] = self.kills.get((preset, group), 0) + 1
            for p in self.presets + self.sanitizers:
                if p["name"] == preset:
                    p["groups"].sort(key=lambda g: (-self.kills.get((preset, g["name"]), 0),
                                                    g.get("baseline_seconds", 0.0)))

    def run_one(self, name, text, limit, baseline_run=False):
        work, path, result = self.job(name, text, baseline_run)
        t0 = time.monotonic()
        p = subprocess.Popen(self.unshare + [sys.executable, os.path.abspath(__file__), "--inside", path],
                             start_new_session=True, stdout=subprocess.DEVNULL, stderr=open(
                                 os.path.join(work, "stderr.txt"), "w"))
        try:
            p.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        seconds = time.monotonic() - t0
        if os.path.exists(result):
            r = json.load(open(result))
        else:
            r = {"status": "timeout" if p.returncode == -signal.SIGKILL else "error",
                 "preset": "", "detail": open(os.path.join(work, "stderr.txt")).read()[-300:]}
        r["seconds"] = seconds
        return work, r

    def baseline(self):
        log("baseline: the unmutated source, built and tested as a mutant is")
        work, r = self.run_one("baseline", self.text, limit=3600, baseline_run=True)
        if r["status"] != "survived":
            raise SystemExit(f"baseline run failed ({r['status']}: {r.get('detail')}); see {work}/log.txt")
        for p in self.presets + self.sanitizers:
            p["baseline"] = r["digests"][p["name"]]
            times = r["times"][p["name"]]
            for g in p["groups"]:
                g["baseline_seconds"] = times.get(g["name"], 0.0)
            # Quick groups first: most mutants die in the unit tests.
            p["groups"].sort(key=lambda g: g["baseline_seconds"])
            total = sum(times.values())
            p["limit"] = self.args.timeout_factor * total + self.args.timeout_slack
            log(f"baseline {p['name']}: suite {total:.1f} s in {len(p['groups'])} groups, "
                f"limit per mutant {p['limit']:.0f} s")
        json.dump({p["name"]: r["times"][p["name"]] for p in self.presets + self.sanitizers},
                  open(os.path.join(self.out, "baseline-times.json"), "w"), indent=1)
        shutil.rmtree(work, ignore_errors=True)

    def select(self):
        ms = self.mutants
        if self.args.ids:
            want = {int(x) for x in self.args.ids.split(",")}
            ms = [m for m in ms if m.id in want]
        if self.args.keys:
            want = set(open(self.args.keys).read().split())
            ms = [m for m in ms if m.key in want]
        if self.args.sample and self.args.sample < len(ms):
            ms = sorted(random.Random(self.args.seed).sample(ms, self.args.sample), key=lambda m: m.id)
        return ms

    def merge(self, results, run_file, rows, explained, seconds):
        """The earlier run's rows with those of the mutants run now in their
        place, matched by key (so the source may have moved meanwhile: each
        earlier row takes its mutant's id and place in today's source);
        earlier survivors explained since count as equivalent."""
        if not os.path.exists(results) or not os.path.exists(run_file):
            raise SystemExit(f"--update: no earlier run in {self.out}")
        run = json.load(open(run_file))
        today = {m.key: m for m in self.mutants}
        now = {r[1] for r in rows}
        merged = list(rows)
        for line in open(results).read().splitlines()[1:]:
            r = line.split("\t")
            if r[1] in now:
                continue
            if r[1] not in today:
                raise SystemExit(f"--update: mutant {r[1]} ({r[2]} {r[4]}) is not in today's source")
            r[0], r[2] = today[r[1]].id, today[r[1]].where()
            if r[5] == "survived" and r[1] in explained:
                kind, reason = explained[r[1]]
                r[5], r[7] = "equivalent", f"{kind}: {reason}"
            merged.append(r)
        if rows:
            run["reruns"].append({"mutants": len(rows), "jobs": self.args.jobs, "minutes": seconds / 60,
                                  "presets": self.args.presets, "sanitizer": self.args.sanitizer})
        return merged, run

    def run(self):
        explained = load_explained(os.path.join(HERE, "explained.tsv"))
        chosen = self.select()
        os.makedirs(self.out, exist_ok=True)
        if not chosen and not self.args.update:
            raise SystemExit("no mutant chosen")
        # With --update and no mutant chosen, only the explanations are
        # applied to the earlier results again.
        if chosen:
            self.baseline()
        limit = sum(p.get("limit", 0) for p in self.presets + self.sanitizers) + 600
        rows = []
        lock = threading.Lock()
        t_start = time.monotonic()

        def one(m):
            work, r = self.run_one(f"m{m.id}", m.apply(self.text), limit)
            status, detail = r["status"], r.get("detail", "")
            if status == "survived" and m.key in explained:
                kind, reason = explained[m.key]
                status, detail = "equivalent", f"{kind}: {reason}"
            row = [m.id, m.key, m.where(), m.op, m.what(), status, r.get("preset", ""), detail,
                   f"{r['seconds']:.1f}"]
            if status == "killed":
                self.count_kill(r.get("preset", ""), detail)
            with lock:
                rows.append(row)
                done = len(rows)
                log(f"[{done}/{len(chosen)}] #{m.id} {m.where()} {m.op} {m.what()}: {status}"
                    + (f" ({r.get('preset')}: {detail})" if detail else ""))
            if status in ("killed", "equivalent", "invalid") and not self.args.keep_work:
                shutil.rmtree(work, ignore_errors=True)
            return row

        with concurrent.futures.ThreadPoolExecutor(max_workers=self.args.jobs) as ex:
            list(ex.map(one, chosen))
        seconds = time.monotonic() - t_start
        results = os.path.join(self.out, "results.tsv")
        run_file = os.path.join(self.out, "run.json")
        run = {"sample": self.args.sample, "seed": self.args.seed, "jobs": self.args.jobs,
               "minutes": seconds / 60, "source": self.source_rel, "presets": self.args.presets,
               "sanitizer": self.args.sanitizer, "reruns": []}
        if self.args.update:
            rows, run = self.merge(results, run_file, rows, explained, seconds)
        rows.sort(key=lambda r: r[0])
        with open(results, "w") as f:
            f.write(RESULTS_HEADER)
            for r in rows:
                f.write("\t".join(str(x).replace("\t", " ").replace("\n", " ") for x in r) + "\n")
        json.dump(run, open(run_file, "w"), indent=1)
        summary = summarize(rows, len(self.mutants), run)
        open(os.path.join(self.out, "summary.txt"), "w").write(summary)
        print(summary)
        log(f"results: {results}")
        survivors = sum(1 for r in rows if r[5] == "survived")
        return 1 if survivors and self.args.fail_on_survivors else 0


EXPLAINED_KINDS = {
    "same": "the same behaviour by other means",
    "speed": "the same output, only the speed differs",
    "undefined": "undefined behaviour that no output shows",
    "cpu": "a check of the CPU's features: on this CPU the same bytes, at most another tier's speed",
}


def load_explained(path):
    """key -> (kind, reason) from the explained survivors' file: one row per
    mutant, tab-separated: key, kind (same, speed, undefined or cpu), reason,
    and the mutant's place and change as a note for the reader."""
    out = {}
    if os.path.exists(path):
        for n, line in enumerate(open(path, encoding="utf-8"), 1):
            if not line.strip() or line.startswith("#"):
                continue
            f = line.rstrip("\n").split("\t")
            if len(f) < 3 or f[1] not in EXPLAINED_KINDS:
                raise SystemExit(f"{path}:{n}: want key, kind ({', '.join(EXPLAINED_KINDS)}), reason")
            out[f[0].strip()] = (f[1], f[2].strip())
    return out


RESULTS_HEADER = "id\tkey\twhere\toperator\tchange\tstatus\tpreset\tdetail\tseconds\n"


def summarize(rows, total, run):
    counts = {s: 0 for s in STATUSES}
    for r in rows:
        counts[r[5]] = counts.get(r[5], 0) + 1
    identical = sum(1 for r in rows if r[5] == "equivalent" and r[7] == "identical machine code")
    by_kind = {k: sum(1 for r in rows if r[5] == "equivalent" and r[7].startswith(k + ":"))
               for k in EXPLAINED_KINDS}
    explained = sum(by_kind.values())
    valid = len(rows) - counts["invalid"]
    detected = counts["killed"] + counts["timeout"]
    per_op = {}
    for r in rows:
        per_op.setdefault(r[3], {s: 0 for s in STATUSES})[r[5]] += 1
    how = f"sample of {run['sample']}, seed {run['seed']}" if run["sample"] else "all"
    def suites(r):
        return f"presets {r['presets']}{' then ' + r['sanitizer'] if r['sanitizer'] else ''}"

    reruns = "".join(f"; {r['mutants']} run again ({suites(r)}) in {r['minutes']:.1f} min with "
                     f"{r['jobs']} jobs" for r in run["reruns"])
    lines = [
        f"mutants of {run['source']}: {total}; run: {len(rows)} ({how}), {suites(run)}, "
        f"{run['minutes']:.1f} min with {run['jobs']} jobs{reruns}",
        f"  invalid (do not compile):          {counts['invalid']}",
        f"  equivalent, identical machine code: {identical}",
        f"  equivalent, explained:             {explained} ("
        + ", ".join(f"{k} {v}" for k, v in by_kind.items()) + ")",
        f"  killed:                            {counts['killed']}",
        f"  timeout (counted as killed):       {counts['timeout']}",
        f"  survived:                          {counts['survived']}",
        f"  score: {detected} killed of {valid - identical - explained} mutants that change the code "
        f"and are not explained",
        "  by operator: " + "; ".join(
            f"{op} {sum(c.values())} ({c['killed'] + c['timeout']} killed, {c['survived']} survived)"
            for op, c in sorted(per_op.items())),
    ]
    for kind, what in EXPLAINED_KINDS.items():
        rs = [r for r in rows if r[5] == "equivalent" and r[7].startswith(kind + ":")]
        if rs:
            lines.append(f"explained, {what}:")
            lines += [f"  #{r[0]} {r[2]} {r[3]} {r[4]}: {r[7][len(kind) + 2:]}" for r in rs]
    rs = [r for r in rows if r[5] == "survived"]
    if rs:
        lines.append("survived (key, where, operator, change):")
        lines += [f"  {r[1]} {r[2]} {r[3]} {r[4]}" for r in rs]
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--inside", help=argparse.SUPPRESS)
    ap.add_argument("--source", default=os.path.join(ROOT, "src", "vs_pbm.cpp"))
    ap.add_argument("--header", action="append", default=[os.path.join(ROOT, "include", "vs_pbm.h")])
    ap.add_argument("--presets", default="default,i386")
    ap.add_argument("--jobs", type=int, default=4, help="mutants at once (default 4)")
    ap.add_argument("--build-jobs", type=int, default=4, help="jobs for the initial builds")
    ap.add_argument("--sample", type=int, default=0, help="run N mutants drawn at random")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--ids", help="comma-separated mutant ids")
    ap.add_argument("--keys", help="file of mutant keys to run (e.g. earlier survivors)")
    ap.add_argument("--sanitizer", default="asan",
                    help="the preset (configure and test) whose suite the survivors of the presets meet")
    ap.add_argument("--no-sanitizer", dest="sanitizer", action="store_const", const="",
                    help="no sanitizer build for the survivors of the presets")
    ap.add_argument("--timeout-factor", type=float, default=3.0,
                    help="per-mutant limit: this times the baseline suite time, plus the slack")
    ap.add_argument("--timeout-slack", type=float, default=30.0)
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "mutation"))
    ap.add_argument("--no-build", action="store_true", help="trees are built already")
    ap.add_argument("--keep-work", action="store_true", help="keep every mutant's scratch layer")
    ap.add_argument("--fail-on-survivors", action="store_true")
    ap.add_argument("--update", action="store_true",
                    help="merge into the earlier run's results: the mutants run now replace their "
                         "rows, earlier survivors since explained count as equivalent")
    ap.add_argument("--list", action="store_true", help="list the mutants and stop")
    args = ap.parse_args()
    if args.inside:
        inside(args.inside)
        return 0
    if args.list:
        _, ms = mutgen.all_mutants(args.source, args.header)
        for m in ms:
            print(f"{m.id}\t{m.key}\t{m.where()}\t{m.op}\t{m.what()}")
        return 0
    if args.jobs > 4:
        log("note: more than 4 mutants at once on a shared machine")
    if not args.no_build:
        build_presets(args.presets.split(","), os.path.abspath(args.out), args.build_jobs)
        if args.sanitizer:
            build_presets([args.sanitizer], os.path.abspath(args.out), args.build_jobs)
    return Runner(args).run()


if __name__ == "__main__":
    sys.exit(main())
