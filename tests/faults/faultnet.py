#!/usr/bin/python3
"""A network with faults between two namespaces, for tests and soak scripts.

FaultNetwork starts tzl-fault-relay, which makes a "client" and a "server"
network namespace joined only through itself, and plays the faults it is
given on every packet between them.  Programs are started inside a side
with popen() or run(); the faults can be changed, an outage played and the
relay's counts read while they run.  Run as root, inside a private network
namespace of the test (scripts/in-netns).

    with FaultNetwork(relay_path, loss=0.1, delay_ms=100, jitter_ms=50) as net:
        server = net.popen("server", ["tirzel-sample-server", net.server_address])
        net.run("client", ["tirzel-inspect", "listen", "--server", net.server_address])
        net.outage(2000)
        print(net.stats()["from-server"]["dropped"])

As a command:  faultnet.py [--relay PATH] [relay options] -- COMMAND...
runs COMMAND (in the caller's namespace) with TZL_FAULT_CLIENT_NETNS,
TZL_FAULT_SERVER_NETNS, TZL_FAULT_CLIENT_ADDRESS and TZL_FAULT_SERVER_ADDRESS
set, so that it can start programs on each side with nsenter --net=PATH.
"""

import os
import subprocess
import sys

SIDES = ("client", "server")


def relay_options(faults):
    """Relay arguments from keywords: delay_ms=100 becomes --delay-ms 100."""
    options = []
    for name, value in faults.items():
        options += ["--" + name.replace("_", "-"), str(value)]
    return options


class FaultNetwork:
    """The relay and its two namespaces; closed by close() or a with block."""

    def __init__(self, relay=None, **faults):
        relay = relay or os.environ.get("TZL_FAULT_RELAY", "tzl-fault-relay")
        self._relay = subprocess.Popen([relay] + relay_options(faults), stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True, bufsize=1)
        ready = self._relay.stdout.readline().split()
        if not ready or ready[0] != "ready":
            self._relay.kill()
            self._relay.wait()
            raise RuntimeError("tzl-fault-relay did not start (run as root, with /dev/net/tun)")
        fields = dict(word.split("=", 1) for word in ready[1:])
        #: Paths of the two network namespaces, for nsenter --net= or setns.
        self.netns = {side: fields[side + "-netns"] for side in SIDES}
        #: The server side's address and the client side's address.
        self.server_address = fields["server-address"]
        self.client_address = fields["client-address"]
        self.final_stats = None

    def command(self, side, argv):
        """argv wrapped so that it runs inside the given side's namespace."""
        return ["nsenter", "--net=" + self.netns[side], "--"] + list(argv)

    def popen(self, side, argv, **kwargs):
        """Starts argv inside a side ("client" or "server"); a subprocess.Popen."""
        return subprocess.Popen(self.command(side, argv), **kwargs)

    def run(self, side, argv, **kwargs):
        """Runs argv inside a side to its end; a subprocess.CompletedProcess."""
        return subprocess.run(self.command(side, argv), **kwargs)

    def control(self, line):
        """Sends one control line; its answer (several lines for "stats")."""
        self._relay.stdin.write(line + "\n")
        self._relay.stdin.flush()
        lines = [self._relay.stdout.readline().rstrip("\n")]
        if line.split()[0] == "stats":
            lines += [self._relay.stdout.readline().rstrip("\n") for _ in SIDES[1:]]
        elif lines[0] != "ok":
            raise ValueError(lines[0])
        return "\n".join(lines)

    def set(self, **faults):
        """Changes faults while running: set(loss=0.2, delay_ms=0)."""
        for name, value in faults.items():
            self.control("set %s %s" % (name.replace("_", "-"), value))

    def down(self):
        """Starts an outage: every packet is dropped until up()."""
        self.control("down")

    def up(self):
        self.control("up")

    def outage(self, milliseconds):
        """An outage of the given length, starting now."""
        self.control("outage %s" % milliseconds)

    def stats(self):
        """Counts per direction: {"from-client": {"received": n, "delivered": n, ...}, "from-server": ...}."""
        return parse_stats(self.control("stats"))

    def close(self):
        """Ends the relay (programs still inside a side lose their network); returns the final counts."""
        if self._relay.poll() is None:
            self._relay.stdin.close()
            self.final_stats = parse_stats(self._relay.stdout.read())
            self._relay.wait()
        return self.final_stats

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def parse_stats(text):
    stats = {}
    for line in text.splitlines():
        words = line.split()
        if len(words) < 2 or words[0] != "stats":
            continue
        stats[words[1]] = {key: int(value) for key, value in (word.split("=") for word in words[2:])}
    return stats


def main(argv):
    if "--" not in argv:
        sys.stderr.write(__doc__)
        return 2
    split = argv.index("--")
    options, command = argv[:split], argv[split + 1:]
    relay = None
    if options[:1] == ["--relay"]:
        relay, options = options[1], options[2:]
    faults = dict(zip((o.lstrip("-").replace("-", "_") for o in options[0::2]), options[1::2]))
    with FaultNetwork(relay, **faults) as net:
        env = dict(os.environ)
        for side in SIDES:
            env["TZL_FAULT_%s_NETNS" % side.upper()] = net.netns[side]
        env["TZL_FAULT_CLIENT_ADDRESS"] = net.client_address
        env["TZL_FAULT_SERVER_ADDRESS"] = net.server_address
        status = subprocess.call(command, env=env)
    sys.stderr.write("".join("relay %s: %s\n" % item for item in (net.final_stats or {}).items()))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
