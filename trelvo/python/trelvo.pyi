"""Publish and subscribe on a Trelvo message bus (libtrelvo over Fast DDS).

A Bus is one participant on a DDS domain, named like a service ("Tovrel_Service").
Every topic carries the same message: topic, source, dest, kind, correlation_id,
content_type (strings) and a payload of at most 65535 bytes. How a topic behaves
is the qos its writers and subscribers pass (the same on both sides): 'reliable'
(the default) delivers only to subscribers matched at the time of the publish;
'latest' keeps the latest message per dest for subscribers that join late;
'shallow' keeps only the last 8 per dest, for frequent small messages.

    import trelvo
    with trelvo.Bus("Tovrel_Service") as bus:
        commands = bus.subscribe("Command", dest="Tovrel_Service")
        bus.publish("Telemetry", b"\\x01\\x02", dest="Mebrik_Service", qos="latest")
        print(commands.get(timeout=5.0))

The GIL is released while the library works or waits; callbacks run on a
library thread, with the GIL.
"""
# The one source of the module's signatures and docstrings: the binding's
# docstrings are generated from this file (make_docs.py), each starting with
# the signature written here.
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
                 correlation_id: str = "", content_type: str = "", payload: bytes = b"") -> None:
        """A message with these fields (for tests and callbacks of one's own)."""


class PublishResult:
    """What became of one published message; true unless it failed."""
    status: Literal["delivered", "kept", "no_subscriber", "failed"]
    error: str

    def __bool__(self) -> bool:
        """True unless it failed."""


class Subscription:
    """A subscription without callback, read like queue.Queue."""
    topic: str

    def get(self, timeout: Optional[float] = None) -> Optional[Message]:
        """The next message; waits for it up to timeout seconds (None: as long
        as it takes). None on time-out, or once the bus is closed. Raises
        RuntimeError in a child forked from the process that subscribed."""


class Bus:
    """A participant on the bus, named like a service ("Tovrel_Service").

    name:   this service's bus name; also the default source of what it publishes.
    domain: the DDS domain (0 to 232). None: the environment variable
            TRELVO_DOMAIN_ID when set, else 0. A number is used as given,
            whatever TRELVO_DOMAIN_ID says.
            (The participant's liveliness lease is 3 s, as mebrikd's: peers
            forget this one within 3 s of its process ending.)
    log:    called with each of the library's log lines (str, on any thread,
            one at a time); None writes them to standard error.

    Raises RuntimeError when the participant cannot be created. A context
    manager: `with trelvo.Bus(...) as bus:` closes it at the end of the block.

    A bus belongs to the process that opened it. In a child forked from that
    process, every call on the bus or its subscriptions raises RuntimeError
    ("this bus belongs to process N; a forked child must open its own"), but
    close() (and the end of a with block), which does nothing there; the
    child's exit never tears the parent's participant down. A child opens a
    Bus of its own.
    """
    name: str
    domain: int
    closed: bool

    def __init__(self, name: str, domain: Optional[int] = None,
                 log: Optional[Callable[[str], object]] = None) -> None:
        """Joins domain as name (see Bus)."""

    def publish(self, topic: str, payload: Buffer, dest: str, kind: Optional[str] = None,
                source: Optional[str] = None, correlation_id: str = "",
                content_type: str = "", qos: Qos = "reliable") -> PublishResult:
        """Publishes one message and says what became of it.

        The topic's writer is created on first use. payload: bytes (or any
        contiguous buffer), at most 65535 bytes. kind defaults to "data" on
        every topic; source defaults to the bus's name. qos: the topic's
        preset, 'reliable', 'latest' or 'shallow' (used when the writer is
        created). Never waits for a subscriber: with 'reliable' a message
        published before a subscriber has matched goes nowhere (see
        wait_for_subscribers).
        result.status is 'delivered' (at least one subscriber matched; its
        dest filter may still pass it by), 'kept' (nobody matched yet, and the
        topic keeps its latest message per dest for late joiners, qos
        'latest': a subscriber that matches while the bus is open gets it),
        'no_subscriber' (written, nobody matched: it went nowhere) or 'failed'
        (result.error says why, in the library's words). A result is true
        unless it failed. Raises ValueError for an unknown qos."""

    def subscribe(self, topic: str, callback: Optional[Callable[[Message], object]] = None,
                  dest: Optional[str] = None, qos: Qos = "reliable") -> Optional[Subscription]:
        """Subscribes to a topic.

        dest:     only messages addressed to this name; None for every message.
        qos:      the topic's preset, as its writers have it: 'reliable',
                  'latest' or 'shallow'.
        callback: called with each trelvo.Message on a thread of the library
                  (one per subscription), holding the GIL. An exception it
                  raises is reported in one log line ("<topic>: data callback
                  threw: ValueError: ..."); the message counts as delivered
                  and the subscription goes on. A callback must not close its
                  own bus (RuntimeError). Returns None.
        Without a callback, returns a Subscription: its get(timeout=None)
        returns the next message, or None when timeout seconds passed first.
        Raises RuntimeError when the subscription cannot be made."""

    def wait_for_subscribers(self, topic: str, count: int = 1, timeout: float = 5.0,
                             qos: Qos = "reliable") -> bool:
        """Waits until the topic's writer (created if needed, with qos) has
        matched count subscribers; False on time-out. This bus's own
        subscription on the topic counts too."""

    def wait_for_publishers(self, topic: str, count: int = 1, timeout: float = 5.0) -> bool:
        """Waits until this bus's subscriptions on the topic have matched
        count publishers; False on time-out."""

    def flush(self, topic: str, timeout: float = 5.0) -> bool:
        """Waits until every message published on topic has been acknowledged
        by its subscribers; False on time-out or without a writer."""

    def close(self, timeout: Optional[float] = 5.0) -> None:
        """Leaves the bus: subscriptions end (a waiting get() returns None),
        queued messages get up to 0.5 s to reach their subscribers. Waits up
        to timeout seconds (None: as long as it takes) for the teardown, which
        waits for the callbacks running; past it, returns with a
        RuntimeWarning saying that a callback is still running: the teardown
        goes on, on a thread of its own, and the callback's thread ends when
        the callback returns. The bus is closed either way. Closing twice is
        harmless. Dropping an open bus and the end of the interpreter close it
        with the default timeout. In a process forked from the one that
        opened the bus, close() does nothing to the parent's participant and
        raises nothing (every other call raises RuntimeError there)."""

    def __enter__(self) -> "Bus":
        """Returns the bus itself."""

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        """Closes the bus."""
