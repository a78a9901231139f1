"""Type stubs of the package tirzel (TirzelLib for Python)."""
import os
from types import TracebackType
from typing import (Any, AsyncIterator, Callable, Dict, Iterable, Iterator, List, Mapping, NamedTuple, Optional,
                    Sequence, Tuple, Union)

import numpy as np
import numpy.typing as npt

Float32Array = npt.NDArray[np.float32]
MarkersLike = Union[Float32Array, Sequence[Sequence[float]], None]

library_version: Tuple[int, int, int, int]
__version__: str

class RequestError(Exception):
    """The server did not recognise a request, or another reply ended the wait."""

class ClosedError(RuntimeError):
    """The client or server was used after close()."""

class RigidBody(NamedTuple):
    position: Float32Array  # (3,)
    quaternion: Float32Array  # (4,) x, y, z, w
    markers: Float32Array  # (n, 3)
    # Not tuple items: a body still unpacks as (position, quaternion, markers).
    @property
    def name(self) -> Optional[str]: ...  # from the model definitions; None when none names its ID
    @property
    def tracked(self) -> bool: ...  # False when the quaternion is all zeros (the server does not see it) or the pose is not finite

class Model(NamedTuple):
    name: str
    marker_names: List[str]
    values: Optional[Dict[str, int]] = None

class Host(NamedTuple):
    name: str  # host name of the server's address
    app_name: str  # the server application's name
    version: Tuple[int, int, int, int]
    address: str  # dotted IPv4

class Stats(NamedTuple):
    """A client's counts; the frame numbers are counted as tirzel-inspect listen counts them."""
    frames: int  # frames received, duplicates included
    dropped: int  # oldest frames dropped because the queue was full
    gaps: int  # places where the frame numbers jumped forward
    missing: int  # frame numbers skipped over that have not arrived (yet)
    out_of_order: int  # late + duplicated: frames not newer than every frame before them
    rate_hz: float  # over the last 64 frames
    last_arrival: Optional[float]  # time.monotonic() clock
    late: int  # frames that came after a newer one; each was taken off missing
    duplicated: int  # frames whose number had already arrived
    restarts: int  # times the server started its numbers again (a new server)

BodyLike = Union[RigidBody, Tuple[Any, Any], Tuple[Any, Any, Any], Mapping[str, Any]]

class Frame:
    """One frame of motion-capture data; its arrays are its own.

    Names that are not UTF-8 keep their bytes as surrogates
    (errors="surrogateescape"); such a name can be sent back unchanged.
    """
    def __init__(
        self,
        *,
        number: int = 0,
        marker_sets: Optional[Mapping[str, MarkersLike]] = None,
        other_markers: MarkersLike = None,
        rigid_bodies: Optional[Mapping[int, BodyLike]] = None,
        carried_value: int = 0,
    ) -> None: ...
    number: int
    carried_value: int
    @property
    def received_at(self) -> float: ...  # time.monotonic() clock, the kernel's stamp; read_pcap: as if replayed from its opening
    @property
    def captured_at(self) -> float: ...  # seconds since 1970 (time.time()); read_pcap: the capture's time stamp
    @property
    def marker_sets(self) -> Dict[str, Float32Array]: ...
    @property
    def other_markers(self) -> Float32Array: ...
    @property
    def rigid_bodies(self) -> Dict[int, RigidBody]: ...
    def body(self, key: Union[str, int]) -> RigidBody: ...  # by name or ID; KeyError when none

FrameLike = Union[Frame, Mapping[str, Any]]
ModelLike = Union[Model, Tuple[str, Sequence[str]], Tuple[str, Sequence[str], Mapping[str, int]], Mapping[str, Any]]

class FrameIterator(Iterator[Frame]):
    def __iter__(self) -> "FrameIterator": ...
    def __next__(self) -> Frame: ...

class Client:
    """A client of a TirzelLib server; frames are queued and read from Python."""
    def __init__(
        self, local: str = "127.0.0.1", server: str = "", *, queue_size: int = 256, connect_timeout: Optional[float] = 2.0
    ) -> None: ...
    @property
    def host(self) -> Optional[Host]: ...
    @property
    def local(self) -> str: ...
    @property
    def server(self) -> str: ...
    @property
    def closed(self) -> bool: ...
    @property
    def stats(self) -> Stats: ...
    def models(self) -> List[Model]: ...
    def body_names(self) -> Dict[int, str]: ...
    # GetUpAxis: int; GetContextFrameRate, GetConversionToMillimeters: float; the other fixed commands: None;
    # any other reply, and every reply with raw=True: bytes.
    def request(self, command: str, *, raw: bool = False) -> Union[None, int, float, bytes]: ...
    def current_frame(self) -> Frame: ...
    def next_frame(self, timeout: Optional[float] = None) -> Optional[Frame]: ...
    def frames(self, timeout: Optional[float] = None) -> FrameIterator: ...
    def latest(self) -> Optional[Frame]: ...
    def aframes(self, timeout: Optional[float] = None) -> AsyncIterator[Frame]: ...
    def dispatch(self, callback: Callable[[Frame], Any], timeout: Optional[float] = None) -> int: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Client": ...
    def __exit__(
        self, kind: Optional[type], value: Optional[BaseException], traceback: Optional[TracebackType]
    ) -> bool: ...

class Server:
    """A TirzelLib server for test rigs and simulators."""
    def __init__(
        self,
        local: str = "127.0.0.1",
        *,
        models: Optional[Sequence[ModelLike]] = None,
        on_request: Optional[Callable[[str], Union[None, FrameLike, Sequence[ModelLike]]]] = None,
    ) -> None: ...
    models: Optional[Sequence[ModelLike]]
    on_request: Optional[Callable[[str], Union[None, FrameLike, Sequence[ModelLike]]]]
    @property
    def local(self) -> str: ...
    @property
    def closed(self) -> bool: ...
    def send(self, frame: FrameLike) -> int: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Server": ...
    def __exit__(
        self, kind: Optional[type], value: Optional[BaseException], traceback: Optional[TracebackType]
    ) -> bool: ...

def body_names(models: Iterable[ModelLike]) -> Dict[int, str]: ...
def decode_frame(datagram: Union[bytes, bytearray, memoryview]) -> Frame: ...
def read_pcap(path: Union[str, "os.PathLike[str]"]) -> Iterator[Frame]: ...


class ClockSegment(NamedTuple):
    begin: int
    end: int
    first: int
    last: int
    frames: int
    lost: int
    duplicates: int
    too_late: int
    rate: float
    start: str  # "capture", "back" or "ahead"
    number_before: int
    where: str

class FrameClock(NamedTuple):
    segments: List[ClockSegment]
    kept: List[bool]
    pace: float

def frame_clock(numbers: Iterable[int], arrivals: Iterable[float], rate: float = ...,
                max_jump: float = ...) -> FrameClock: ...
