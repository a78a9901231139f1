// Bad input of every kind ends in a .NET exception that says what is
// wrong, never in a crash: addresses, privileges, closed objects, nulls,
// and a process that exits with everything left open.
using System;
using System.Diagnostics;
using System.IO;
using System.Reflection;

namespace Tirzel.Tests
{
    [Fixture]
    public static class BadInputTests
    {
        [Test]
        public static void BadAddressesAreArgumentErrors()
        {
            var clients = new[]
            {
                Tuple.Create("300.1.1.1", Support.Local, "local address is not a dotted IPv4 address"),
                Tuple.Create("not an address", Support.Local, "local address is not a dotted IPv4 address"),
                Tuple.Create("1.2.3", Support.Local, "local address is not a dotted IPv4 address"),
                Tuple.Create(Support.Local, "no-such-host.invalid", "\"no-such-host.invalid\" does not resolve"),
            };
            foreach (var c in clients)
                Assert.Throws<ArgumentException>(() => new Client(c.Item1, c.Item2).Dispose(),
                                                 "client " + c.Item1 + " -> " + c.Item2, c.Item3, c.Item1 == Support.Local ? c.Item2 : c.Item1);
            foreach (string address in new[] { "300.1.1.1", "localhost", "" })
                Assert.Throws<ArgumentException>(() => new Server(address).Dispose(), "server on '" + address + "'", "'" + address + "'");
        }

        // An address this computer does not have, and a command port that
        // another server holds: the library's own reason is in the message,
        // in its own words (no Windows socket names), with the errno.
        [Test]
        public static void ObjectsThatCannotStartSayWhy()
        {
            const int addressNotAvailable = 99, addressInUse = 98;  // Linux errno values
            var failures = new[]
            {
                Assert.Throws<TirzelException>(() => new Server("10.255.255.1").Dispose(), "server on an address not of this computer",
                                               "'10.255.255.1': 10.255.255.1 is not an address of this computer"),
                Assert.Throws<TirzelException>(() => new Client("10.255.255.1", Support.Local).Dispose(),
                                               "client on an address not of this computer",
                                               "local address '10.255.255.1', server '127.0.0.1': 10.255.255.1 is not an address"),
            };
            foreach (TirzelException e in failures)
            {
                Assert.Equal(addressNotAvailable, e.SystemError, "errno of " + e.Message);
                Assert.True(e.Message.Contains(e.Reason) && !e.Message.Contains("WSA"), e.Message);
            }
            using (new Server(Support.Local))
            {
                var e = Assert.Throws<TirzelException>(() => new Server(Support.Local).Dispose(), "port 1510 taken",
                                                       "UDP port 1510 on 127.0.0.1 is taken: another server runs there");
                Assert.Equal(3, e.Code, "code");
                Assert.Equal(addressInUse, e.SystemError, "errno");
            }
        }

