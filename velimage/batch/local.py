"""Worker processes on this machine for a batch without a named cluster.

Each worker is forked from the command's own process as soon as its arguments
are read, with the package and the modules already imported and no thread
running yet, so it is ready within milliseconds while the command goes on
finding the videos. A worker runs one task at a time, given over its own pipe;
the pool hands the next task to whichever worker is free, so no task waits
behind a long one on a busy worker.

A worker that dies while it holds a task (killed, out of memory, a crash in a
library) costs that task a retry on another worker, recorded with the worker and
the cause; a task that has lost ALLOWED_FAILURES + 1 workers is given up
(TaskLost, gave_up). The dead worker is replaced by a new one. Where the
platform cannot fork safely, workers are spawned and import for themselves.
"""
import collections
import contextlib
import importlib
import multiprocessing
import os
import pickle
import signal
import sys
from multiprocessing.connection import wait

ALLOWED_FAILURES = 2  # a task is retried on another worker up to twice


class TaskLost(Exception):
    """A task that did not come back: gave_up when the workers it was given to all died."""

    def __init__(self, message, gave_up=False):
        super().__init__(message)
        self.gave_up = gave_up


class WorkersCannotStart(Exception):
    """A new worker ended before it could take a task (it cannot import what it runs)."""


@contextlib.contextmanager
def sigint_ignored():
    """Processes started meanwhile inherit an ignored SIGINT, so Ctrl-C on the terminal
    stops the batch from this process instead of killing workers mid-file."""
    if os.name != "posix":
        yield
        return
    old = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, old)


def _start_method():
    # Forking is safe here only where this process has no other thread when it forks
    # (Linux: the modules start none at import); elsewhere workers import afresh.
    return "fork" if sys.platform.startswith("linux") else "spawn"


def _resolve(fn):
    """A task function given as "module:name" (imported here, on the worker), or itself."""
    if isinstance(fn, str):
        module, name = fn.split(":")
        return getattr(importlib.import_module(module), name)
    return fn


def _serve(conn, environ, inherited):
    """A worker's life: say it is ready, then run (key, payload) tasks until told to stop
    (None) or the pool is gone (end of the pipe). Answers (key, True, result), or
    (key, False, why) where the task raised or could not be unpickled. inherited: the
    pool's ends of this worker's pipe and the others', which a forked worker closes,
    or no worker would see the end of its pipe when the command dies."""
    for fd in inherited:
        with contextlib.suppress(OSError):
            os.close(fd)
    os.environ.update(environ)
    from velimage.batch import video
    video.keep_freed_buffers()
    conn.send(("ready", True, None))
    while True:
        try:
            message = conn.recv()
        except (EOFError, OSError):
            return
        if message is None:
            return
        key, payload = message
        try:
            fn, arg = pickle.loads(payload)
            answer = (key, True, _resolve(fn)(arg))
        except Exception as e:
            answer = (key, False, "%s: %s" % (type(e).__name__, e))
        try:
            conn.send(answer)
        except (BrokenPipeError, OSError):
            return


def _death(exitcode):
    if exitcode is not None and exitcode < 0:
        try:
            return "killed by %s" % signal.Signals(-exitcode).name
        except ValueError:
            return "killed by signal %d" % -exitcode
    return "exited with status %s" % exitcode


class _Worker:
    def __init__(self, context, serial, environ, others):
        self.conn, child = context.Pipe()
        inherited = [c.fileno() for c in [self.conn] + [w.conn for w in others]] \
            if context.get_start_method() == "fork" else []
        self.process = context.Process(target=_serve, args=(child, environ, inherited),
                                       daemon=True, name="velimage-batch-worker-%d" % serial)
        with sigint_ignored():
            self.process.start()
        child.close()
        self.name = "local worker %d (pid %d)" % (serial, self.process.pid)
        self.ready = False
        self.key = None  # the task it holds


