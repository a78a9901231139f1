// Frames and model definitions through the native encoder and decoder,
// without a network: the records' layout on both sides of the boundary,
// the checks on what cannot be sent, and the handedness conversion.
using System;
using System.IO;
using System.Linq;
using System.Text;

namespace Tirzel.Tests
{
    [Fixture]
    public static class DatagramTests
    {
        // One frame written by hand in the wire format: a set with two
        // markers and an extra entry, a loose marker, a body with a marker.
        private static byte[] HandWrittenFrame()
        {
            var payload = new MemoryStream();
            var w = new BinaryWriter(payload);
            w.Write(42);                                  // frame number
            w.Write(1);                                   // marker sets
            w.Write(Encoding.ASCII.GetBytes("Wand\0"));
            w.Write(2);
            foreach (float f in new float[] { 1, 2, 3, 4, 5, 6 }) w.Write(f);
            w.Write(1);                                   // extra entries
            w.Write(Enumerable.Range(0, 56).Select(i => (byte)i).ToArray());
            w.Write(1);                                   // other markers
            foreach (float f in new float[] { 7, 8, 9 }) w.Write(f);
            w.Write(0);                                   // reserved
            w.Write(-5);                                  // carried value
            w.Write(1);                                   // rigid bodies
            w.Write(3);
            foreach (float f in new float[] { 10, 11, 12, 0, 0, 0.6f, 0.8f }) w.Write(f);
            w.Write(1);
            foreach (float f in new float[] { 13, 14, 15 }) w.Write(f);
            w.Flush();
            var datagram = new MemoryStream();
            var header = new BinaryWriter(datagram);
            header.Write((ushort)7);
            header.Write((ushort)payload.Length);
            header.Write(payload.ToArray());
            return datagram.ToArray();
        }

        private static Frame HandWrittenFrameRecord()
        {
            return new Frame
            {
                Number = 42,
                CarriedValue = -5,
                MarkerSets = new[]
                {
                    new MarkerSet("Wand", new[] { new Vec3(1, 2, 3), new Vec3(4, 5, 6) })
                    {
                        ExtraEntries = Enumerable.Range(0, 56).Select(i => (byte)i).ToArray()
                    }
                },
                OtherMarkers = new[] { new Vec3(7, 8, 9) },
                RigidBodies = new[] { new RigidBody(3, new Vec3(10, 11, 12), new Quat(0, 0, 0.6f, 0.8f), new[] { new Vec3(13, 14, 15) }) }
            };
        }

        [Test]
        public static void FramesMatchTheWireFormatBothWays()
        {
            byte[] wire = HandWrittenFrame();
            Assert.SameItems(wire, Datagram.EncodeFrame(HandWrittenFrameRecord()), "encoded bytes");
            Support.AssertSameFrame(HandWrittenFrameRecord(), Datagram.DecodeFrame(wire), "decoded");
            Assert.Equal(7, Datagram.KindOf(wire), "kind");
        }

        [Test]
        public static void FramesSurviveARoundTrip()
        {
            var cases = new[]
            {
                Tuple.Create("every kind of content", Support.SampleFrame(3)),
                Tuple.Create("empty", new Frame()),
                Tuple.Create("null arrays", new Frame
                {
                    Number = 1, MarkerSets = new[] { new MarkerSet(null, null) }, OtherMarkers = null,
                    RigidBodies = new[] { new RigidBody(1, new Vec3(), Quat.Identity, null) }
                }),
                Tuple.Create("20 sets, the most a frame holds",
                             new Frame { MarkerSets = Enumerable.Range(0, 20).Select(i => new MarkerSet("s" + i, Support.Points(1, i))).ToArray() }),
                Tuple.Create("164 other markers: 1992 bytes", new Frame { OtherMarkers = Support.Points(164, 0) }),
                Tuple.Create("a 127-byte name", new Frame { MarkerSets = new[] { new MarkerSet(new string('x', 127), null) } }),
                Tuple.Create("names of one to four UTF-8 bytes a letter", new Frame
                {
                    MarkerSets = new[] { new MarkerSet("a\u00e4\u20ac\ud83d\ude00", null), new MarkerSet("\u00e4", null) }
                }),
            };
            foreach (var c in cases)
            {
                Frame decoded = Datagram.DecodeFrame(Datagram.EncodeFrame(c.Item2));
                Frame expected = c.Item2.Clone();
                for (int i = 0; i < expected.MarkerSets.Length; ++i)
                    expected.MarkerSets[i].Name = expected.MarkerSets[i].Name ?? "";
                Support.AssertSameFrame(expected, decoded, c.Item1);
            }
        }

