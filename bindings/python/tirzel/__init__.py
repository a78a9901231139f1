"""TirzelLib for Python: motion-capture frames over UDP/IPv4 as numpy arrays.

    import tirzel
    with tirzel.Client(local="127.0.0.1", server="127.0.0.1") as client:
        for frame in client.frames(timeout=2.0):
            print(frame.number, frame.marker_sets)

Client receives frames (as tirzel.Frame, with float32 numpy arrays) and
asks the server for model definitions, its current frame or a text command.
Frames come from the iterator frames(), from `async for` over aframes() in
asyncio programs, or as calls of a callback that dispatch() makes on the
thread that calls it.
Server multicasts frames and answers clients, for test rigs and simulators.
read_pcap() yields the frames of a capture made by `tirzel-inspect record`;
frame_clock() times them as the tools' export does.
The library's traces go to logging.getLogger("tirzel").
"""
import asyncio as _asyncio
import collections as _collections
import atexit as _atexit
import time as _time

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

# The release this package belongs to: that of the library compiled into it.
__version__ = "%d.%d.%d" % library_version[:3]

__all__ = [
    "Client", "ClosedError", "Frame", "FrameIterator", "Host", "Model", "RequestError", "RigidBody",
    "Server", "Stats", "body_names", "decode_frame", "library_version", "read_pcap",
    "ClockSegment", "FrameClock", "frame_clock",
]

# How long one wait of aframes() may hold a thread of the event loop's
# executor: a cancelled or ended iteration lets its thread go within it.
_ASYNC_WAIT_SLICE = 0.1


def body_names(models):
    """The rigid-body names of model definitions: dict ID -> name.

    models holds tirzel.Model values, (name, marker_names[, values]) tuples
    or dicts with those keys.  A model that carries the named value "ID"
    names the rigid body with that ID; when two do, the first keeps it.
    Client.body_names() asks a server and returns the same.
    """
    names = {}
    for model in models:
        if isinstance(model, dict):
            name, values = model["name"], model.get("values")
        else:
            name, values = model[0], model[2] if len(model) > 2 else None
        if values and "ID" in values:
            names.setdefault(values["ID"], name)
    return names


def _dispatch(self, callback, timeout=None):
    """Calls callback(frame) for each frame, on the thread that calls this.

    Returns the number of frames handled once the client is closed or no
    frame comes within timeout seconds (None: wait until the client closes;
    0: handle the frames queued now and return at once, for a GUI timer or
    a game loop).  Frames still queued when the client closes are dropped.  Run it on a thread of your choosing, for example
    threading.Thread(target=client.dispatch, args=(on_frame,)).start();
    close() from any thread, the callback included, ends it.  An exception
    the callback raises ends it and propagates.
    """
    handled = 0
    while not self.closed:  # frames still queued at close() are not handed out
        frame = self.next_frame(timeout=timeout)
        if frame is None:
            break
        callback(frame)
        handled += 1
    return handled


async def _aframes(self, timeout=None):
    """Asynchronous iterator over the received frames, for asyncio:

        async for frame in client.aframes(timeout=2.0):
            ...

    It ends when no frame comes within timeout seconds (None: never) or
    when the client is closed.  Frames already queued are taken without
    leaving the event loop; a wait runs in the loop's default executor, in
    slices, so the loop stays free and cancelling the task ends it.
    """
    if timeout is not None and not float(timeout) >= 0:
        raise ValueError(f"timeout must be None or seconds from 0 to inf, not {timeout!r}")
    loop = _asyncio.get_running_loop()
    while not self.closed:  # as dispatch(): frames still queued at close() are dropped
        # The timeout is a wait for the next frame, as in frames(): a stream
        # that keeps coming is read for as long as it lasts.
        deadline = None if timeout is None else _time.monotonic() + float(timeout)
        frame = self.next_frame(timeout=0)
        while frame is None:
            if self.closed:
                return
            left = _ASYNC_WAIT_SLICE if deadline is None else min(_ASYNC_WAIT_SLICE, deadline - _time.monotonic())
            if left <= 0:
                return
            frame = await loop.run_in_executor(None, self.next_frame, left)
        yield frame


for _name, _method in (("dispatch", _dispatch), ("aframes", _aframes)):
    _method.__name__, _method.__qualname__ = _name, "Client." + _name
    setattr(Client, _name, _method)


def read_pcap(path):
    """Yields the frames of a pcap capture (as written by `tirzel-inspect record`).

    Every datagram that carries a frame is decoded with the library's own
    decoder; other datagrams are skipped, but model definitions in the
    capture name the bodies of the frames after them.  A frame's
    captured_at is its capture time in seconds since 1970; its received_at
    is on time.monotonic()'s clock, as for live frames: the capture's first
    frame at the moment the capture was opened (the first step of the
    iteration), the others as far after it as they were captured.  Raises FileNotFoundError for a missing file and
    ValueError for a file that is not a readable capture.
    """
    with open(path, "rb"):
        pass  # the usual OSError subclasses for a missing or unreadable file
    frames = _tirzel._PcapFrames(str(path))
    while True:
        frame = frames.next()
        if frame is None:
            return
        yield frame


ClockSegment = _collections.namedtuple(
    "ClockSegment", "begin end first last frames lost duplicates too_late rate start number_before where")
ClockSegment.__doc__ = """A part of a capture on one frame clock.

begin, end: its frames, [begin, end) in capture order; first, last: the
lowest and highest frame number; frames: the numbers that arrived; lost: the
numbers in [first, last] that did not; duplicates, too_late: frames left
out as copies or as arriving after their row was due; rate: frames per
second (given or fitted; 0 when the frames cannot tell); start: "capture",
"back" (the numbering went back: a restart) or "ahead" (it jumped ahead of
the arrival times); number_before: the highest number before such a break;
where: a sentence saying where the break is ("" for the first part).
A frame's time is (number - first) / rate."""
FrameClock = _collections.namedtuple("FrameClock", "segments kept pace")
FrameClock.__doc__ = """The frame clock of a capture.

segments: its parts (ClockSegment, at least one); kept: for each frame
whether it is the frame of its row (not a copy or too late); pace: the rate
used to find breaks."""


def frame_clock(numbers, arrivals, rate=0.0, max_jump=10.0):
    """The frame clock of a capture's frames, as `tirzel-inspect export` reads it.

    numbers: the frames' numbers, arrivals: their arrival times in seconds
    (any clock: received_at or captured_at), both in capture order.  A
    frame's time is (number - first) / rate, with the rate given or fitted
    over every frame (least squares).  The capture is cut into parts where
    the numbering goes back (a restart) or runs ahead of the arrival times
    by more than max_jump seconds.  Returns a FrameClock.
    """
    return _tirzel._frame_clock([int(n) for n in numbers], [float(t) for t in arrivals], float(rate),
                                float(max_jump))


# Stop every library thread while the interpreter can still run them down:
# a client or server left open must not keep the process from exiting.
_atexit.register(_tirzel._close_all)
