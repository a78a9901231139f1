"""The live link's connection: a tirzel.Client, what the server said about
itself (host, up axis, model definitions) and the counters of the panel.

No bpy here.  The library's threads never run Python: the client queues
frames, and Blender's main thread takes them (the newest, or all queued
while recording).  Requests that may wait for an answer (model
definitions, the up axis) run on a worker thread of this module, so the
viewport never waits for the server.
"""
import threading
import time

import numpy as np

from . import convert

COMMAND_PORT = 1510
CONNECT_WAIT = 2.0  # seconds a script's connect() waits for the server's answer
ASK_INTERVAL = 1.0  # at most one model-definition request a second


def load_tirzel():
    """The tirzel package, or None when Blender's Python cannot import it."""
    try:
        import tirzel
    except ImportError:
        return None
    return tirzel


class FrameContent:
    """What the scene takes from one tirzel.Frame, as plain arrays."""

    def __init__(self, frame):
        self.number = frame.number
        self.received_at = frame.received_at
        self.sets = list(frame.marker_sets.items())  # names that are not UTF-8 come with surrogates
        self.loose = frame.other_markers
        bodies = frame.rigid_bodies
        self.body_ids = list(bodies)
        self.positions = np.array([body.position for body in bodies.values()], np.float64).reshape(-1, 3)
        self.quaternions = np.array([body.quaternion for body in bodies.values()], np.float64).reshape(-1, 4)

    @property
    def set_names(self):
        return [name for name, _ in self.sets]


class Models:
    """Names from the server's model definitions.  A body's model carries a
    named value "ID" equal to the body's ID; a marker set's model is named
    after the set and lists its marker names."""

    def __init__(self, models=()):
        self.body_names = {}
        self.marker_names = {}
        for model in models:
            values = model.values or {}
            if "ID" in values:
                self.body_names.setdefault(values["ID"], model.name)
            else:
                self.marker_names.setdefault(model.name, list(model.marker_names))

    def lacks(self, body_ids, set_names):
        return any(i not in self.body_names for i in body_ids) or any(
            name not in self.marker_names for name in set_names)


class Link:
    """One connection to one server.  Created by connect(); every method but
    the worker's runs on Blender's main thread."""

    def __init__(self, tirzel, local, server, wait_for_server):
        self.tirzel = tirzel
        self.local, self.server = local, server or local
        # Like the tools, the link keeps waiting when no server answers:
        # frames are taken as soon as one starts.
        self.client = tirzel.Client(self.local, self.server, connect_timeout=None)
        self.models = Models()
        self.models_generation = 0  # counts replacements of self.models
        self.reported_up_axis = None
        self.applied = 0
        self.last_number = None
        self._ask = threading.Event()
        self._stop = threading.Event()
        self._asked_at = time.monotonic()
        self._worker = threading.Thread(target=self._serve_requests, name="tirzel-blender requests", daemon=True)
        if wait_for_server and self._wait_for_host(CONNECT_WAIT):
            self._ask_server()  # a script's connect(): names are there for its first sync()
        else:
            self._ask.set()
        self._worker.start()

    def _wait_for_host(self, seconds):
        deadline = time.monotonic() + seconds
        while self.client.host is None:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True

    # ---- frames ----
    def newest(self):
        """The newest queued frame (older ones are skipped), or None."""
        return self.client.latest()

    def queued(self):
        """Every queued frame, oldest first (while recording)."""
        frames = []
        while True:
            frame = self.client.next_frame(timeout=0)
            if frame is None:
                return frames
            frames.append(frame)

    def wait_for_frame(self, seconds):
        return self.client.next_frame(timeout=seconds)

    def applied_frame(self, number, body_ids, set_names):
        """Counts a frame that reached the scene; asks for definitions again
        when it names what they lack."""
        self.applied += 1
        self.last_number = number
        if self.models.lacks(body_ids, set_names):
            now = time.monotonic()
            if self._asked_at is None or now - self._asked_at >= ASK_INTERVAL:
                self._asked_at = now
                self._ask.set()

    # ---- the worker's requests ----
    def _serve_requests(self):
        while not self._stop.is_set():
            if self._ask.wait(0.25) and not self._stop.is_set():
                self._ask.clear()
                self._ask_server()

    def _ask_server(self):
        tirzel = self.tirzel
        try:
            models = self.client.models()
        except (tirzel.RequestError, TimeoutError):
            models = None
        except tirzel.ClosedError:
            return
        if models is not None:
            self.models = Models(models)
            self.models_generation += 1
        if self.reported_up_axis is None:
            try:
                self.reported_up_axis = convert.up_axis_from_answer(self.client.request("GetUpAxis"))
            except (tirzel.RequestError, TimeoutError, tirzel.ClosedError):
                pass

    # ---- what the panel shows ----
    def stats(self):
        return self.client.stats

    def skipped(self):
        """Frames received that never reached the scene."""
        return max(0, self.stats().frames - self.applied)

    def status(self):
        stats = self.stats()
        host = self.client.host
        if stats.frames == 0:
            if host is None:
                return f"no server answered at {self.server}:{COMMAND_PORT}; waiting for frames"
            return f"connected to {host.app_name} at {host.address}; waiting for frames"
        source = f"{host.app_name} at {host.address}" if host else self.server
        age = time.monotonic() - stats.last_arrival if stats.last_arrival else 0.0
        parts = [source, f"{stats.rate_hz:.1f} Hz" if age < 2.0 else f"no frames for {age:.1f} s",
                 f"frame {self.last_number if self.last_number is not None else '-'}",
                 f"gaps {stats.gaps}", f"skipped {self.skipped()}"]
        return " | ".join(parts)

    def close(self):
        self._stop.set()
        self._ask.set()
        if self._worker.is_alive():
            self._worker.join()
        self.client.close()