        // A body is tracked only with a finite pose whose orientation is not
        // all zeros; each case goes through a datagram, as a received frame.
        [Test]
        public static void APoseIsTrackedOnlyWhenFiniteAndNotAllZeros()
        {
            float nan = float.NaN, inf = float.PositiveInfinity;
            var seen = new Quat(0, 0, 0.6f, 0.8f);
            var cases = new[]
            {
                Tuple.Create("seen", new Vec3(1, 2, 3), seen, true),
                Tuple.Create("at the origin, w = -1", new Vec3(), new Quat(0, 0, 0, -1), true),
                Tuple.Create("orientation all zeros", new Vec3(1, 2, 3), new Quat(), false),
                Tuple.Create("orientation of zeros, one negative", new Vec3(1, 2, 3), new Quat(0, -0.0f, 0, 0), false),
                Tuple.Create("x NaN", new Vec3(nan, 2, 3), seen, false),
                Tuple.Create("y infinite", new Vec3(1, inf, 3), seen, false),
                Tuple.Create("z minus infinity", new Vec3(1, 2, -inf), seen, false),
                Tuple.Create("orientation x NaN", new Vec3(1, 2, 3), new Quat(nan, 0, 0.6f, 0.8f), false),
                Tuple.Create("orientation w infinite", new Vec3(1, 2, 3), new Quat(0, 0, 0, inf), false),
            };
            foreach (var c in cases)
            {
                var sent = new Frame { RigidBodies = new[] { new RigidBody(5, c.Item2, c.Item3) } };
                Assert.Equal(c.Item4, Datagram.DecodeFrame(Datagram.EncodeFrame(sent)).RigidBodies[0].Tracked, c.Item1);
            }
        }

        [Test]
        public static void FramesThatCannotBeSentAreRefusedWithAReason()
        {
            var cases = new[]
            {
                Tuple.Create("21 sets", new Frame { MarkerSets = new MarkerSet[21] }, "at most 20 marker sets, not 21"),
                Tuple.Create("1001 bodies", new Frame { RigidBodies = new RigidBody[1001] }, "at most 1000 rigid bodies"),
                Tuple.Create("128-byte name", new Frame { MarkerSets = new[] { new MarkerSet(new string('x', 128), null) } },
                             "at most 127 bytes"),
                Tuple.Create("64 two-byte letters", new Frame { MarkerSets = new[] { new MarkerSet(new string('\u00e4', 64), null) } },
                             "not 128"),
                Tuple.Create("NUL in a name", new Frame { MarkerSets = new[] { new MarkerSet("a\0b", null) } }, "NUL"),
                Tuple.Create("a lone surrogate", new Frame { MarkerSets = new[] { new MarkerSet("a\ud800b", null) } },
                             "surrogate without its pair"),
                Tuple.Create("extra entries of 55 bytes",
                             new Frame { MarkerSets = new[] { new MarkerSet("s", null) { ExtraEntries = new byte[55] } } },
                             "not a multiple of 56"),
                Tuple.Create("165 other markers: 2004 bytes", new Frame { OtherMarkers = new Vec3[165] },
                             "needs 2004 bytes; one datagram carries 2000"),
                Tuple.Create("56 bodies: 2040 bytes", new Frame { RigidBodies = new RigidBody[56] }, "needs 2040 bytes"),
            };
            foreach (var c in cases)
                Assert.Throws<ArgumentException>(() => Datagram.EncodeFrame(c.Item2), c.Item1, c.Item3);
            Assert.Throws<ArgumentNullException>(() => Datagram.EncodeFrame(null), "null frame");
        }