        [Test]
        public static void ClosedObjectsThrowObjectDisposed()
        {
            var server = new Server(Support.Local);
            var client = new Client(Support.Local, Support.Local);
            client.Dispose();
            server.Dispose();
            Assert.True(client.IsDisposed && server.IsDisposed, "IsDisposed");
            client.Dispose();  // a second Dispose does nothing
            server.Dispose();
            var calls = new[]
            {
                Tuple.Create<string, Action>("Models", () => client.Models()),
                Tuple.Create<string, Action>("CurrentFrame", () => client.CurrentFrame()),
                Tuple.Create<string, Action>("Request", () => client.Request("GetUpAxis")),
                Tuple.Create<string, Action>("Host", () => { var h = client.Host; }),
                Tuple.Create<string, Action>("WaitForHost", () => client.WaitForHost(10)),
                Tuple.Create<string, Action>("LocalAddress", () => { var a = client.LocalAddress; }),
                Tuple.Create<string, Action>("ServerAddress", () => { var a = client.ServerAddress; }),
                Tuple.Create<string, Action>("DrainFrames", () => client.DrainFrames(f => { })),
                Tuple.Create<string, Action>("DrainFrames(null)", () => client.DrainFrames(null)),
                Tuple.Create<string, Action>("QueueCapacity =", () => client.QueueCapacity = 4),
                Tuple.Create<string, Action>("QueueCapacity", () => { var n = client.QueueCapacity; }),
                Tuple.Create<string, Action>("FramesReceived", () => { var n = client.FramesReceived; }),
                Tuple.Create<string, Action>("FramesDropped", () => { var n = client.FramesDropped; }),
                Tuple.Create<string, Action>("FrameReceived +=", () => client.FrameReceived += f => { }),
                Tuple.Create<string, Action>("FrameReceived -=", () => client.FrameReceived -= f => { }),
                Tuple.Create<string, Action>("Request(null)", () => client.Request(null)),
                Tuple.Create<string, Action>("WaitForHost(-1)", () => client.WaitForHost(-1)),
                Tuple.Create<string, Action>("Send", () => server.Send(new Frame())),
                Tuple.Create<string, Action>("Send(null)", () => server.Send(null)),
                Tuple.Create<string, Action>("SendDatagram", () => server.SendDatagram(new byte[8])),
                Tuple.Create<string, Action>("SendDatagram(null)", () => server.SendDatagram(null)),
                Tuple.Create<string, Action>("Models =", () => server.Models = new Model[0]),
                Tuple.Create<string, Action>("Models = null", () => server.Models = null),
                Tuple.Create<string, Action>("Models", () => { var m = server.Models; }),
            };
            foreach (var c in calls)
                Assert.Throws<ObjectDisposedException>(c.Item2, c.Item1, "is closed");
        }

        [Test]
        public static void NullAndOutOfRangeArgumentsAreRefused()
        {
            using (var server = new Server(Support.Local))
            using (var client = new Client(Support.Local, Support.Local))
            {
                Assert.Throws<ArgumentNullException>(() => new Server(null), "server address");
                Assert.Throws<ArgumentNullException>(() => client.Request(null), "command");
                Assert.Throws<ArgumentNullException>(() => client.DrainFrames(null), "drain handler");
                Assert.Throws<ArgumentOutOfRangeException>(() => client.QueueCapacity = -1, "queue capacity");
                Assert.Throws<ArgumentOutOfRangeException>(() => client.WaitForHost(-1), "time-out");
                Assert.Throws<ArgumentException>(() => client.Request(new string('x', 2000)), "long command", "at most 1999");
                Assert.Throws<ArgumentNullException>(() => server.Send(null), "frame");
                Assert.Throws<ArgumentNullException>(() => server.Models = null, "models");
                Assert.Throws<ArgumentNullException>(() => server.SendDatagram(null), "datagram");
                Assert.Throws<ArgumentException>(() => server.SendDatagram(new byte[3]), "3-byte datagram", "4 to 2004");
                Assert.Throws<ArgumentException>(() => server.SendDatagram(new byte[2005]), "2005-byte datagram", "not 2005");
                Assert.Throws<ArgumentException>(() => server.Send(new Frame { OtherMarkers = new Vec3[200] }), "frame too big",
                                                 "one datagram carries 2000");
                Assert.Throws<ArgumentOutOfRangeException>(() => Library.TraceLevel = -1, "trace level");
                // The refused calls left both working.
                Assert.Equal(4, client.Request("GetUpAxis").Length, "a request after the refusals");
            }
        }

        [Test]
        public static void Port1001WithoutPrivilegeIsUnauthorizedAccess()
        {
            if (int.Parse(File.ReadAllText("/proc/sys/net/ipv4/ip_unprivileged_port_start").Trim()) <= 1001)
            {
                Console.WriteLine("  (skipped: port 1001 needs no privilege here)");
                return;
            }
            // The reason comes from the library's error messages, also when
            // the application has silenced them.
            foreach (string traceLevel in new[] { "2", "0" })
            {
                var child = Children.Start(new[] { "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" },
                                           "open-client", traceLevel);
                string what = "unprivileged child at TraceLevel " + traceLevel + ": " + child.Output;
                Assert.Equal(0, child.ExitCode, what);
                Assert.True(child.Output.StartsWith("UnauthorizedAccessException") &&
                            child.Output.Contains("UDP port 1001 is privileged"), what);
            }
        }

