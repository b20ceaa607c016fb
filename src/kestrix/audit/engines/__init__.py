"""Where an audit's per-source jobs run: worker threads, worker processes
or a Dask cluster, with the lifeline that ends workers with their parent and
the deferral of interrupts while a record is written.

The table of engines is here, light, so that the command line offers the
same names the core accepts; each engine's module is imported when it is
chosen.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from kestrix._lazy import attributes

if TYPE_CHECKING:
    from ._dask import DaskEngine as DaskEngine
    from ._engine import Engine as Engine
    from ._engine import Job as Job
    from ._engine import lost as lost
    from ._interrupts import SIGNALS as SIGNALS
    from ._interrupts import DeferredInterrupts as DeferredInterrupts
    from ._lifeline import die_with_parent as die_with_parent
    from ._lifeline import lifeline_args as lifeline_args
    from ._local import ProcessEngine as ProcessEngine
    from ._local import ThreadEngine as ThreadEngine
    from ._local import default_workers as default_workers


def _threads(workers: int | None, **options: Any) -> Engine:
    from ._local import ThreadEngine

    return ThreadEngine(workers, **options)


def _processes(workers: int | None, **options: Any) -> Engine:
    from ._local import ProcessEngine

    return ProcessEngine(workers, **options)


def _dask(workers: int | None, **options: Any) -> Engine:
    try:
        import dask.distributed  # type: ignore[import-not-found, unused-ignore]  # noqa: F401
    except ImportError:
        raise ImportError("the dask engine needs Dask: pip install 'kestrix[dask]'") from None
    from ._dask import DaskEngine  # type: ignore[import-not-found, import-untyped, unused-ignore]

    engine: Engine = DaskEngine(workers=workers, **options)
    return engine


#: Engine name -> factory(workers, **options). Engines needing optional
#: packages import them inside their factory, so selecting one that is not
#: installed fails at once with what to install.
ENGINES: dict[str, Callable[..., Engine]] = {
    "threads": _threads,
    "processes": _processes,
    "dask": _dask,
}


def get_engine(name: str, workers: int | None = None, **options: Any) -> Engine:
    try:
        factory = ENGINES[name]
    except KeyError:
        raise ValueError(f"unknown engine {name!r}; known engines: {', '.join(ENGINES)}") from None
    return factory(workers, **options)


_WHERE = {
    "DaskEngine": "._dask",
    "Engine": "._engine",
    "Job": "._engine",
    "lost": "._engine",
    "SIGNALS": "._interrupts",
    "DeferredInterrupts": "._interrupts",
    "die_with_parent": "._lifeline",
    "lifeline_args": "._lifeline",
    "ProcessEngine": "._local",
    "ThreadEngine": "._local",
    "default_workers": "._local",
}

__all__ = sorted([*_WHERE, "ENGINES", "get_engine"])
__getattr__ = attributes(__name__, _WHERE)