        [Test]
        public static void DatagramsThatAreNotFramesAreRefused()
        {
            byte[] good = Datagram.EncodeFrame(Support.SampleFrame(1));
            var cases = new[]
            {
                Tuple.Create("cut short", good.Take(good.Length - 1).ToArray()),
                Tuple.Create("header only", good.Take(4).ToArray()),
                Tuple.Create("two bytes", good.Take(2).ToArray()),
                Tuple.Create("model definitions", Datagram.EncodeModels(new Model[0])),
                Tuple.Create("21 marker sets", CountSetTo(good, 21)),
                Tuple.Create("-1 marker sets", CountSetTo(good, -1)),
            };
            foreach (var c in cases)
                Assert.Throws<FormatException>(() => Datagram.DecodeFrame(c.Item2), c.Item1, "not a well-formed frame datagram");
            Assert.Throws<ArgumentNullException>(() => Datagram.DecodeFrame(null), "null datagram");
        }

        // A server may send names that are not UTF-8: the frame still reads,
        // each bad byte standing as U+FFFD.
        [Test]
        public static void NamesThatAreNotUtf8StillRead()
        {
            byte[] datagram = Datagram.EncodeFrame(new Frame { MarkerSets = new[] { new MarkerSet("Wxnd", Support.Points(1, 0)) } });
            datagram[12 + 1] = 0xFF;  // header, frame number, set count, then the name
            Frame frame = Datagram.DecodeFrame(datagram);
            Assert.Equal("W\ufffdnd", frame.MarkerSets[0].Name, "name");
            Assert.SameItems(Support.Points(1, 0), frame.MarkerSets[0].Markers, "markers");
        }

        private static byte[] CountSetTo(byte[] datagram, int sets)
        {
            var copy = (byte[])datagram.Clone();
            BitConverter.GetBytes(sets).CopyTo(copy, 8);  // after the header and the frame number
            return copy;
        }

        [Test]
        public static void ModelDefinitionsSurviveARoundTrip()
        {
            var models = new[]
            {
                new Model { Name = "Turntable", MarkerNames = new[] { "a", "b" }, Values = new[] { new NamedValue("ID", 1), new NamedValue("parent", -1) } },
                new Model { Name = "Gr\u00fcn" },
                new Model { Name = "empty lists", MarkerNames = null, Values = null },
            };
            Model[] decoded = Datagram.DecodeModels(Datagram.EncodeModels(models));
            Assert.Equal(models.Length, decoded.Length, "models");
            for (int i = 0; i < models.Length; ++i)
            {
                Assert.Equal(models[i].Name, decoded[i].Name, "name " + i);
                Assert.SameItems(models[i].MarkerNames, decoded[i].MarkerNames, "marker names " + i);
                Assert.SameItems(models[i].Values, decoded[i].Values, "values " + i);
            }
            int id;
            Assert.True(decoded[0].TryGetValue("ID", out id) && id == 1, "the ID value is found");
            Assert.True(!decoded[1].TryGetValue("ID", out id), "a model without values has no ID");
            Assert.Throws<ArgumentException>(() => Datagram.EncodeModels(new Model[21]), "21 models", "at most 20");
            Assert.Throws<ArgumentException>(() => Datagram.EncodeModels(new[] { new Model { Name = "a\0" } }), "NUL", "NUL");
            Assert.Throws<FormatException>(() => Datagram.DecodeModels(Datagram.EncodeFrame(new Frame())), "a frame",
                                           "not a well-formed model-definitions datagram");
        }

