"""Running the tasks: on worker processes of this machine (local.LocalPool), or on
the Dask cluster whose scheduler the user names. One task per video, or with split
one task per range of frames after a small task has counted them; results are
handled as they finish, in whatever order that is.

A worker that dies takes its task with it; the task is given to another worker,
and after ALLOWED_FAILURES such deaths it is given up (local.TaskLost with
gave_up, or Dask's KilledWorker), which fails that video's line. Each such loss
(the worker and the cause) reaches the video's result as its retries. Faults
inside a job never reach the runner: jobs.run_task returns them as failed results.

Before the first task, every worker of a named cluster is asked to import the
package and the modules: a worker that cannot (a Python that does not see them)
stops the batch with one error naming it, instead of failing every video. Dask is
imported only for a named cluster.
"""
import contextlib
import logging
import os
import threading

from velimage.batch.local import ALLOWED_FAILURES, LocalPool, TaskLost

CONNECT_TIMEOUT = "20s"
WORKERS_TIMEOUT = 60        # seconds a named scheduler is given to have its first worker

# The task functions, named so that the command need not import the jobs (and the
# package's frames code) itself: a worker resolves the name.
RUN_TASK = "velimage.batch.jobs:run_task"
COUNT_FRAMES = "velimage.batch.jobs:count_frames"


class SchedulerError(Exception):
    """The named scheduler could not be reached, or its workers cannot run the tasks."""


# What a worker must import to run a task: the package, its batch jobs and the
# native modules under them.
WORKER_MODULES = ["numpy", "velimage", "velimage.batch.jobs", "pixelcore", "vidreel", "filmscan",
                  "pixelfile"]


def _importer(modules):
    """A function, sent to each worker by value (it is made here, so cloudpickle cannot
    name it in a module the worker may lack), that imports the modules there; it returns
    the package's version and path, or the first import that failed and why."""
    def check():
        import importlib
        for name in modules:
            try:
                importlib.import_module(name)
            except Exception as e:  # an ImportError, or a module failing as it loads
                return {"failed": name, "error": "%s: %s" % (type(e).__name__, e)}
        import sys
        package = sys.modules["velimage"]
        return {"version": package.__version__, "path": os.path.dirname(package.__file__),
                "python": sys.executable}
    return check


def check_workers(client):
    """Raise SchedulerError naming each worker that cannot import the package and the
    modules, or holds another version of them than this command's."""
    import velimage
    try:
        if not client.scheduler_info().get("workers"):  # started before its workers
            client.wait_for_workers(1, timeout=WORKERS_TIMEOUT)
        answers = client.run(_importer(WORKER_MODULES), on_error="return")
    except TimeoutError:
        raise SchedulerError("no worker joined the scheduler within %d s" % WORKERS_TIMEOUT)
    except Exception as e:
        raise SchedulerError("cannot ask the workers to import the package: %s" % e)
    if not answers:
        raise SchedulerError("the scheduler has no workers")
    problems = []
    for worker, answer in sorted(answers.items()):
        if isinstance(answer, BaseException) or not isinstance(answer, dict):
            problems.append("worker %s cannot run the check: %s" % (worker, answer))
        elif "failed" in answer:
            problems.append("worker %s cannot import %s (%s)" % (worker, answer["failed"],
                                                                answer["error"]))
        elif answer["version"] != velimage.__version__:
            problems.append("worker %s has velimage %s from %s; this command is %s" % (
                worker, answer["version"], answer["path"], velimage.__version__))
    if problems:
        raise SchedulerError("%s. Start the workers with a Python that has the package and "
                             "the modules (a virtual environment's own python3 -m "
                             "distributed.cli.dask_worker ...; see the README)"
                             % "; ".join(problems))


