// One frame of motion capture as plain structs and arrays.  Positions and
// orientations are the floats the server sent, unconverted.
using System;
using System.Runtime.InteropServices;

namespace Tirzel
{
    /// <summary>A position: x, y, z as the server sent them.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct Vec3 : IEquatable<Vec3>
    {
        /// <summary>The x coordinate.</summary>
        public float X;
        /// <summary>The y coordinate.</summary>
        public float Y;
        /// <summary>The z coordinate.</summary>
        public float Z;

        /// <summary>The position (x, y, z).</summary>
        public Vec3(float x, float y, float z) { X = x; Y = y; Z = z; }

        /// <summary>True when all three coordinates are equal (NaN equals nothing).</summary>
        public bool Equals(Vec3 other) { return X == other.X && Y == other.Y && Z == other.Z; }
        /// <summary>True for a Vec3 with equal coordinates.</summary>
        public override bool Equals(object obj) { return obj is Vec3 && Equals((Vec3)obj); }
        /// <summary>A hash of the three coordinates, consistent with Equals.</summary>
        public override int GetHashCode() { return X.GetHashCode() ^ (Y.GetHashCode() * 31) ^ (Z.GetHashCode() * 961); }
        /// <summary>"(x, y, z)".</summary>
        public override string ToString() { return "(" + X + ", " + Y + ", " + Z + ")"; }
    }

    /// <summary>An orientation quaternion: x, y, z, w as the server sent them.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct Quat : IEquatable<Quat>
    {
        /// <summary>The x part of the vector.</summary>
        public float X;
        /// <summary>The y part of the vector.</summary>
        public float Y;
        /// <summary>The z part of the vector.</summary>
        public float Z;
        /// <summary>The scalar part.</summary>
        public float W;

        /// <summary>The quaternion (x, y, z, w).</summary>
        public Quat(float x, float y, float z, float w) { X = x; Y = y; Z = z; W = w; }

        /// <summary>No rotation: (0, 0, 0, 1).</summary>
        public static Quat Identity { get { return new Quat(0, 0, 0, 1); } }

        /// <summary>True when all four parts are equal (NaN equals nothing).</summary>
        public bool Equals(Quat other) { return X == other.X && Y == other.Y && Z == other.Z && W == other.W; }
        /// <summary>True for a Quat with equal parts.</summary>
        public override bool Equals(object obj) { return obj is Quat && Equals((Quat)obj); }
        /// <summary>A hash of the four parts, consistent with Equals.</summary>
        public override int GetHashCode() { return X.GetHashCode() ^ (Y.GetHashCode() * 31) ^ (Z.GetHashCode() * 961) ^ (W.GetHashCode() * 29791); }
        /// <summary>"(x, y, z, w)".</summary>
        public override string ToString() { return "(" + X + ", " + Y + ", " + Z + ", " + W + ")"; }
    }

    /// <summary>A named set of markers.</summary>
    public struct MarkerSet
    {
        /// <summary>At most 127 bytes of UTF-8, no NUL.</summary>
        public string Name;
        /// <summary>The set's marker positions, in the server's order.</summary>
        public Vec3[] Markers;
        /// <summary>Opaque 56-byte entries the set carries, passed on unchanged; null or a multiple of 56 bytes.</summary>
        public byte[] ExtraEntries;

        /// <summary>A set of the given name and markers, with no extra entries.</summary>
        public MarkerSet(string name, Vec3[] markers) { Name = name; Markers = markers; ExtraEntries = null; }
    }

    /// <summary>A rigid body: its id, pose and markers.  Names come with the model definitions.</summary>
    public struct RigidBody
    {
        /// <summary>The body's id; the model whose value "ID" equals it names the body.</summary>
        public int Id;
        /// <summary>The body's position.</summary>
        public Vec3 Position;
        /// <summary>The body's orientation; all zeros when the server does not see the body.</summary>
        public Quat Orientation;
        /// <summary>The body's marker positions; may be null or empty.</summary>
        public Vec3[] Markers;

        /// <summary>A body with the given id, pose and markers (null: none).</summary>
        public RigidBody(int id, Vec3 position, Quat orientation, Vec3[] markers = null)
        {
            Id = id;
            Position = position;
            Orientation = orientation;
            Markers = markers;
        }

        /// <summary>
        /// Whether the pose can be used as it is: false when the server does
        /// not see the body in this frame (it sends the orientation as all
        /// zeros, which no rotation has) and when the position or the
        /// orientation holds NaN or an infinity.
        /// </summary>
        public bool Tracked
        {
            // The same rule as the C++ tools and the Python package apply,
            // written again here because this assembly carries no native code
            // of its own.
            get
            {
                return Finite(Position.X) && Finite(Position.Y) && Finite(Position.Z) &&
                       Finite(Orientation.X) && Finite(Orientation.Y) && Finite(Orientation.Z) && Finite(Orientation.W) &&
                       (Orientation.X != 0 || Orientation.Y != 0 || Orientation.Z != 0 || Orientation.W != 0);
            }
        }

        private static bool Finite(float value) { return !float.IsNaN(value) && !float.IsInfinity(value); }
    }

