"""Publish and subscribe on a Trelvo message bus (libtrelvo over Fast DDS)."""
from types import TracebackType
from typing import Callable, Literal, Optional, Type, Union

Buffer = Union[bytes, bytearray, memoryview]
# A topic's preset: what its writers and readers keep (the same on both sides).
Qos = Literal["reliable", "latest", "shallow"]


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
        takes); None on time-out or once the bus is closed."""


class Bus:
    """A participant on the bus, named like a service ("Tovrel_Service")."""
    name: str
    domain: int
    closed: bool

    def __init__(self, name: str, domain: Optional[int] = None,
                 log: Optional[Callable[[str], object]] = None) -> None:
        """Joins domain (None: TRELVO_DOMAIN_ID when set, else 0); log gets the
        library's log lines (None: standard error)."""

    def publish(self, topic: str, payload: Buffer, dest: str, kind: Optional[str] = None,
                source: Optional[str] = None, correlation_id: str = "",
                content_type: str = "", qos: Qos = "reliable") -> PublishResult:
        """Publishes one message (the topic's writer is created on first use).
        kind: "data" when None;
        source: the bus's name; qos: the topic's preset, used when the writer
        is created."""

    def subscribe(self, topic: str, callback: Optional[Callable[[Message], object]] = None,
                  dest: Optional[str] = None, qos: Qos = "reliable") -> Optional[Subscription]:
        """With a callback: each message goes to it on a library thread, and
        None is returned. Without: returns a Subscription to get() from."""

    def wait_for_subscribers(self, topic: str, count: int = 1, timeout: float = 5.0,
                             qos: Qos = "reliable") -> bool: ...
    def wait_for_publishers(self, topic: str, count: int = 1, timeout: float = 5.0) -> bool: ...
    def flush(self, topic: str, timeout: float = 5.0) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Bus": ...
    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None: ...
