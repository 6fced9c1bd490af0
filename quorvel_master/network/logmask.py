"""No secret in the network libraries' own log lines.

The finder library logs index URLs as it was given them, credentials
included ("Found index url http://user:secret@host/simple" at DEBUG), and the
HTTP clients may log URLs and exception texts. While a layer holds the
masking, every record of those libraries' loggers (and their children) has
its message, exception text and stack masked the way the client masks its
own log lines (the same compiled rules), before any handler sees it.

The masking works at the making of records (``logging.setLogRecordFactory``)
because a filter on a logger does not see the records of its children, and a
host's handlers are the host's. It is taken by each layer that is in use and
given back when the layer is closed or uninstalled; while no layer holds it,
the factory (which stays in place if another one was installed on top of it)
passes records through untouched.
"""

from __future__ import annotations

import logging
import threading
import traceback
from typing import Any

from .._native import mask_text

#: Top-level logger names of the libraries whose records are masked.
LIBRARIES = frozenset({
    "unearth", "httpx", "httpx2", "httpcore", "httpcore2", "h11", "aiohttp", "urllib3", "requests", "truststore",
})

# Reentrant: a collection inside hold() may run an old layer's finalizer,
# which releases its token on the same thread.
_lock = threading.RLock()
_holders: set[object] = set()
_previous: Any = None


def _factory(*args: Any, **kwargs: Any) -> logging.LogRecord:
    # A thread may have read this factory just before the last release took it out.
    record = (_previous or logging.LogRecord)(*args, **kwargs)
    if _holders and record.name.partition(".")[0] in LIBRARIES:
        mask_record(record)
    return record


def mask_record(record: logging.LogRecord) -> None:
    """Replaces the record's message (formatted now, its arguments dropped),
    exception text and stack with their masked forms."""
    try:
        message = record.getMessage()
    except Exception:
        # logging reports a record it cannot format with its message and
        # arguments: let it report masked texts instead.
        message = f"{record.msg} {record.args!r}"
    record.msg, record.args = mask_text(str(message)), ()
    if record.exc_info and not record.exc_text:
        record.exc_text = mask_text("".join(traceback.format_exception(*record.exc_info)).rstrip("\n"))
    if record.stack_info:
        record.stack_info = mask_text(record.stack_info)


def hold(token: object) -> None:
    """Masking on for as long as ``token`` holds it (at least)."""
    global _previous
    with _lock:
        _holders.add(token)
        if logging.getLogRecordFactory() is not _factory and _previous is None:
            _previous = logging.getLogRecordFactory()
            logging.setLogRecordFactory(_factory)


def release(token: object) -> None:
    """Gives the masking back; the last holder takes the factory out when it
    is still the one in place."""
    global _previous
    with _lock:
        _holders.discard(token)
        if not _holders and _previous is not None and logging.getLogRecordFactory() is _factory:
            logging.setLogRecordFactory(_previous)
            _previous = None


def held() -> bool:
    return bool(_holders)
