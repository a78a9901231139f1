// A C# server and a C# client on 127.0.0.1: frames, requests, the queue a
// game loop drains, and stopping.
using System;
using System.Linq;
using System.Threading;

namespace Tirzel.Tests
{
    [Fixture]
    public static class ClientServerTests
    {
        private static void WithPair(Action<Server, Client> test)
        {
            using (var server = new Server(Support.Local))
            using (var client = new Client(Support.Local, Support.Local))
                test(server, client);
        }

        [Test]
        public static void FramesArriveWholeAndInOrder()
        {
            WithPair((server, client) =>
            {
                var seen = new Support.Collector();
                client.FrameReceived += seen.Take;
                Support.AwaitStream(server, client);
                for (int i = 1; i <= 20; ++i) server.Send(Support.SampleFrame(i));
                Support.AssertSameFrame(Support.SampleFrame(20), seen.Await(20), "the last frame");
                int[] numbers = seen.Frames.Select(f => f.Number).Where(n => n > 0).ToArray();
                Assert.True(numbers.SequenceEqual(numbers.OrderBy(n => n)), "frames in order: " + string.Join(",", numbers));
                Support.AssertSameFrame(Support.SampleFrame(numbers[0]), seen.Await(numbers[0]), "the first frame");
                long[] arrivals = seen.Frames.Select(f => f.ReceivedNs).ToArray();
                Assert.True(arrivals.All(t => t > 0) && arrivals.SequenceEqual(arrivals.OrderBy(t => t)),
                            "arrival times increase: " + string.Join(",", arrivals));
            });
        }

        [Test]
        public static void RequestsAreAnswered()
        {
            WithPair((server, client) =>
            {
                // The server answers that it has none: not a time-out.
                Assert.Equal(Native.ErrUnrecognized,
                             Assert.Throws<TirzelException>(() => client.Models(), "models before any are set",
                                                            "has no model definitions").Code, "code for models");
                Assert.Equal(Native.ErrUnrecognized,
                             Assert.Throws<TirzelException>(() => client.CurrentFrame(), "current frame before any is sent",
                                                            "has no current frame").Code, "code for the frame");
                var models = new[] { new Model { Name = "Wand", MarkerNames = new[] { "tip" }, Values = new[] { new NamedValue("ID", 7) } } };
                server.Models = models;
                Model[] got = client.Models();
                Assert.Equal(1, got.Length, "models");
                Assert.Equal("Wand", got[0].Name, "name");
                Assert.SameItems(models[0].Values, got[0].Values, "values");
                server.Send(Support.SampleFrame(5));
                Support.AssertSameFrame(Support.SampleFrame(5), client.CurrentFrame(), "current frame");
                Assert.Equal(1, BitConverter.ToInt32(client.Request("GetUpAxis"), 0), "GetUpAxis");
                Assert.Equal(60.0f, BitConverter.ToSingle(client.Request("GetContextFrameRate"), 0), "GetContextFrameRate");
                Assert.Equal(5, Assert.Throws<TirzelException>(() => client.Request("NoSuchCommand"), "unknown command",
                                                              "'NoSuchCommand'", "did not recognise").Code, "code");
                server.Dispose();
                Assert.Throws<TimeoutException>(() => client.Models(), "models from a server that is gone", "did not answer in time");
                Assert.Throws<TimeoutException>(() => client.CurrentFrame(), "frame from a server that is gone", "did not answer in time");
            });
        }

        // Once the frames keep their shape, sending and receiving allocate
        // nothing: not per frame, not per marker, not for names in or
        // outside ASCII, also with the game loop's queue overflowing.
        [Test]
        public static void SteadyStreamsAllocateNothing()
        {
            WithPair((server, client) =>
            {
                const int frames = 60;
                var allocatedAt = new long[frames];
                int calls = 0;
                client.QueueCapacity = 4;
                client.FrameReceived += f =>
                {
                    if (f.Number >= 0 && calls < frames) allocatedAt[calls++] = GC.GetAllocatedBytesForCurrentThread();
                };
                Support.AwaitStream(server, client);
                Frame frame = Support.SampleFrame(0);
                long before = GC.GetAllocatedBytesForCurrentThread();
                for (int i = 0; i < frames; ++i)
                {
                    frame.Number = i;
                    server.Send(frame);
                    Thread.Sleep(1);
                }
                Assert.Equal(0L, GC.GetAllocatedBytesForCurrentThread() - before, "bytes allocated by sending");
                Assert.True(Support.WaitFor(() => Volatile.Read(ref calls) == frames), "all frames arrive");
                for (int i = 10; i < frames; ++i)  // the first frames fill the pool and the arrays
                    Assert.Equal(0L, allocatedAt[i] - allocatedAt[i - 1], "bytes allocated receiving frame " + i);
            });
        }

