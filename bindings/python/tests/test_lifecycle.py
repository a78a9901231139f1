"""Starting, failing to start, closing, Ctrl-C and interpreter exit."""
import concurrent.futures
import contextlib
import errno
import gc
import os
import shutil
import signal
import subprocess
import sys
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
    (lambda: tirzel.Client("10.9.9.9", LOCAL), OSError,
     "the client could not start: 10.9.9.9 is not an address of this computer"),
    (lambda: tirzel.Client(LOCAL, LOCAL, connect_timeout=0.3), TimeoutError,
     "no server answered at 127.0.0.1:1510 within 0.3 s from the local address 127.0.0.1. Check that"),
    (lambda: tirzel.Client(LOCAL, LOCAL, queue_size=0), ValueError, "queue_size"),
    (lambda: tirzel.Client(LOCAL, LOCAL, queue_size=65537), ValueError, "queue_size must be between 1 and 65536"),
    (lambda: tirzel.Client(LOCAL, LOCAL, queue_size=10**20), ValueError, "queue_size must be between 1 and 65536"),
    (lambda: tirzel.Client(LOCAL, LOCAL, queue_size="4"), TypeError, "queue_size must be int, not str"),
    (lambda: tirzel.Client(LOCAL, LOCAL, connect_timeout=-1), ValueError, "connect_timeout must be None or seconds"),
    (lambda: tirzel.Client(LOCAL, LOCAL, connect_timeout=float("nan")), ValueError, "connect_timeout must be"),
    (lambda: tirzel.Server("localhost"), ValueError, "not a dotted IPv4 address"),
    (lambda: tirzel.Server("300.1.1.1"), ValueError, "not a dotted IPv4 address"),
    (lambda: tirzel.Server("10.9.9.9"), OSError, "10.9.9.9 is not an address of this computer; use one of"),
], ids=["client local", "server name", "client foreign local", "no server", "queue size", "queue above the bound",
        "queue of 10**20", "queue as text", "negative connect timeout", "NaN connect timeout", "server name",
        "server octet", "server foreign local"])
def test_start_up_errors_are_clear(make, error, message):
    threads = os_threads()
    with pytest.raises(error, match=message):
        make()
    assert wait_for(lambda: os_threads() <= threads)


def test_defaults_use_loopback_whatever_this_computers_name_resolves_to(tmp_path):
    """Debian's /etc/hosts gives the computer's name 127.0.1.1, where no server
    listens; Client() and Server() must not follow the name."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("needs root and unshare for a private /etc/hosts")
    hosts = tmp_path / "hosts"
    hosts.write_text("127.0.0.1 localhost\n127.0.1.1 tzl-host\n")
    code = ("import tirzel; server = tirzel.Server(); client = tirzel.Client(); "
            "print(client.local, client.server, client.host.address)")
    script = f'mount --bind "{hosts}" /etc/hosts && hostname tzl-host && exec "{sys.executable}" -c "{code}"'
    child = subprocess.run(["unshare", "--mount", "--propagation", "private", "--uts", "--", "sh", "-c", script],
                           capture_output=True, text=True, timeout=WAIT * 2)
    assert (child.returncode, child.stdout) == (0, "127.0.0.1 127.0.0.1 127.0.0.1\n"), child.stderr


def test_unlimited_connect_timeout_waits_for_a_server_that_starts_later():
    child = run_python(textwrap.dedent(f"""
        import threading, tirzel
        started = []
        threading.Timer(0.3, lambda: started.append(tirzel.Server("{LOCAL}"))).start()
        client = tirzel.Client("{LOCAL}", "{LOCAL}", connect_timeout=float("inf"))
        print(client.host.address)
        """))
    try:
        out, err = child.communicate(timeout=WAIT * 2)
    finally:
        child.kill()
    assert (child.returncode, out) == (0, LOCAL + "\n"), err


def test_request_handler_may_drop_the_last_reference_to_its_server():
    child = run_python(textwrap.dedent(f"""
        import tirzel
        holder = []

        def answer(kind):
            holder.clear()  # the last reference to the server that runs this handler
            return [("Kept", [])]

        holder.append(tirzel.Server("{LOCAL}", on_request=answer))
        with tirzel.Client("{LOCAL}", "{LOCAL}") as client:
            print(client.models()[0].name)
        # Its slot was given back: every server slot can be taken at once.
        servers = [tirzel.Server(f"127.0.0.{{i}}") for i in range(2, 10)]
        print(len(servers))
        """))
    try:
        out, err = child.communicate(timeout=WAIT * 2)
    finally:
        child.kill()
    assert (child.returncode, out) == (0, "Kept\n8\n"), err


def test_second_server_on_the_same_port_is_refused(server):
    with pytest.raises(OSError, match="UDP port 1510 on 127.0.0.1 is taken: another server runs there") as raised:
        tirzel.Server(LOCAL)
    assert raised.value.errno == errno.EADDRINUSE


@pytest.mark.parametrize("make", [lambda: tirzel.Server("10.9.9.9"), lambda: tirzel.Client("10.9.9.9", LOCAL)],
                         ids=["server", "client"])
def test_an_address_not_this_computers_gives_its_errno(make):
    with pytest.raises(OSError) as raised:
        make()
    assert raised.value.errno == errno.EADDRNOTAVAIL
    assert "WSA" not in str(raised.value)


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
    # Said once, with the fix a Python user can apply, and not logged again.
    assert out.count("UDP port 1001") == 1 and "<program>" not in out, out
    assert "sudo sysctl net.ipv4.ip_unprivileged_port_start=1001" in out, out
    assert err == ""


def test_many_clients_and_servers_each_get_their_own_callbacks():
    """100 clients of 20 servers, all open at once: each client gets the
    frames and the definitions of its own server alone, and every thread
    ends when they close."""
    threads = os_threads()
    addresses = [f"127.0.0.{k}" for k in range(1, 21)]
    with contextlib.ExitStack() as stack:
        servers = [stack.enter_context(tirzel.Server(address, models=[(f"server {k}", [], {"ID": k})]))
                   for k, address in enumerate(addresses)]
        # A client's start pauses around its ping: they start ten at a time.
        with concurrent.futures.ThreadPoolExecutor(10) as pool:
            clients = list(pool.map(lambda i: tirzel.Client(LOCAL, addresses[i % 20]), range(100)))
        for client in clients:
            stack.enter_context(client)
        seen = [set() for _ in clients]  # frame numbers each client received

        def every_client_received():
            for k, server in enumerate(servers):
                server.send(sample_frame(k + 1))
            for client, numbers in zip(clients, seen):
                numbers.update(frame.number for frame in client.frames(timeout=0))
            return all(seen)

        assert wait_for(every_client_received, WAIT * 4), [i for i, numbers in enumerate(seen) if not numbers]
        assert seen == [{i % 20 + 1} for i in range(100)]
        for i in range(0, 100, 7):
            assert clients[i].body_names() == {i % 20: f"server {i % 20}"}
        assert os_threads() > threads + 100
    assert wait_for(lambda: os_threads() <= threads, WAIT * 4)
