// What the fixtures share: sample frames, frame comparison and waiting.
// The network tests run inside a private network namespace as root
// (scripts/test runs ctest through scripts/in-netns), where lo is the only
// interface; only one server can own 127.0.0.1:1510 at a time, so every
// test disposes what it starts.
using System;
using System.Diagnostics;
using System.Threading;

namespace Tirzel.Tests
{
    public static class Support
    {
        public const string Local = "127.0.0.1";
        // The bound for anything expected to arrive: on loopback it takes
        // well under a millisecond, on a loaded machine a little more.
        public const int WaitMs = 10000;

        public static Vec3[] Points(int count, float start)
        {
            var points = new Vec3[count];
            for (int i = 0; i < count; ++i) points[i] = new Vec3(start + i, start - i, start * 0.5f + i);
            return points;
        }

        // Every kind of content: two sets (one with extra entries and a
        // name outside ASCII), loose markers, bodies with and without markers.
        public static Frame SampleFrame(int number)
        {
            var extra = new byte[2 * 56];
            for (int i = 0; i < extra.Length; ++i) extra[i] = (byte)(i * 7 + number);
            return new Frame
            {
                Number = number,
                CarriedValue = -12345 - number,
                MarkerSets = new[]
                {
                    new MarkerSet("Wand", Points(3, number)) { ExtraEntries = extra },
                    new MarkerSet("Pendel \u00e4\u00f6\u00fc", Points(4, -number))
                },
                OtherMarkers = Points(2, 100),
                RigidBodies = new[]
                {
                    new RigidBody(7, new Vec3(1, 2, 3), new Quat(0, 0, 0.6f, 0.8f), Points(2, 7)),
                    new RigidBody(-9, new Vec3(-1, 0.5f, 1e-3f), Quat.Identity)
                }
            };
        }

        public static void AssertSameFrame(Frame expected, Frame actual, string what)
        {
            Assert.True(actual != null, what + ": no frame");
            Assert.Equal(expected.Number, actual.Number, what + " number");
            Assert.Equal(expected.CarriedValue, actual.CarriedValue, what + " carried value");
            Assert.SameItems(expected.OtherMarkers, actual.OtherMarkers, what + " other markers");
            Assert.Equal(expected.MarkerSets.Length, actual.MarkerSets.Length, what + " marker sets");
            for (int i = 0; i < expected.MarkerSets.Length; ++i)
            {
                string set = what + " set " + i;
                Assert.Equal(expected.MarkerSets[i].Name, actual.MarkerSets[i].Name, set + " name");
                Assert.SameItems(expected.MarkerSets[i].Markers, actual.MarkerSets[i].Markers, set + " markers");
                Assert.SameItems(expected.MarkerSets[i].ExtraEntries, actual.MarkerSets[i].ExtraEntries,
                                 set + " extra entries");
            }
            Assert.Equal(expected.RigidBodies.Length, actual.RigidBodies.Length, what + " rigid bodies");
            for (int i = 0; i < expected.RigidBodies.Length; ++i)
            {
                string body = what + " body " + i;
                Assert.Equal(expected.RigidBodies[i].Id, actual.RigidBodies[i].Id, body + " id");
                Assert.Equal(expected.RigidBodies[i].Position, actual.RigidBodies[i].Position, body + " position");
                Assert.Equal(expected.RigidBodies[i].Orientation, actual.RigidBodies[i].Orientation, body + " orientation");
                Assert.SameItems(expected.RigidBodies[i].Markers, actual.RigidBodies[i].Markers, body + " markers");
            }
        }

        // v' = q v q*, for a unit quaternion q.
        public static Vec3 Rotate(Quat q, Vec3 v)
        {
            double tx = 2 * (q.Y * v.Z - q.Z * v.Y), ty = 2 * (q.Z * v.X - q.X * v.Z), tz = 2 * (q.X * v.Y - q.Y * v.X);
            return new Vec3((float)(v.X + q.W * tx + (q.Y * tz - q.Z * ty)),
                            (float)(v.Y + q.W * ty + (q.Z * tx - q.X * tz)),
                            (float)(v.Z + q.W * tz + (q.X * ty - q.Y * tx)));
        }

        public static void AssertNear(Vec3 expected, Vec3 actual, double tolerance, string what)
        {
            Assert.True(Math.Abs(expected.X - actual.X) < tolerance && Math.Abs(expected.Y - actual.Y) < tolerance &&
                        Math.Abs(expected.Z - actual.Z) < tolerance, what + ": expected " + expected + ", got " + actual);
        }

        public static bool WaitFor(Func<bool> condition, int timeoutMs = WaitMs)
        {
            var clock = Stopwatch.StartNew();
            while (!condition())
            {
                if (clock.ElapsedMilliseconds > timeoutMs) return false;
                Thread.Sleep(2);
            }
            return true;
        }

        // Sends probe frames (numbered -1, -2, ...) until the client has the
        // latest one: the client joins the group on its own thread, possibly
        // a little after it started.  Datagrams on loopback arrive in order,
        // so no probe is still on its way when this returns.
        public static void AwaitStream(Server server, Client client)
        {
            int seen = 0, probe = 0;
            FrameHandler watch = f => Volatile.Write(ref seen, f.Number);
            client.FrameReceived += watch;
            try
            {
                Assert.True(WaitFor(() =>
                {
                    server.Send(new Frame { Number = --probe });
                    Thread.Sleep(5);
                    return Volatile.Read(ref seen) == probe;
                }), "the stream reaches the client");
            }
            finally
            {
                client.FrameReceived -= watch;
            }
        }

        // The frames the client's handler saw, copied.
        public sealed class Collector
        {
            private readonly object gate = new object();
            private readonly System.Collections.Generic.List<Frame> frames = new System.Collections.Generic.List<Frame>();

            public void Take(Frame frame)
            {
                Frame copy = frame.Clone();
                lock (gate) frames.Add(copy);
            }

            public Frame[] Frames { get { lock (gate) return frames.ToArray(); } }

            // The first frame of that number, waiting for it.
            public Frame Await(int number)
            {
                Frame found = null;
                WaitFor(() => (found = Array.Find(Frames, f => f.Number == number)) != null);
                return found;
            }
        }
    }
}