        // A client refills one frame record: when the next frame has the
        // same shape, every array and name is reused, so a steady stream
        // allocates nothing per marker or per frame.
        [Test]
        public static void RefillingAFrameOfTheSameShapeReusesItsArrays()
        {
            Frame frame = Datagram.DecodeFrame(Datagram.EncodeFrame(Support.SampleFrame(1)));
            Vec3[] setMarkers = frame.MarkerSets[1].Markers, bodyMarkers = frame.RigidBodies[0].Markers;
            string ascii = frame.MarkerSets[0].Name, beyondAscii = frame.MarkerSets[1].Name;
            MarkerSet[] sets = frame.MarkerSets;
            Refill(frame, Support.SampleFrame(2));
            Support.AssertSameFrame(Support.SampleFrame(2), frame, "refilled");
            Assert.True(ReferenceEquals(sets, frame.MarkerSets), "the set array is reused");
            Assert.True(ReferenceEquals(setMarkers, frame.MarkerSets[1].Markers), "a set's markers are reused");
            Assert.True(ReferenceEquals(bodyMarkers, frame.RigidBodies[0].Markers), "a body's markers are reused");
            Assert.True(ReferenceEquals(ascii, frame.MarkerSets[0].Name), "an unchanged name is reused");
            Assert.True(ReferenceEquals(beyondAscii, frame.MarkerSets[1].Name), "an unchanged name outside ASCII is reused");
            Frame other = Support.SampleFrame(3);
            other.MarkerSets[0].Name = "Wan";                  // a prefix of the name before
            other.MarkerSets[1].Name += "x";                   // the name before is a prefix
            other.OtherMarkers = Support.Points(5, 0);
            Refill(frame, other);
            Support.AssertSameFrame(other, frame, "refilled with another shape");
        }

        private static unsafe void Refill(Frame frame, Frame next)
        {
            byte[] datagram = Datagram.EncodeFrame(next);
            IntPtr decoder;
            Native.tzl_decoder_open(out decoder);
            try
            {
                NativeFrame* view;
                fixed (byte* bytes = datagram)
                    Assert.Equal(0, Native.tzl_decode_frame(decoder, bytes, (UIntPtr)datagram.Length, out view), "decode");
                frame.Fill(view);
            }
            finally
            {
                Native.tzl_decoder_free(decoder);
            }
        }

        [Test]
        public static void CloneCopiesEveryArray()
        {
            Frame original = Support.SampleFrame(1), copy = original.Clone();
            copy.MarkerSets[0].Markers[0].X = 99;
            copy.MarkerSets[0].ExtraEntries[0] = 99;
            copy.RigidBodies[0].Markers[0].Y = 99;
            copy.OtherMarkers[0].Z = 99;
            Support.AssertSameFrame(Support.SampleFrame(1), original, "the original after changing the copy");
        }

        // A rotation seen in the mirrored system turns a mirrored vector to
        // the mirror image of where the original rotation turns the vector.
        [Test]
        public static void HandednessConversionMirrorsRotationsWithPositions()
        {
            var random = new Random(7);
            for (int i = 0; i < 200; ++i)
            {
                Quat q = RandomRotation(random);
                var v = new Vec3((float)random.NextDouble() - 0.5f, (float)random.NextDouble(), (float)random.NextDouble() * 2);
                Support.AssertNear(Handedness.ToLeftHanded(Support.Rotate(q, v)),
                                   Support.Rotate(Handedness.ToLeftHanded(q), Handedness.ToLeftHanded(v)), 1e-5,
                                   "rotation " + q + " of " + v);
            }
        }

        private static Quat RandomRotation(Random random)
        {
            double x = random.NextDouble() - 0.5, y = random.NextDouble() - 0.5, z = random.NextDouble() - 0.5, w = random.NextDouble() - 0.5;
            double n = Math.Sqrt(x * x + y * y + z * z + w * w);
            return new Quat((float)(x / n), (float)(y / n), (float)(z / n), (float)(w / n));
        }
    }
}