        [Test]
        public static void TheClientKnowsItsServer()
        {
            WithPair((server, client) =>
            {
                HostInfo host = client.WaitForHost(Support.WaitMs);
                Assert.True(host != null, "the server answered the ping");
                Assert.Equal(Support.Local, host.Address, "address");
                Assert.True(host.AppName.Length > 0, "the server application has a name");
                Assert.Equal(Support.Local, client.LocalAddress, "local address");
                Assert.Equal(Support.Local, client.ServerAddress, "server address");
                Assert.True(client.Host != null, "Host once answered");
            });
        }

        // A game loop drains the queue once per update: it gets the newest
        // frames, oldest first, at most QueueCapacity of them.
        [Test]
        public static void TheQueueKeepsTheNewestFramesForTheGameLoop()
        {
            WithPair((server, client) =>
            {
                Support.AwaitStream(server, client);
                client.QueueCapacity = 3;
                long before = client.FramesReceived;
                for (int i = 1; i <= 10; ++i) server.Send(Support.SampleFrame(i));
                Assert.True(Support.WaitFor(() => client.FramesReceived >= before + 10), "ten frames received");
                var drained = new System.Collections.Generic.List<Frame>();
                int count = client.DrainFrames(f => drained.Add(f.Clone()));
                Assert.Equal(3, count, "frames drained");
                Assert.SameItems(new[] { 8, 9, 10 }, drained.Select(f => f.Number).ToList(), "numbers");
                Support.AssertSameFrame(Support.SampleFrame(10), drained[2], "the newest frame");
                Assert.Equal(7L, client.FramesDropped, "frames dropped");
                Assert.Equal(0, client.DrainFrames(f => { }), "a second drain finds nothing");
                client.QueueCapacity = 0;
                server.Send(Support.SampleFrame(11));
                Assert.True(Support.WaitFor(() => client.FramesReceived >= before + 11), "frame 11 received");
                Assert.Equal(0, client.DrainFrames(f => { }), "no queue, nothing kept");
            });
        }

        [Test]
        public static void AThrowingHandlerIsReportedAndTheStreamGoesOn()
        {
            var reports = new System.Collections.Concurrent.ConcurrentQueue<string>();
            TraceHandler onTrace = (level, message) => reports.Enqueue(level + " " + message);
            Library.Trace += onTrace;
            try
            {
                WithPair((server, client) =>
                {
                    var seen = new Support.Collector();
                    client.FrameReceived += f => { if (f.Number == 1) throw new InvalidOperationException("frame one is bad"); };
                    client.FrameReceived += seen.Take;
                    Support.AwaitStream(server, client);
                    server.Send(Support.SampleFrame(1));
                    server.Send(Support.SampleFrame(2));
                    Assert.True(seen.Await(2) != null, "frame 2 arrives after the handler threw");
                    Assert.True(Support.WaitFor(() => reports.Any(r => r.StartsWith("1 ") && r.Contains("frame one is bad"))),
                                "the exception is reported as an error");
                });
            }
            finally
            {
                Library.Trace -= onTrace;
            }
        }

        // A handler that throws on every frame: its first exception is
        // reported whole, the others only counted, so the trace does not
        // grow with the stream; the count adds up once the client closes.
        [Test]
        public static void AHandlerThatAlwaysThrowsIsReportedOnceThenCounted()
        {
            const int frames = 40;
            var reports = new System.Collections.Concurrent.ConcurrentQueue<string>();
            TraceHandler onTrace = (level, message) => { if (message.Contains("frame handler")) reports.Enqueue(message); };
            Library.Trace += onTrace;
            try
            {
                var clock = System.Diagnostics.Stopwatch.StartNew();
                WithPair((server, client) =>
                {
                    var seen = new Support.Collector();
                    Support.AwaitStream(server, client);
                    client.FrameReceived += seen.Take;
                    client.FrameReceived += f => { throw new InvalidOperationException("bad frame\n" + f.Number); };
                    for (int n = 1; n <= frames; ++n) server.Send(new Frame { Number = n });
                    Assert.True(seen.Await(frames) != null, "every frame reaches the handlers");
                    client.Dispose();
                });
                string[] all = reports.ToArray();
                Assert.True(all.Length > 0 && all[0].Contains("bad frame") && all[0].Contains(" at "),
                            "the first exception comes with its stack: " + string.Join(" | ", all));
                long counted = 0;
                foreach (string report in all.Skip(1))
                {
                    Assert.True(report.IndexOf('\n') < 0, "a count is one line: " + report);
                    counted += long.Parse(System.Text.RegularExpressions.Regex.Match(report, @"threw (\d+) more").Groups[1].Value);
                }
                Assert.Equal(frames - 1L, counted, "exceptions counted after the first");
                Assert.True(all.Length <= 2 + (int)clock.Elapsed.TotalSeconds,
                            all.Length + " reports in " + clock.Elapsed.TotalSeconds + " s: at most one a second");
            }
            finally
            {
                Library.Trace -= onTrace;
            }
        }

