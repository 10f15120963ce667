"""Runs a piece of code in a child interpreter, under an address-space limit
or none, and reads back what it reports: for files that may crash a library
or make it allocate without bound, which the test process must survive.

The child's code sees ARGS (its arguments after the code) and calls
report(**fields) once; the report adds "peak", the child's own peak resident
memory in bytes."""
import json
import os
import subprocess
import sys

from conftest import MODULE_DIR

SANITIZED = bool(os.environ.get("VEL_SANITIZED"))
LIMIT = 1 << 30

PRELUDE = r'''
import json, resource, sys, time
limit, sanitized = int(sys.argv[1]), int(sys.argv[2])
if limit and not sanitized:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
sys.path.insert(0, sys.argv[3])
ARGS = sys.argv[4:]


def report(**fields):
    # VmHWM is this program's own peak; ru_maxrss also keeps the parent's from the fork.
    with open("/proc/self/status") as f:
        fields["peak"] = int(next(l for l in f if l.startswith("VmHWM:")).split()[1]) * 1024
    print(json.dumps(fields), flush=True)
'''


def run_in_child(code, *args, limit=LIMIT, timeout=120):
    """(exit status, the child's report or None, the end of its stderr) of code
    run in a child under an address-space limit of `limit` bytes (0: none).
    Under the sanitizer, whose shadow memory needs terabytes of address space,
    the limit is its own resident-memory ceiling instead."""
    env = dict(os.environ)
    if SANITIZED and limit:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + \
            ":hard_rss_limit_mb=%d:allocator_may_return_null=1" % (limit >> 20)
    res = subprocess.run([sys.executable, "-c", PRELUDE + code, str(limit), str(int(SANITIZED)),
                          MODULE_DIR, *map(str, args)],
                         capture_output=True, text=True, env=env, timeout=timeout)
    lines = res.stdout.splitlines()
    report = json.loads(lines[-1]) if res.returncode == 0 and lines else None
    return res.returncode, report, res.stderr[-2000:]