class Losses:
    """The tasks each departed worker was running, from the scheduler's remove-worker
    events: the scheduler starts each of them again elsewhere (a retry), or after
    ALLOWED_FAILURES such losses gives up on it. Events come on the client's thread."""
    TOPIC = "all"  # the scheduler logs remove-worker there, with the tasks it held

    def __init__(self, client):
        self.client = client
        self._lock = threading.Lock()
        self._by_key = {}
        client.subscribe_topic(self.TOPIC, self._event)

    def _event(self, event):
        msg = event[1] if isinstance(event, (tuple, list)) and len(event) == 2 else None
        if not isinstance(msg, dict) or msg.get("action") != "remove-worker":
            return
        with self._lock:
            for key in msg.get("processing-tasks", ()):
                self._by_key.setdefault(key, []).append(str(msg.get("worker")))

    def of(self, key):
        """Each loss of the task, in order: {worker, cause}."""
        with self._lock:
            workers = self._by_key.pop(key, [])
        return [{"worker": w, "cause": "worker %s stopped while it held the task (killed, out of "
                 "memory, a crash in a library, or it left the cluster)" % w} for w in workers]

    def close(self):
        with contextlib.suppress(Exception):
            self.client.unsubscribe_topic(self.TOPIC)


class DaskRunner:
    """A Dask client's tasks behind the pool's calls: submit(fn, arg) gives a key,
    next_done() the next task to end, as LocalPool does."""

    def __init__(self, client):
        from distributed import as_completed
        self.client = client
        self._ac = as_completed()
        self._losses = Losses(client)
        self._pending = {}  # key -> future

    def submit(self, fn, arg):
        if isinstance(fn, str):  # the workers of a cluster are sent the function itself
            module, name = fn.split(":")
            import importlib
            fn = getattr(importlib.import_module(module), name)
        future = self.client.submit(fn, arg, pure=False)
        self._pending[future.key] = future
        self._ac.add(future)
        return future.key

    def next_done(self):
        from distributed.scheduler import KilledWorker
        try:
            future = next(self._ac)
        except StopIteration:
            return None
        self._pending.pop(future.key, None)
        result = error = None
        try:
            result = future.result()
        except KilledWorker:
            error = TaskLost("gave up", gave_up=True)
        except Exception as e:  # the task itself was lost, never a job's own fault
            error = TaskLost("lost by the cluster: %s: %s" % (type(e).__name__, e))
        return future.key, result, error, self._losses.of(future.key)

    def cancel(self):
        if self._pending:
            with contextlib.suppress(Exception):
                self.client.cancel(list(self._pending.values()))

    def close(self):
        self._losses.close()
        with contextlib.suppress(Exception):
            self.client.close(timeout=10)


def usable_cores():
    """The cores this process may run on (a container's or taskset's share)."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def worker_environ(workers):
    """What each local worker's environment gets: its decoders get the cores divided
    among the workers (VEL_DECODER_THREADS), unless the user has set that: every
    worker decoding on one thread per core oversubscribes the machine, and the
    hand-over between that many threads costs the decoding time."""
    if "VEL_DECODER_THREADS" in os.environ:
        return {}
    return {"VEL_DECODER_THREADS": str(max(1, usable_cores() // workers))}


def local_pool(workers=None):
    """A LocalPool of `workers` worker processes (default: one per core)."""
    workers = workers or usable_cores()
    return LocalPool(workers, worker_environ(workers), preload=["velimage.batch.jobs"])


def _connect(scheduler):
    """A DaskRunner on the named scheduler, its workers checked."""
    import dask
    from distributed import Client
    logging.getLogger("distributed").setLevel(logging.ERROR)
    with dask.config.set({"distributed.scheduler.allowed-failures": ALLOWED_FAILURES}):
        try:
            client = Client(scheduler, timeout=CONNECT_TIMEOUT)
        except (OSError, TimeoutError, ValueError) as e:
            raise SchedulerError("cannot reach the scheduler at %s: %s" % (scheduler, e))
    try:
        check_workers(client)
    except BaseException:
        with contextlib.suppress(Exception):
            client.close(timeout=10)
        raise
    return DaskRunner(client)


@contextlib.contextmanager
def cluster_client(scheduler=None, workers=None, pool=None):
    """What runs the tasks: a DaskRunner on the named scheduler, or a LocalPool of
    `workers` processes (default: one per core; pool: one started already); closed
    on leaving."""
    runner = _connect(scheduler) if scheduler else pool or local_pool(workers)
    try:
        yield runner
    finally:
        runner.close()


def _lost(error):
    if error.gave_up:
        return ("the worker running it died %d times (killed, out of memory or a crash in a "
                "library)" % (ALLOWED_FAILURES + 1))
    return str(error)


def _merge(parts):
    """One video's result from its parts, in frame order."""
    parts = sorted(parts, key=lambda p: p[0])
    results = [r for _, r in parts]
    merged = {"status": "done", "outputs": [], "frames": 0, "reason": None, "retries": [],
              "warning": next((r["warning"] for r in results if r.get("warning")), None),
              "video": next((r["video"] for r in results if r.get("video")), None),
              "seconds": round(sum(r.get("seconds", 0) for r in results), 3)}
    for r in results:
        merged["outputs"] += r.get("outputs", [])
        merged["frames"] += r.get("frames", 0)
        merged["retries"] += r.get("retries", [])
        if r["status"] == "failed" and merged["status"] == "done":
            merged.update(status="failed", reason=r["reason"])
    probes = [r["probe"] for r in results if r.get("probe")]
    if probes:
        merged["probe"] = dict(probes[0], decodes=None if probes[0]["decodes"] is None
                               else all(p["decodes"] for p in probes))
    return merged