        // Dispose from inside the frame handler, and from another thread
        // while frames stream: no handler runs once Dispose has returned.
        [Test]
        public static void NoHandlerRunsAfterDispose()
        {
            using (var server = new Server(Support.Local))
            {
                foreach (bool fromHandler in new[] { true, false })
                {
                    var client = new Client(Support.Local, Support.Local);
                    int calls = 0, afterDispose = 0, disposed = 0;
                    client.FrameReceived += f =>
                    {
                        Interlocked.Increment(ref calls);
                        if (Volatile.Read(ref disposed) == 1) Interlocked.Increment(ref afterDispose);
                        if (fromHandler && f.Number == 3) client.Dispose();
                    };
                    Support.AwaitStream(server, client);
                    for (int i = 1; i <= 3; ++i) server.Send(Support.SampleFrame(i));
                    if (fromHandler) Assert.True(Support.WaitFor(() => client.IsDisposed), "the handler disposed the client");
                    else Assert.True(Support.WaitFor(() => client.FramesReceived >= 4), "frames arrive");
                    client.Dispose();
                    Volatile.Write(ref disposed, 1);
                    for (int i = 4; i <= 50; ++i) server.Send(Support.SampleFrame(i));
                    Thread.Sleep(100);
                    Assert.Equal(0, Volatile.Read(ref afterDispose), "handler calls after Dispose (from handler: " + fromHandler + ")");
                    Assert.True(calls > 0, "the handler ran before");
                }
            }
        }

        // Requests on one thread while another disposes the client: each
        // request is answered, times out, or says the client is closed.
        [Test]
        public static void DisposeWhileRequestsRunEndsThemCleanly()
        {
            using (var server = new Server(Support.Local))
            {
                server.Models = new[] { new Model { Name = "m" } };
                for (int round = 0; round < 5; ++round)
                {
                    var client = new Client(Support.Local, Support.Local);
                    Exception unexpected = null;
                    var requester = new Thread(() =>
                    {
                        try
                        {
                            while (true) client.Models();
                        }
                        catch (ObjectDisposedException)
                        {
                        }
                        catch (TimeoutException)
                        {
                        }
                        catch (Exception e)
                        {
                            unexpected = e;
                        }
                    });
                    requester.Start();
                    Thread.Sleep(20 * round);
                    client.Dispose();
                    Assert.True(requester.Join(Support.WaitMs), "the requesting thread ends");
                    Assert.True(unexpected == null, "round " + round + ": " + unexpected);
                }
            }
        }

        // A client nobody refers to any more still delivers frames: like a
        // thread it runs until Dispose (here the handler disposes it).
        [Test]
        public static void AnUnreferencedClientRunsUntilDisposed()
        {
            using (var server = new Server(Support.Local))
            {
                var seen = new Support.Collector();
                var starter = new Thread(() => StartUnreferencedClient(seen));  // no stack of this thread holds it
                starter.Start();
                starter.Join();
                GC.Collect();
                GC.WaitForPendingFinalizers();
                GC.Collect();
                Assert.True(Support.WaitFor(() =>
                {
                    server.Send(Support.SampleFrame(5));
                    Thread.Sleep(5);
                    return seen.Frames.Length > 0;
                }), "frames reach the unreferenced client after a collection");
            }
        }

        private static void StartUnreferencedClient(Support.Collector seen)
        {
            var client = new Client(Support.Local, Support.Local);
            client.FrameReceived += frame =>
            {
                seen.Take(frame);
                client.Dispose();
            };
        }

        [Test]
        public static void ManyClientsAndServersComeAndGo()
        {
            for (int round = 0; round < 3; ++round)
                using (var server = new Server(Support.Local))
                {
                    var clients = Enumerable.Range(0, 8).Select(_ => new Client(Support.Local, Support.Local)).ToArray();
                    var seen = clients.Select(c => { var s = new Support.Collector(); c.FrameReceived += s.Take; return s; }).ToArray();
                    foreach (Client c in clients) Support.AwaitStream(server, c);
                    server.Send(Support.SampleFrame(77));
                    foreach (var s in seen) Support.AssertSameFrame(Support.SampleFrame(77), s.Await(77), "round " + round);
                    foreach (Client c in clients) c.Dispose();
                }
        }
    }
}