        // A program that forgets Dispose still exits cleanly, also while
        // frames stream, a handler runs or a request waits.
        [Test]
        public static void AProcessExitsCleanlyWithEverythingLeftOpen()
        {
            foreach (string setup in Children.LeftOpenSetups)
            {
                var child = Children.Start(new string[0], "left-open", setup);
                Assert.Equal(0, child.ExitCode, setup + ": exit code; output: " + child.Output);
                Assert.True(child.Output.EndsWith("done\n"), setup + ": " + child.Output);
            }
        }
    }

    // Programs that the tests run as child processes of this runner.
    public static class Children
    {
        public sealed class Result
        {
            public int ExitCode;
            public string Output;
        }

        public static Result Start(string[] wrapper, params string[] args)
        {
            string mono = Process.GetCurrentProcess().MainModule.FileName;
            string self = Assembly.GetExecutingAssembly().Location;
            var words = new System.Collections.Generic.List<string>(wrapper) { mono, "--debug", self, "--child" };
            words.AddRange(args);
            var start = new ProcessStartInfo(words[0], string.Join(" ", words.GetRange(1, words.Count - 1).ConvertAll(Quote).ToArray()))
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            using (var process = Process.Start(start))
            {
                var output = process.StandardOutput.ReadToEndAsync();
                var errors = process.StandardError.ReadToEndAsync();
                if (!process.WaitForExit(Support.WaitMs * 3))
                {
                    process.Kill();
                    process.WaitForExit();
                    return new Result { ExitCode = -1, Output = output.Result + errors.Result + "(killed: still running)" };
                }
                return new Result { ExitCode = process.ExitCode, Output = output.Result + errors.Result };
            }
        }

        private static string Quote(string word) { return "\"" + word.Replace("\"", "\\\"") + "\""; }

        public static readonly string[] LeftOpenSetups =
        {
            "client and server",
            "frames streaming",
            "handler running",
            "request waiting",
        };

        public static int Run(string[] args)
        {
            switch (args[0])
            {
                case "open-client":
                    Library.TraceLevel = int.Parse(args[1]);
                    try
                    {
                        new Client(Support.Local, Support.Local).Dispose();
                        Console.WriteLine("no exception");
                        return 1;
                    }
                    catch (Exception e)
                    {
                        Console.WriteLine(e.GetType().Name + ": " + e.Message);
                        return 0;
                    }
                case "left-open":
                    LeaveOpen(args[1]);
                    Console.Write("done\n");
                    return 0;
            }
            return 2;
        }

        private static void LeaveOpen(string setup)
        {
            var server = new Server(Support.Local);
            var client = new Client(Support.Local, Support.Local);
            server.Models = new[] { new Model { Name = "m" } };
            if (setup == "frames streaming" || setup == "handler running")
            {
                if (setup == "handler running") client.FrameReceived += f => System.Threading.Thread.Sleep(200);
                var sender = new System.Threading.Thread(() =>
                {
                    try
                    {
                        for (int i = 0; ; ++i) server.Send(Support.SampleFrame(i));
                    }
                    catch (ObjectDisposedException)
                    {
                        // the server was closed as the process exits
                    }
                }) { IsBackground = true };
                sender.Start();
                Support.WaitFor(() => client.FramesReceived > 0);
            }
            if (setup == "request waiting")
            {
                var requester = new System.Threading.Thread(() =>
                {
                    try
                    {
                        while (true) client.Models();
                    }
                    catch (ObjectDisposedException)
                    {
                    }
                }) { IsBackground = true };
                requester.Start();
                System.Threading.Thread.Sleep(50);
            }
        }
    }
}
