"""Publish and subscribe on a Trelvo message bus (libtrelvo over Fast DDS)."""
from types import TracebackType
from typing import Callable, Literal, Optional, Type, Union

Buffer = Union[bytes, bytearray, memoryview]


class Message:
    """One message received from the bus."""
    topic: str
    source: str
    dest: str
    kind: str
    correlation_id: str
    content_type: str
    payload: bytes

    def __init__(self, topic: str = "", source: str = "", dest: str = "", kind: str = "",
                 correlation_id: str = "", content_type: str = "", payload: bytes = b"") -> None: ...


class PublishResult:
    """What became of one published message; true unless it failed."""
    status: Literal["delivered", "kept", "no_subscriber", "failed"]
    error: str

    def __bool__(self) -> bool: ...


class Subscription:
    """A subscription without callback, read like queue.Queue."""
    topic: str

    def get(self, timeout: Optional[float] = None) -> Optional[Message]:
        """The next message, waiting up to timeout seconds (None: as long as it
        takes); None on time-out or once the bus is closed. RuntimeError in
        a forked child."""


class Bus:
    """A participant on the bus, named like a service ("Tovrel_Service").
    It belongs to the process that opened it: in a forked child every call
    but close() raises RuntimeError."""
    name: str
    domain: int
    closed: bool

    def __init__(self, name: str, domain: Optional[int] = None,
                 log: Optional[Callable[[str], object]] = None) -> None:
        """Joins domain (None: TRELVO_DOMAIN_ID when set, else 0); log gets the
        library's log lines (None: standard error)."""

    def publish(self, topic: str, payload: Buffer, dest: str, kind: Optional[str] = None,
                source: Optional[str] = None, correlation_id: str = "",
                content_type: str = "") -> PublishResult:
        """Publishes one message (the topic's writer is created on first use).
        kind: "telemetry" on Telemetry, "command" on Command, else "data";
        source: the bus's name."""

    def subscribe(self, topic: str, callback: Optional[Callable[[Message], object]] = None,
                  dest: Optional[str] = None) -> Optional[Subscription]:
        """With a callback: each message goes to it on a library thread, and
        None is returned. Without: returns a Subscription to get() from."""

    def wait_for_subscribers(self, topic: str, count: int = 1, timeout: float = 5.0) -> bool: ...
    def wait_for_publishers(self, topic: str, count: int = 1, timeout: float = 5.0) -> bool: ...
    def flush(self, topic: str, timeout: float = 5.0) -> bool: ...
    def close(self, timeout: Optional[float] = 5.0) -> None:
        """Leaves the bus, waiting up to timeout seconds (None: as long as it
        takes) for the teardown; past it, returns with a RuntimeWarning that
        a callback is still running. In a forked child: does nothing."""
    def __enter__(self) -> "Bus": ...
    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None: ...
