"""Imported once by the process local workers are forked from (see local): what a
worker runs, so each starts with it, and its allocator set to keep freed buffers."""
import distributed  # noqa: F401  # the worker and its nanny's side

from velimage.batch import jobs  # noqa: F401  # the tasks, the package and the modules
from velimage.batch.video import keep_freed_buffers

keep_freed_buffers()
