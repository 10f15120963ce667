"""Running the tasks on Dask: a LocalCluster of worker processes on this machine, or
the cluster whose scheduler the user names. One task per video, or with split one
task per range of frames after a small task has counted them; results are handled
as they finish, in whatever order that is.

A worker that dies takes its task with it; the scheduler gives the task to
another worker, and after ALLOWED_FAILURES such deaths reports it lost
(KilledWorker), which fails that video's line. Faults inside a job never reach
Dask: jobs.run_task returns them as failed results.
"""
import contextlib
import logging
import os
import signal

import dask
from distributed import Client, LocalCluster, as_completed
from distributed.scheduler import KilledWorker

from velimage.batch import jobs

ALLOWED_FAILURES = 2        # a task is retried on another worker up to twice
CONNECT_TIMEOUT = "20s"
LOCAL_ONLY = "127.0.0.1:0"  # any free port, this machine only


class SchedulerError(Exception):
    """The named scheduler could not be reached."""


@contextlib.contextmanager
def _sigint_ignored():
    """Worker processes started meanwhile inherit an ignored SIGINT, so Ctrl-C on the
    terminal stops the batch from this process instead of killing workers mid-file."""
    if os.name != "posix":
        yield
        return
    old = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, old)


def usable_cores():
    """The cores this process may run on (a container's or taskset's share)."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def _worker_environ(workers):
    """Dask's environment for new workers without its MALLOC_TRIM_THRESHOLD_: that
    setting also stops glibc raising its mmap threshold, so every frame-sized buffer
    (decoder frames, arrays of a frame) is mapped and faulted in afresh, which made
    a worker's task two to three times slower than the same call in a plain process.

    Each worker's decoders get the cores divided among the workers
    (VEL_DECODER_THREADS), unless the user has set that: every worker decoding on
    one thread per core oversubscribes the machine, and the hand-over between that
    many threads costs the decoding time."""
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}))
    environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    if "VEL_DECODER_THREADS" not in os.environ:
        environ["VEL_DECODER_THREADS"] = str(max(1, usable_cores() // workers))
    return environ


def _start_method():
    """How local worker processes start: forked from this one where the platform forks.
    A fork starts in a few milliseconds with the package, the modules and Dask already
    imported; a spawned worker imports them all again (a third of a second of a core
    each, before it can take a task), which a batch of short videos feels."""
    import multiprocessing
    return "fork" if "fork" in multiprocessing.get_all_start_methods() else "spawn"


@contextlib.contextmanager
def cluster_client(scheduler=None, workers=None):
    """A Dask client on the named scheduler, or on a LocalCluster of `workers`
    single-threaded worker processes (default: one per core) on 127.0.0.1."""
    logging.getLogger("distributed").setLevel(logging.ERROR)
    settings = {"distributed.scheduler.allowed-failures": ALLOWED_FAILURES}
    if not scheduler:
        workers = workers or usable_cores()
        settings["distributed.nanny.pre-spawn-environ"] = _worker_environ(workers)
        settings["distributed.worker.multiprocessing-method"] = _start_method()
    with dask.config.set(settings):
        if scheduler:
            try:
                client = Client(scheduler, timeout=CONNECT_TIMEOUT)
            except (OSError, TimeoutError, ValueError) as e:
                raise SchedulerError("cannot reach the scheduler at %s: %s" % (scheduler, e))
            cluster = None
        else:
            with _sigint_ignored():
                # Every server, the HTTP ones the dashboards would use included, on
                # 127.0.0.1 only: the cluster is this machine's and nobody else's.
                cluster = LocalCluster(n_workers=workers,
                                       threads_per_worker=1, processes=True, host="127.0.0.1",
                                       scheduler_kwargs={"dashboard": False,
                                                         "dashboard_address": LOCAL_ONLY},
                                       worker_dashboard_address=LOCAL_ONLY,
                                       silence_logs=logging.ERROR)
                client = Client(cluster)
    try:
        yield client
    finally:
        with contextlib.suppress(Exception):
            client.close(timeout=10)
        if cluster is not None:
            with contextlib.suppress(Exception):
                cluster.close(timeout=10)


def _lost(error):
    if isinstance(error, KilledWorker):
        return ("the worker running it died %d times (killed, out of memory or a crash in a "
                "library)" % (ALLOWED_FAILURES + 1))
    return "lost by the cluster: %s: %s" % (type(error).__name__, error)


def _merge(parts):
    """One video's result from its parts, in frame order."""
    parts = sorted(parts, key=lambda p: p[0])
    results = [r for _, r in parts]
    merged = {"status": "done", "outputs": [], "frames": 0, "reason": None,
              "warning": next((r["warning"] for r in results if r.get("warning")), None),
              "seconds": round(sum(r.get("seconds", 0) for r in results), 3)}
    for r in results:
        merged["outputs"] += r.get("outputs", [])
        merged["frames"] += r.get("frames", 0)
        if r["status"] == "failed" and merged["status"] == "done":
            merged.update(status="failed", reason=r["reason"])
    probes = [r["probe"] for r in results if r.get("probe")]
    if probes:
        merged["probe"] = dict(probes[0], decodes=None if probes[0]["decodes"] is None
                               else all(p["decodes"] for p in probes))
    return merged


def run_tasks(client, job, videos, out_dir, options, split, on_result, work=jobs.run_task):
    """Run the job over videos; on_result(video, result) is called as each video ends.
    work(task) does one task on a worker (jobs.run_task; tests give their own)."""
    ac = as_completed()
    owner = {}         # future -> (video, part start, or None for a frame count)
    parts = {}         # video path -> [(start, result)], and how many are still due
    due = {}

    def submit(fn, arg, video, start):
        future = client.submit(fn, arg, pure=False)
        owner[future] = (video, start)
        ac.add(future)

    def task(video, frame_range):
        return {"job": job, "path": video.path, "name": video.name, "out": out_dir,
                "options": options, "range": frame_range}

    for video in videos:
        if split:
            submit(jobs.count_frames, video.path, video, None)
        else:
            submit(work, task(video, None), video, 0)
    try:
        for future in ac:
            video, start = owner.pop(future)
            try:
                result = future.result()
            except Exception as e:  # the task itself was lost, never a job's own fault
                result = {"status": "failed", "reason": _lost(e)}
            if start is None:  # a frame count came back: submit the parts
                if result.get("reason") or not result.get("frames"):
                    on_result(video, {"status": "failed",
                                      "reason": result.get("reason") or "no frames"})
                    continue
                ranges = [(s, min(s + split, result["frames"]))
                          for s in range(0, result["frames"], split)]
                parts[video.path], due[video.path] = [], len(ranges)
                for r in ranges:
                    submit(work, task(video, list(r)), video, r[0])
            elif split:
                parts[video.path].append((start, result))
                due[video.path] -= 1
                if due[video.path] == 0:
                    on_result(video, _merge(parts.pop(video.path)))
            else:
                on_result(video, result)
    finally:
        pending = list(owner)
        if pending:
            with contextlib.suppress(Exception):
                client.cancel(pending)
