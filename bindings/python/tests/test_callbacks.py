"""Frames for asyncio programs (Client.aframes) and as callbacks on a thread
the program chooses (Client.dispatch)."""
import asyncio
import threading
import time

import pytest

import tirzel
from conftest import LOCAL, WAIT, assert_same_frame, sample_frame, wait_for


def test_async_for_takes_queued_and_later_frames_without_blocking_the_loop(server, client):
    sent = [sample_frame(n) for n in range(1, 7)]
    for frame in sent[:3]:
        server.send(frame)
    assert wait_for(lambda: client.stats.frames == 3)

    async def main():
        ticks = []

        async def tick():
            while True:
                ticks.append(len(ticks))
                await asyncio.sleep(0.01)

        ticker = asyncio.get_running_loop().create_task(tick())
        got = []
        async for frame in client.aframes(timeout=WAIT):
            got.append(frame)
            if len(got) == 3:
                ticks_before = len(ticks)
                threading.Timer(0.3, lambda: [server.send(f) for f in sent[3:]]).start()
            if len(got) == len(sent):
                break
        ticker.cancel()
        return got, len(ticks) - ticks_before

    got, ticks_while_waiting = asyncio.run(main())
    for received, original in zip(got, sent, strict=True):
        assert_same_frame(received, original)
    assert ticks_while_waiting > 0  # the loop ran other tasks during the wait


@pytest.mark.parametrize("end", ["timeout", "close", "cancel"])
def test_async_iteration_ends_on_timeout_close_or_cancel(client, end):
    async def main():
        frames = []

        async def consume():
            async for frame in client.aframes(timeout=0.2 if end == "timeout" else None):
                frames.append(frame)

        task = asyncio.get_running_loop().create_task(consume())
        await asyncio.sleep(0.3)
        if end == "close":
            client.close()
        elif end == "cancel":
            task.cancel()
        try:
            await asyncio.wait_for(task, WAIT)
        except asyncio.CancelledError:
            assert end == "cancel"
        return frames

    assert asyncio.run(main()) == []



def test_async_iteration_reads_a_stream_that_outlasts_its_timeout(server, client):
    """The timeout is a wait for the next frame: frames that keep coming are
    read for four timeouts and more."""
    timeout, count = 1.0, 40
    got, ended = [], threading.Event()

    def send():  # each frame again every 50 ms until it is taken: about 2 s in all
        for number in range(1, count + 1):
            while (got[-1] if got else 0) < number and not ended.is_set():
                server.send({"number": number})
                time.sleep(0.05)

    async def main():
        async for frame in client.aframes(timeout=timeout):
            if frame.number > (got[-1] if got else 0):
                got.append(frame.number)
            if len(got) == count:
                break

    sender = threading.Thread(target=send)
    sender.start()
    try:
        asyncio.run(main())
    finally:
        ended.set()
        sender.join()
    assert got == list(range(1, count + 1))


def test_async_iteration_refuses_a_bad_timeout(client):
    async def main():
        async for _ in client.aframes(timeout=-1):
            pass

    with pytest.raises(ValueError, match="timeout"):
        asyncio.run(main())


def test_dispatch_calls_back_on_the_calling_thread_until_closed(server, client):
    seen = []

    def on_frame(frame):
        seen.append((frame.number, threading.get_ident()))
        if frame.number == 3:
            client.close()  # from inside the callback: ends the dispatch

    result = {}
    worker = threading.Thread(target=lambda: result.update(handled=client.dispatch(on_frame)))
    worker.start()
    for number in range(1, 5):
        server.send(sample_frame(number))
    worker.join(WAIT)
    assert not worker.is_alive()
    assert seen == [(1, worker.ident), (2, worker.ident), (3, worker.ident)]
    assert result["handled"] == 3


def test_dispatch_with_no_wait_handles_what_is_queued(server, client):
    assert client.dispatch(print, timeout=0) == 0
    for number in range(1, 4):
        server.send(sample_frame(number))
    assert wait_for(lambda: client.stats.frames == 3)
    numbers = []
    assert client.dispatch(lambda frame: numbers.append(frame.number), timeout=0) == 3
    assert numbers == [1, 2, 3]


def test_an_exception_in_the_callback_ends_dispatch_and_propagates(server, client):
    server.send(sample_frame(1))
    server.send(sample_frame(2))

    def fail(frame):
        raise RuntimeError(f"bad frame {frame.number}")

    with pytest.raises(RuntimeError, match="bad frame 1"):
        client.dispatch(fail, timeout=WAIT)
    assert client.next_frame(timeout=WAIT).number == 2


def test_a_client_of_its_own_per_event_loop(server):
    """Two loops on two threads, each with its own client, each gets every frame."""
    def run_loop(results, index):
        async def main():
            with tirzel.Client(LOCAL, LOCAL) as own:
                ready[index].set()
                return [frame.number async for frame in own.aframes(timeout=1.0)]

        results[index] = asyncio.run(main())

    results, ready = [None, None], [threading.Event(), threading.Event()]
    threads = [threading.Thread(target=run_loop, args=(results, i)) for i in range(2)]
    for thread in threads:
        thread.start()
    assert all(event.wait(WAIT) for event in ready)
    for number in range(1, 4):
        server.send(sample_frame(number))
    for thread in threads:
        thread.join(WAIT * 2)
    assert results == [[1, 2, 3], [1, 2, 3]]
