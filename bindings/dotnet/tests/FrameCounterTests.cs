// The stream counter from .NET: the counts the tools and Python give for the
// same sequence, and a client's counts of what it received.
using System;
using System.Linq;

namespace Tirzel.Tests
{
    [Fixture]
    public static class FrameCounterTests
    {
        // 1..7 with 4 two places late and 5 twice, then a new server from 1.
        private static readonly int[] Sequence = { 1, 2, 3, 5, 6, 4, 5, 7, 1, 2, 3, 4, 5 };

        [Test]
        public static void CountsLateDuplicatedAndARestartAsTheToolsDo()
        {
            using (var counter = new FrameCounter())
            {
                FrameOrder[] orders = Sequence.Select(counter.Count).ToArray();
                Assert.Equal(FrameOrder.Late, orders[5], "4 after 6");
                Assert.Equal(FrameOrder.Duplicate, orders[6], "5 again");
                Assert.Equal(FrameOrder.Newest, orders[11], "the frame that proves the restart");
                FrameCounts counts = counter.Counts;
                Assert.Equal(13L, counts.Received, "received");
                Assert.Equal(12L, counts.Delivered, "delivered");
                Assert.Equal(0L, counts.Missing, "missing");
                Assert.Equal(1L, counts.Late, "late");
                Assert.Equal(1L, counts.Duplicated, "duplicated");
                Assert.Equal(1L, counts.Restarts, "restarts");
                Assert.Equal(1L, counts.Gaps, "gaps");
                Assert.Equal(5, counts.Newest, "newest");
                counter.StartNewRun();
                Assert.Equal(FrameOrder.Newest, counter.Count(1), "a replay's next pass");
                Assert.Equal(1L, counter.Counts.Restarts, "a new run is no restart");
            }
        }

        [Test]
        public static void AClientCountsWhatItReceivedAndNothingAfterDispose()
        {
            using (var server = new Server(Support.Local))
            {
                var client = new Client(Support.Local, Support.Local);
                Support.AwaitStream(server, client);
                for (int i = 1; i <= 5; ++i) server.Send(Support.SampleFrame(i));
                Assert.True(Support.WaitFor(() => client.Counts.Newest == 5), "frame 5 counted");
                Assert.Equal(client.FramesReceived, client.Counts.Received, "every frame received is counted");
                client.Dispose();
                bool refused = false;
                try { var unused = client.Counts; }
                catch (ObjectDisposedException) { refused = true; }
                Assert.True(refused, "Counts after Dispose throws ObjectDisposedException");
            }
        }
    }
}
