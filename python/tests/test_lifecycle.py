"""Starting, failing to start, closing, Ctrl-C and interpreter exit."""
import errno
import gc
import os
import signal
import textwrap
import threading
import time

import pytest

import tirzel
from conftest import LOCAL, WAIT, read_line, run_python, sample_frame, wait_for


def os_threads():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.parametrize("make, error, message", [
    (lambda: tirzel.Client("not.an.address", LOCAL), ValueError, "bad address"),
    (lambda: tirzel.Client(LOCAL, "no.such.host.invalid"), ValueError, "bad address"),
    (lambda: tirzel.Client("10.9.9.9", LOCAL), OSError, "could not start"),
    (lambda: tirzel.Client(LOCAL, LOCAL, connect_timeout=0.3), TimeoutError, "no server answered at 127.0.0.1:1510"),
    (lambda: tirzel.Client(LOCAL, LOCAL, queue_size=0), ValueError, "queue_size"),
    (lambda: tirzel.Server("localhost"), ValueError, "not a dotted IPv4 address"),
    (lambda: tirzel.Server("300.1.1.1"), ValueError, "not a dotted IPv4 address"),
    (lambda: tirzel.Server("10.9.9.9"), OSError, "not an address of this host"),
], ids=["client local", "server name", "client foreign local", "no server", "queue size", "server name",
        "server octet", "server foreign local"])
def test_start_up_errors_are_clear(make, error, message):
    threads = os_threads()
    with pytest.raises(error, match=message):
        make()
    assert wait_for(lambda: os_threads() <= threads)


def test_second_server_on_the_same_port_is_refused(server):
    with pytest.raises(OSError, match="UDP port 1510 on 127.0.0.1 is in use") as raised:
        tirzel.Server(LOCAL)
    assert raised.value.errno == errno.EADDRINUSE


@pytest.mark.parametrize("use", [
    lambda c: c.models(), lambda c: c.request("GetUpAxis"), lambda c: c.current_frame(), lambda c: c.host,
], ids=["models", "request", "current_frame", "host"])
def test_closed_client_raises_closed_error(server, use):
    client = tirzel.Client(LOCAL, LOCAL)
    client.close()
    client.close()  # twice is fine
    with pytest.raises(tirzel.ClosedError, match="the client is closed"):
        use(client)
    assert client.next_frame(timeout=0) is None


def test_closed_server_raises_closed_error():
    server = tirzel.Server(LOCAL)
    server.close()
    with pytest.raises(tirzel.ClosedError, match="the server is closed"):
        server.send(sample_frame())
    with tirzel.Server(LOCAL):  # the port is free again
        pass


@pytest.mark.parametrize("finish", ["close", "with", "garbage"])
def test_every_way_of_letting_go_ends_the_threads(server, finish):
    threads = os_threads()
    if finish == "with":
        with tirzel.Client(LOCAL, LOCAL):
            pass
    else:
        client = tirzel.Client(LOCAL, LOCAL)
        assert os_threads() > threads
        if finish == "close":
            client.close()
        del client
        gc.collect()
    assert wait_for(lambda: os_threads() <= threads)


def test_closing_from_another_thread_ends_a_waiting_iterator(server):
    client = tirzel.Client(LOCAL, LOCAL)
    threading.Timer(0.3, client.close).start()
    started = time.monotonic()
    assert list(client.frames()) == []
    assert time.monotonic() - started < WAIT


def test_ctrl_c_interrupts_a_waiting_iterator():
    child = run_python(textwrap.dedent(f"""
        import tirzel
        client = tirzel.Client("{LOCAL}", "{LOCAL}", connect_timeout=None)
        print("waiting", flush=True)
        for frame in client.frames():
            pass
        """))
    assert read_line(child) == "waiting\n", child.kill() or child.communicate()
    time.sleep(0.3)
    child.send_signal(signal.SIGINT)
    interrupted = time.monotonic()
    out, err = child.communicate(timeout=WAIT)
    assert time.monotonic() - interrupted < 1.0
    assert "KeyboardInterrupt" in err
    assert child.returncode != 0


LEFT_OPEN = {
    "client": "client = tirzel.Client(L, L, connect_timeout=None)",
    "client and server": "server = tirzel.Server(L); client = tirzel.Client(L, L); server.send({'number': 1}); "
                         "assert client.next_frame(timeout=5).number == 1",
    "server with a handler": "server = tirzel.Server(L, on_request=lambda kind: None); client = tirzel.Client(L, L)",
    "iterator waiting in a thread": "client = tirzel.Client(L, L, connect_timeout=None); import threading; "
                                    "threading.Thread(target=lambda: list(client.frames()), daemon=True).start()",
    "handler running at exit": "import time; server = tirzel.Server(L, on_request=lambda kind: time.sleep(0.5)); "
                               "import threading; client = tirzel.Client(L, L); "
                               "threading.Thread(target=client.models, daemon=True).start(); time.sleep(0.1)",
}


@pytest.mark.parametrize("setup", LEFT_OPEN.values(), ids=LEFT_OPEN.keys())
def test_interpreter_exits_cleanly_with_objects_left_open(setup):
    child = run_python(f"import tirzel\nL = '{LOCAL}'\n{setup}\nprint('done', flush=True)\n")
    out, err = child.communicate(timeout=WAIT * 2)
    assert (child.returncode, out) == (0, "done\n"), err


def test_port_1001_without_privilege_raises_permission_error():
    if os.geteuid() != 0:
        pytest.skip("needs root to drop to an unprivileged user")
    with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
        if int(f.read()) <= 1001:
            pytest.skip("port 1001 needs no privilege here")
    child = run_python(textwrap.dedent(f"""
        import os, sys
        import tirzel
        os.setgid(65534); os.setuid(65534)
        try:
            tirzel.Client("{LOCAL}", "{LOCAL}", connect_timeout=None)
        except PermissionError as error:
            print(error)
            sys.exit(0)
        sys.exit("no PermissionError")
        """))
    out, err = child.communicate(timeout=WAIT * 2)
    assert child.returncode == 0, err
    assert "binding UDP port 1001 needs root or CAP_NET_BIND_SERVICE" in out
