"""Where local workers come from: a fork server, started as the batch starts.

The server is a fresh process (no threads, so forking it is safe) that imports
the worker's modules once (worker_process: Dask's worker, the package, the
modules, freed buffers kept) while this process is still importing its own;
each local worker is then forked from it in a few milliseconds with everything
imported. Where the platform has no fork server, workers are spawned and import
for themselves.
"""
import contextlib
import os
import signal
import sys

PRELOAD = ["velimage.batch.worker_process"]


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


def start_fork_server():
    """Start the fork server (once a process) without waiting for its imports; returns
    the start method for local workers: "forkserver", or "spawn" where there is none."""
    import multiprocessing
    if "forkserver" not in multiprocessing.get_all_start_methods():
        return "spawn"
    from multiprocessing import forkserver
    multiprocessing.get_context("forkserver").set_forkserver_preload(PRELOAD)
    # The server imports from PYTHONPATH, not from this process's sys.path (Python
    # 3.11 passes it but does not apply it): give it this process's.
    old = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    try:
        with sigint_ignored():  # the server's children, the workers, keep it ignored
            forkserver.ensure_running()
    finally:
        if old is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = old
    return "forkserver"
