"""The engine on a Dask cluster, in one module: the names of `zelk.cluster` (clusters, their
workers and the waiting for tasks), `zelk.cluster_maps` (SPL maps split into tasks),
`zelk.disk_levels` (levels kept on disk) and `zelk.cluster_optimise` (the optimiser's work on the
workers). docs/distributed.md describes them.

    from dask.distributed import Client
    client = Client("tcp://10.0.0.5:8786")                  # or zelk.distributed.local_cluster(4)
    levels = engine.spl_map(grid, bands, client=client)     # the same levels as engine.spl_map(grid, bands)
    result = zelk.distributed.optimise(client, design, settings)   # the in-process result

A module's constants are read where they are defined: a test or a caller that changes one sets it
there (zelk.cluster.WORKER_WAIT_S), not here.
"""

from .cluster import (CONNECT_TIMEOUT_S, TARGET_TASK_S, WORKER_CHECK_S, WORKER_WAIT_S,
                      ClusterError, ClusterWarning, EnginePlugin, SchedulerUnreachable, WorkerReport,
                      call_on_worker, check_workers, close_cluster, connect, local_cluster, scheduler_lost)
from .cluster_maps import (MIN_TASK_S, PROBE_RECEIVERS, TASKS_PER_WORKER, engine_for_workers, plan,
                           spl_map, task_bounds, task_count, task_scene)
from .cluster_optimise import (OPT_MIN_TASK_S, ClusterDescents, ClusterEvaluation, ProblemPlugin,
                               batch_bounds, optimise, problem_digest)
from .disk_levels import OnDiskLevels, level_percentile, levels_on_disk, on_disk_note

__all__ = [
    "CONNECT_TIMEOUT_S", "TARGET_TASK_S", "WORKER_CHECK_S", "WORKER_WAIT_S", "ClusterError", "ClusterWarning",
    "EnginePlugin", "SchedulerUnreachable", "WorkerReport", "call_on_worker", "check_workers",
    "close_cluster", "connect", "local_cluster", "scheduler_lost", "MIN_TASK_S", "PROBE_RECEIVERS",
    "TASKS_PER_WORKER", "engine_for_workers", "plan", "spl_map", "task_bounds", "task_count", "task_scene",
    "OPT_MIN_TASK_S", "ClusterDescents", "ClusterEvaluation", "ProblemPlugin", "batch_bounds", "optimise",
    "problem_digest", "OnDiskLevels", "level_percentile", "levels_on_disk", "on_disk_note",
]