def _size(v):
    try:
        return os.path.getsize(v.path)
    except OSError:
        return 0


def run_tasks(runner, job, videos, out_dir, options, split, on_result, work=RUN_TASK):
    """Run the job over videos on runner (from cluster_client); on_result(video, result)
    is called as each video ends. work(task) does one task on a worker (RUN_TASK, the
    jobs' run_task; tests give their own)."""
    owner = {}         # key -> (video, part start, or None for a frame count)
    parts = {}         # video path -> [(start, result)], and how many are still due
    due = {}
    ranges = {}        # key -> its frame range, for a part of a split video

    def submit(fn, arg, video, start):
        key = runner.submit(fn, arg)
        owner[key] = (video, start)
        if isinstance(arg, dict) and arg.get("range"):
            ranges[key] = arg["range"]

    def task(video, frame_range):
        return {"job": job, "path": video.path, "name": video.name, "out": out_dir,
                "options": options, "range": frame_range}

    # The largest files first: a long video started last would keep one worker busy
    # while the others have nothing left to do.
    for v in sorted(videos, key=_size, reverse=True):
        if split:
            submit(COUNT_FRAMES, v.path, v, None)
        else:
            submit(work, task(v, None), v, 0)
    try:
        while owner:
            key, result, error, lost = runner.next_done()
            video, start = owner.pop(key)
            if error is not None:
                result = {"status": "failed", "reason": _lost(error)}
                if error.gave_up:
                    lost = lost[:ALLOWED_FAILURES]  # the last loss is the reason, not a retry
            frame_range = ranges.pop(key, None)
            for loss in lost:
                if frame_range:
                    loss["frames"] = frame_range
            result = dict(result, retries=lost + result.get("retries", []))
            if start is None:  # a frame count came back: submit the parts
                if result.get("reason") or not result.get("frames"):
                    on_result(video, {"status": "failed", "retries": result["retries"],
                                      "reason": result.get("reason") or "no frames"})
                    continue
                spans = [(s, min(s + split, result["frames"]))
                         for s in range(0, result["frames"], split)]
                parts[video.path], due[video.path] = [], len(spans)
                if result["retries"]:  # the count's own losses go with the first part
                    parts[video.path].append((-1, {"status": "done", "retries": result["retries"]}))
                for r in spans:
                    submit(work, task(video, list(r)), video, r[0])
            elif split:
                parts[video.path].append((start, result))
                due[video.path] -= 1
                if due[video.path] == 0:
                    on_result(video, _merge(parts.pop(video.path)))
            else:
                on_result(video, result)
    finally:
        if owner:
            runner.cancel()
