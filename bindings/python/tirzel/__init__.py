"""TirzelLib for Python: motion-capture frames over UDP/IPv4 as numpy arrays.

    import tirzel
    with tirzel.Client(local="127.0.0.1", server="127.0.0.1") as client:
        for frame in client.frames(timeout=2.0):
            print(frame.number, frame.marker_sets)

Client receives frames (as tirzel.Frame, with float32 numpy arrays) and
asks the server for model definitions, its current frame or a text command.
Server multicasts frames and answers clients, for test rigs and simulators.
read_pcap() yields the frames of a capture made by `tirzel-inspect record`.
The library's traces go to logging.getLogger("tirzel").
"""
import atexit as _atexit

from ._tirzel import (
    Client,
    ClosedError,
    Frame,
    FrameIterator,
    Host,
    Model,
    RequestError,
    RigidBody,
    Server,
    Stats,
    decode_frame,
    library_version,
)
from . import _tirzel

__all__ = [
    "Client", "ClosedError", "Frame", "FrameIterator", "Host", "Model", "RequestError", "RigidBody",
    "Server", "Stats", "decode_frame", "library_version", "read_pcap",
]


def read_pcap(path):
    """Yields the frames of a pcap capture (as written by `tirzel-inspect record`).

    Every datagram that carries a frame is decoded with the library's own
    decoder; other datagrams are skipped.  A frame's received_at is its
    capture time in seconds since 1970.  Raises FileNotFoundError for a
    missing file and ValueError for a file that is not a readable capture.
    """
    with open(path, "rb"):
        pass  # the usual OSError subclasses for a missing or unreadable file
    frames = _tirzel._PcapFrames(str(path))
    while True:
        frame = frames.next()
        if frame is None:
            return
        yield frame


# Stop every library thread while the interpreter can still run them down:
# a client or server left open must not keep the process from exiting.
_atexit.register(_tirzel._close_all)