    /// <summary>
    /// One frame.  A frame handed to a frame handler is the client's and is
    /// refilled with the next frame after the handler returns: Clone() keeps it.
    /// Null arrays count as empty when sending.
    /// </summary>
    public sealed class Frame
    {
        /// <summary>The frame's number, as the server counts its frames.</summary>
        public int Number;
        /// <summary>A value the server application sets; the library gives it no meaning.</summary>
        public int CarriedValue;
        /// <summary>
        /// When the frame's datagram arrived, in nanoseconds on the monotonic
        /// clock (the kernel's receive stamp where the system gives one); 0 for
        /// a frame made here or decoded from bytes.  Ignored when sending.
        /// </summary>
        public long ReceivedNs;
        /// <summary>ReceivedNs in seconds: the value Python's Frame.received_at reads.</summary>
        public double ReceivedAt { get { return ReceivedNs * 1e-9; } }
        /// <summary>The named marker sets.</summary>
        public MarkerSet[] MarkerSets = Empty<MarkerSet>.Array;
        /// <summary>Markers that belong to no set.</summary>
        public Vec3[] OtherMarkers = Empty<Vec3>.Array;
        /// <summary>The rigid bodies.</summary>
        public RigidBody[] RigidBodies = Empty<RigidBody>.Array;

        /// <summary>A deep copy that owns all its arrays.</summary>
        public Frame Clone()
        {
            var copy = new Frame { Number = Number, CarriedValue = CarriedValue, ReceivedNs = ReceivedNs };
            copy.OtherMarkers = CloneArray(OtherMarkers);
            copy.MarkerSets = CloneArray(MarkerSets);
            for (int i = 0; i < copy.MarkerSets.Length; ++i)
            {
                copy.MarkerSets[i].Markers = CloneArray(MarkerSets[i].Markers);
                copy.MarkerSets[i].ExtraEntries = CloneArray(MarkerSets[i].ExtraEntries);
            }
            copy.RigidBodies = CloneArray(RigidBodies);
            for (int i = 0; i < copy.RigidBodies.Length; ++i)
                copy.RigidBodies[i].Markers = CloneArray(RigidBodies[i].Markers);
            return copy;
        }

        private static T[] CloneArray<T>(T[] array)
        {
            return array == null ? null : (T[])array.Clone();
        }

        // Fills this frame from a native view, reusing every array whose
        // length is unchanged and every name whose text is unchanged, so
        // that a steady stream allocates nothing.  A field is assigned only
        // when it changes: storing a reference costs the collector's write
        // barrier, per set and per body.
        internal unsafe void Fill(NativeFrame* view)
        {
            Number = view->Number;
            CarriedValue = view->CarriedValue;
            ReceivedNs = view->ReceivedNs;
            CopyInto(ref OtherMarkers, view->OtherMarkers, view->OtherMarkerCount);
            Resize(ref MarkerSets, view->MarkerSetCount);
            MarkerSet[] sets = MarkerSets;
            for (int i = 0; i < sets.Length; ++i)
            {
                NativeMarkerSet* source = view->MarkerSets + i;
                ref MarkerSet set = ref sets[i];
                if (!Text.Same(source->Name, set.Name)) set.Name = Text.FromNative(source->Name) ?? string.Empty;
                CopyInto(ref set.Markers, source->Markers, source->MarkerCount);
                CopyInto(ref set.ExtraEntries, source->ExtraEntries, source->ExtraEntryCount * Native.ExtraEntrySize);
            }
            Resize(ref RigidBodies, view->RigidBodyCount);
            RigidBody[] bodies = RigidBodies;
            for (int i = 0; i < bodies.Length; ++i)
            {
                NativeRigidBody* source = view->RigidBodies + i;
                ref RigidBody body = ref bodies[i];
                body.Id = source->Id;
                body.Position = source->Position;
                body.Orientation = source->Orientation;
                CopyInto(ref body.Markers, source->Markers, source->MarkerCount);
            }
        }

        internal static unsafe Frame FromNative(NativeFrame* view)
        {
            var frame = new Frame();
            frame.Fill(view);
            return frame;
        }

        private static void Resize<T>(ref T[] array, int count)
        {
            if (array == null || array.Length != count)
                array = count == 0 ? Empty<T>.Array : new T[count];
        }

        // A body's few markers are copied one by one: the runtime's block
        // copy goes through a native call that costs more than they do.
        private static unsafe void CopyInto(ref Vec3[] target, Vec3* source, int count)
        {
            if (target == null || target.Length != count) target = count == 0 ? Empty<Vec3>.Array : new Vec3[count];
            if (count == 0) return;
            fixed (Vec3* to = target)
            {
                if (count <= 8)
                    for (int i = 0; i < count; ++i) to[i] = source[i];
                else
                    Buffer.MemoryCopy(source, to, (long)count * sizeof(Vec3), (long)count * sizeof(Vec3));
            }
        }

        private static unsafe void CopyInto(ref byte[] target, byte* source, int count)
        {
            if (target == null || target.Length != count) target = count == 0 ? Empty<byte>.Array : new byte[count];
            if (count > 0) Marshal.Copy((IntPtr)source, target, 0, count);
        }
    }

    internal static class Empty<T>
    {
        public static readonly T[] Array = new T[0];
    }
}
