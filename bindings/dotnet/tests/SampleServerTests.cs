// The C# client against the C++ sample server (a separate process): its
// model definitions, and its frames, whose rigid bodies are known shapes
// turned by the sent orientation and moved to the sent position.
using System;
using System.Diagnostics;
using System.Linq;

namespace Tirzel.Tests
{
    [Fixture]
    public static class SampleServerTests
    {
        // The bodies' markers before rotation, as the sample server defines them.
        private static readonly Vec3[] Square = { new Vec3(0.1f, 0, 0.1f), new Vec3(-0.1f, 0, 0.1f), new Vec3(-0.1f, 0, -0.1f), new Vec3(0.1f, 0, -0.1f) };
        private static readonly Vec3[] Triangle = { new Vec3(0.1f, 0, 0), new Vec3(-0.05f, 0, 0.08f), new Vec3(-0.05f, 0, -0.08f) };

        private static void WithSampleServer(Action<Client> test)
        {
            string program = Environment.GetEnvironmentVariable("TZL_SAMPLE_SERVER");
            Assert.True(!string.IsNullOrEmpty(program), "TZL_SAMPLE_SERVER names the sample server");
            var start = new ProcessStartInfo(program, "--local " + Support.Local + " --rate 200")
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
            };
            using (Process server = Process.Start(start))
            {
                try
                {
                    string line = server.StandardOutput.ReadLine();
                    Assert.True(line != null && line.Contains("streaming"), "the sample server starts: " + line);
                    server.StandardOutput.BaseStream.CopyToAsync(System.IO.Stream.Null);
                    using (var client = new Client(Support.Local, Support.Local)) test(client);
                }
                finally
                {
                    server.Kill();
                    server.WaitForExit();
                }
            }
        }

        [Test]
        public static void ModelDefinitionsNameTheBodies()
        {
            WithSampleServer(client =>
            {
                Model[] models = client.Models();
                Assert.SameItems(new[] { "Wand", "Pendulum", "Turntable", "Propeller", "Gimbal" }, models.Select(m => m.Name).ToList(), "names");
                Model turntable = models[2];
                Assert.SameItems(new[] { "Turntable_1", "Turntable_2", "Turntable_3", "Turntable_4" }, turntable.MarkerNames, "marker names");
                Assert.SameItems(new[] { new NamedValue("ID", 1), new NamedValue("MarkerCount", 4) }, turntable.Values, "values");
            });
        }

        [Test]
        public static void BodiesAreTheirShapesTurnedAndMoved()
        {
            WithSampleServer(client =>
            {
                var seen = new Support.Collector();
                client.FrameReceived += seen.Take;
                Assert.True(Support.WaitFor(() => seen.Frames.Length >= 10), "frames arrive");
                foreach (Frame frame in seen.Frames.Concat(new[] { client.CurrentFrame() }))
                {
                    Assert.SameItems(new[] { "Wand", "Pendulum" }, frame.MarkerSets.Select(s => s.Name).ToList(), "set names");
                    Assert.SameItems(new[] { 3, 4 }, frame.MarkerSets.Select(s => s.Markers.Length).ToList(), "set sizes");
                    Assert.Equal(3, frame.OtherMarkers.Length, "loose markers");
                    Assert.SameItems(new[] { 1, 2, 3 }, frame.RigidBodies.Select(b => b.Id).ToList(), "body ids");
                    CheckShape(frame.RigidBodies[0], Square, frame.Number);
                    CheckShape(frame.RigidBodies[1], Triangle, frame.Number);
                    CheckShape(frame.RigidBodies[2], Square, frame.Number);
                }
            });
        }

        private static void CheckShape(RigidBody body, Vec3[] shape, int frame)
        {
            Quat q = body.Orientation;
            string what = "frame " + frame + " body " + body.Id;
            Assert.True(Math.Abs(q.X * q.X + q.Y * q.Y + q.Z * q.Z + q.W * q.W - 1) < 1e-4, what + ": unit quaternion " + q);
            Assert.Equal(shape.Length, body.Markers.Length, what + " markers");
            for (int m = 0; m < shape.Length; ++m)
            {
                Vec3 r = Support.Rotate(q, shape[m]);
                var expected = new Vec3(body.Position.X + r.X, body.Position.Y + r.Y, body.Position.Z + r.Z);
                Support.AssertNear(expected, body.Markers[m], 1e-4, what + " marker " + m);
            }
        }

    }
}
