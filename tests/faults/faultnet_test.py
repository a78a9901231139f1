#!/usr/bin/python3
"""The fault network itself: unicast to the command port and multicast to the
data group both cross the relay, and each fault does what it says.

Usage: faultnet_test.py RELAY   (as root, inside a private network namespace)

A probe runs on each side, driven through its standard input so that the
test's own orders never cross the faults: the server-side probe echoes every
datagram that reaches port 1510 and multicasts numbered datagrams on order;
the client-side probe sends numbered datagrams to port 1510 and reports what
came back and what arrived from the group.
"""

import json
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from faultnet import FaultNetwork  # noqa: E402

GROUP, DATA_PORT, COMMAND_PORT = "225.1.1.1", 1001, 1510
COUNT = 200
SPACING_S = 0.002
RELAY = None


def server_probe(address):
    echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    echo.bind((address, COMMAND_PORT))

    def answer():
        while True:
            data, sender = echo.recvfrom(4096)
            echo.sendto(data, sender)

    threading.Thread(target=answer, daemon=True).start()
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
    print("ready", flush=True)
    for line in sys.stdin:
        for i in range(int(line)):
            sender.sendto(b"m%d" % i, (GROUP, DATA_PORT))
            time.sleep(SPACING_S)
        print("sent", flush=True)


def client_probe(address, server):
    group = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    group.bind(("", DATA_PORT))
    group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(GROUP) + socket.inet_aton(address))
    command = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    command.bind((address, 0))
    arrived = []
    lock = threading.Lock()

    def collect(s, kind):
        while True:
            data = s.recv(4096)
            with lock:
                arrived.append([kind, data.decode("latin-1"), time.monotonic()])

    for s, kind in ((group, "multicast"), (command, "unicast")):
        threading.Thread(target=collect, args=(s, kind), daemon=True).start()
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() == "report":
            with lock:
                print(json.dumps(arrived), flush=True)
                arrived.clear()
            continue
        started = time.monotonic()
        for i in range(int(line)):
            command.sendto(b"u%d" % i, (server, COMMAND_PORT))
            time.sleep(SPACING_S)
        print(json.dumps(started), flush=True)


class Probes:
    """Both probes, started inside their sides."""

    def __init__(self, net):
        me = os.path.abspath(__file__)
        pipes = dict(stdin=-1, stdout=-1, text=True, bufsize=1)
        self.server = net.popen("server", [sys.executable, me, "--server", net.server_address], **pipes)
        self.client = net.popen("client", [sys.executable, me, "--client", net.client_address, net.server_address],
                                **pipes)
        for probe in (self.server, self.client):
            assert probe.stdout.readline().strip() == "ready"

    def exchange(self, count, settle_s):
        """Sends count datagrams each way; what arrived: (unicast echoes, multicast, seconds from start)."""
        self.client.stdin.write("%d\n" % count)
        self.server.stdin.write("%d\n" % count)
        started = json.loads(self.client.stdout.readline())
        assert self.server.stdout.readline().strip() == "sent"
        time.sleep(settle_s)
        self.client.stdin.write("report\n")
        arrived = json.loads(self.client.stdout.readline())
        unicast = [text for kind, text, _ in arrived if kind == "unicast"]
        multicast = [text for kind, text, _ in arrived if kind == "multicast"]
        first = min((t for _, _, t in arrived), default=started) - started
        return unicast, multicast, first

    def close(self):
        for probe in (self.server, self.client):
            probe.kill()
            probe.wait()


def numbers(texts):
    """The numbers of the datagrams that arrived intact."""
    return [int(text[1:]) for text in texts if text[:1] in "mu" and text[1:].isascii() and text[1:].isdigit()]


class FaultNetworkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.net = FaultNetwork(RELAY, seed=7)
        cls.probes = Probes(cls.net)

    @classmethod
    def tearDownClass(cls):
        cls.probes.close()
        cls.net.close()

    def tearDown(self):
        self.net.set(loss=0, dup=0, reorder=0, corrupt=0, delay_ms=0, jitter_ms=0)
        self.net.up()

    def test_faults(self):
        expected = list(range(COUNT))
        # (faults, what must hold for the multicast datagrams and the unicast echoes)
        cases = [
            ({}, lambda got: sorted(got) == expected),
            ({"loss": 0.3}, lambda got: 0 < len(got) < COUNT and len(set(got)) == len(got)),
            ({"dup": 0.3}, lambda got: len(got) > COUNT and sorted(set(got)) == expected),
            ({"reorder": 0.3, "reorder_ms": 20}, lambda got: sorted(got) == expected and got != expected),
            ({"corrupt": 1}, lambda got: len(got) < COUNT / 10),  # few numbers survive a flipped byte
            ({"delay_ms": 100, "jitter_ms": 50}, lambda got: sorted(got) == expected and got != expected),
        ]
        for faults, holds in cases:
            with self.subTest(faults=faults):
                self.net.set(**faults)
                unicast, multicast, _ = self.probes.exchange(COUNT, settle_s=1.0)
                self.assertTrue(holds(numbers(multicast)), "multicast %s" % numbers(multicast))
                self.assertTrue(holds(numbers(unicast)), "unicast %s" % numbers(unicast))
                self.tearDown()

    def test_corruption_reaches_the_receiver(self):
        self.net.set(corrupt=1)
        unicast, multicast, _ = self.probes.exchange(50, settle_s=0.5)
        self.assertEqual(50, len(multicast))  # the checksum no longer drops them
        self.assertLess(len(numbers(multicast)), 50)

    def test_delay_holds_every_packet(self):
        self.net.set(delay_ms=200)
        _, multicast, first = self.probes.exchange(20, settle_s=1.0)
        self.assertEqual(20, len(multicast))
        self.assertGreaterEqual(first, 0.19)

    def test_outage_and_counts(self):
        before = self.net.stats()
        self.net.down()
        unicast, multicast, _ = self.probes.exchange(30, settle_s=0.3)
        self.assertEqual(([], []), (unicast, multicast))
        after = self.net.stats()
        self.assertGreaterEqual(after["from-server"]["dropped"] - before["from-server"]["dropped"], 30)
        self.net.up()
        unicast, multicast, _ = self.probes.exchange(30, settle_s=0.3)
        self.assertEqual((30, 30), (len(unicast), len(multicast)))

    def test_timed_outage_ends_by_itself(self):
        self.net.outage(1500)
        self.assertEqual(([], []), self.probes.exchange(10, settle_s=0)[:2])
        time.sleep(1.7)
        unicast, multicast, _ = self.probes.exchange(10, settle_s=0.3)
        self.assertEqual((10, 10), (len(unicast), len(multicast)))

    def test_bad_control_lines_are_refused(self):
        for line in ("set loss 2", "set speed 1", "outage", "fly"):
            with self.subTest(line=line):
                with self.assertRaises(ValueError):
                    self.net.control(line)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--server"]:
        server_probe(sys.argv[2])
    elif sys.argv[1:2] == ["--client"]:
        client_probe(sys.argv[2], sys.argv[3])
    else:
        RELAY = sys.argv.pop(1)
        unittest.main()