class LocalPool:
    """`workers` worker processes; submit(fn, arg) queues a task, next_done() waits for the
    next task to end. environ: variables set in each worker before its first task;
    preload: modules the tasks need, imported here first, so that forked workers have them."""

    def __init__(self, workers, environ=None, preload=()):
        method = _start_method()
        if method == "fork":
            for name in preload:
                importlib.import_module(name)
        self._context = multiprocessing.get_context(method)
        self._environ = dict(environ or {})
        self._size = workers
        self._serial = 0
        self._workers = []
        self._queue = collections.deque()  # keys not yet given to a worker
        self._tasks = {}                   # key -> pickled (fn, arg), until it ends
        self._losses = {}                  # key -> [{worker, cause}]
        self._done = collections.deque()   # (key, result, error, losses)
        self._next_key = 0
        for _ in range(workers):
            self._start_worker()

    def _start_worker(self):
        self._serial += 1
        self._workers.append(_Worker(self._context, self._serial, self._environ, self._workers))

    def submit(self, fn, arg):
        """Queue fn(arg) (fn: a function the worker can import, or "module:name"); its key."""
        key = self._next_key
        self._next_key += 1
        self._tasks[key] = pickle.dumps((fn, arg))
        self._queue.append(key)
        self._dispatch()
        return key

    def _dispatch(self):
        for w in list(self._workers):
            if w.key is None and not w.process.is_alive():  # died idle: it held nothing
                self._died(w)
        while len(self._workers) < self._size and self._queue:
            self._start_worker()
        for w in self._workers:
            if not self._queue:
                break
            if w.key is None:
                w.key = self._queue.popleft()
                try:
                    w.conn.send((w.key, self._tasks[w.key]))
                except (BrokenPipeError, OSError):
                    pass  # it died: its sentinel says so, and the task goes on to another

    def next_done(self):
        """(key, result, error, losses) of the next task to end, error a TaskLost or None,
        losses each worker that died holding it; None when no task is left."""
        while not self._done:
            busy = [w for w in self._workers if w.key is not None or not w.ready]
            if not busy and not self._queue:
                return None
            ready = set(wait([w.conn for w in busy] + [w.process.sentinel for w in busy]))
            for w in busy:
                if w.conn in ready:
                    self._answer(w)
                elif w.process.sentinel in ready:
                    self._died(w)
            self._dispatch()
        return self._done.popleft()

    def _answer(self, w):
        try:
            key, ok, value = w.conn.recv()
        except (EOFError, OSError):
            self._died(w)
            return
        if key == "ready":
            w.ready = True
            return
        w.key = None
        del self._tasks[key]
        error = None if ok else TaskLost("the task raised %s" % value)
        self._done.append((key, value if ok else None, error, self._losses.pop(key, [])))

    def _died(self, w):
        w.process.join()
        self._workers.remove(w)
        w.conn.close()
        if not w.ready and w.process.exitcode and w.process.exitcode > 0:
            raise WorkersCannotStart("%s %s before it was ready to take a task"
                                     % (w.name, _death(w.process.exitcode)))
        if w.key is None:
            return
        key, losses = w.key, self._losses.setdefault(w.key, [])
        losses.append({"worker": w.name, "cause": "worker %s stopped while it held the task: "
                       "%s (killed, out of memory, or a crash in a library)"
                       % (w.name, _death(w.process.exitcode))})
        if len(losses) > ALLOWED_FAILURES:
            del self._tasks[key]
            self._done.append((key, None, TaskLost("gave up", gave_up=True),
                               self._losses.pop(key)))
        else:
            self._queue.appendleft(key)

    def cancel(self):
        """Drop the tasks not yet ended; a worker in the middle of one is stopped."""
        self._queue.clear()
        for w in self._workers:
            if w.key is not None:
                w.process.terminate()

    def close(self):
        """Stop every worker and wait for it (a bounded time, then kill it)."""
        for w in self._workers:
            with contextlib.suppress(OSError):
                if w.key is None:
                    w.conn.send(None)
                else:
                    w.process.terminate()
        for w in self._workers:
            w.process.join(5)
            if w.process.exitcode is None:
                w.process.kill()
                w.process.join()
            w.conn.close()
        self._workers = []
