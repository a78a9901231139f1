// The game-loop sample the .NET guide quotes, driven as the engine drives a
// behaviour (Start, then Update on the main thread, then OnDestroy, each
// found by name), against a C# server on 127.0.0.1.
using System;
using System.Reflection;
using Tirzel;

namespace Tirzel.Tests
{
    [Fixture]
    public static class UnitySampleTests
    {
        private static void Call(object behaviour, string message)
        {
            MethodInfo method = behaviour.GetType().GetMethod(message, BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic);
            Assert.True(method != null, "the behaviour has " + message);
            method.Invoke(behaviour, null);
        }

        private static void AssertEqual(float expected, float actual, string what)
        {
            Assert.True(expected == actual, what + ": expected " + expected + ", got " + actual);
        }

        // Two bodies in every frame: the script follows the one its bodyId
        // names, mirrored from right-handed into left-handed Y-up, and only
        // when Update drains the queue.
        [Test]
        public static void UpdateSetsTheChosenBodysPoseMirrored()
        {
            var bodies = new[]
            {
                new RigidBody(1, new Vec3(0.5f, 1.25f, -2f), new Quat(0.1f, 0.2f, 0.3f, 0.9273618f)),
                new RigidBody(2, new Vec3(-3f, 0.75f, 4f), new Quat(0f, 0.6f, 0f, 0.8f))
            };
            foreach (RigidBody chosen in bodies)
            {
                string what = "body " + chosen.Id;
                using (var server = new Server(Support.Local))
                {
                    var script = new TirzelBody { bodyId = chosen.Id };
                    Call(script, "Start");
                    var client = (Client)typeof(TirzelBody).GetField("client", BindingFlags.Instance | BindingFlags.NonPublic).GetValue(script);
                    Support.AwaitStream(server, client);
                    int seen = 0;
                    client.FrameReceived += f => System.Threading.Volatile.Write(ref seen, f.Number);  // after the queue took it
                    server.Send(new Frame { Number = 1, RigidBodies = bodies });
                    Assert.True(Support.WaitFor(() => System.Threading.Volatile.Read(ref seen) == 1), what + ": the frame arrives");
                    Assert.Equal(0, script.transform.Moves, what + ": nothing moves before Update");
                    Call(script, "Update");
                    Assert.Equal(1, script.transform.Moves, what + ": one Update moves the transform once");
                    UnityEngine.Vector3 p = script.transform.position;
                    UnityEngine.Quaternion q = script.transform.rotation;
                    AssertEqual(-chosen.Position.X, p.x, what + " x");
                    AssertEqual(chosen.Position.Y, p.y, what + " y");
                    AssertEqual(chosen.Position.Z, p.z, what + " z");
                    AssertEqual(chosen.Orientation.X, q.x, what + " qx");
                    AssertEqual(-chosen.Orientation.Y, q.y, what + " qy");
                    AssertEqual(-chosen.Orientation.Z, q.z, what + " qz");
                    AssertEqual(chosen.Orientation.W, q.w, what + " qw");
                    Call(script, "Update");
                    Assert.Equal(1, script.transform.Moves, what + ": an Update without a new frame leaves it");
                    Call(script, "OnDestroy");
                    Assert.True(client.IsDisposed, what + ": OnDestroy disposes the client");
                }
            }
        }
    }
}
