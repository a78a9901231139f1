// Managed frames and model definitions turned into datagrams by the native
// encoder.  The records are laid out in one unmanaged block that is reused
// from call to call, so that sending a steady stream allocates nothing.
using System;
using System.Runtime.InteropServices;

namespace Tirzel
{
    internal sealed unsafe class Encoder : IDisposable
    {
        private const int Payload = Native.MaxDatagram - 4;
        private byte* block;
        private int blockSize, used;
        private readonly byte* output = (byte*)Marshal.AllocHGlobal(Native.MaxDatagram);

        ~Encoder() { Free(); }

        public void Dispose()
        {
            Free();
            GC.SuppressFinalize(this);
        }

        private void Free()
        {
            if (block != null) Marshal.FreeHGlobal((IntPtr)block);
            Marshal.FreeHGlobal((IntPtr)output);
            block = null;
        }

        // The datagram of the last encode, valid until the next one.
        public byte* Output { get { return output; } }
        public int OutputSize { get; private set; }

        public void EncodeFrame(Frame frame)
        {
            if (frame == null) throw new ArgumentNullException("frame");
            Reserve(FrameBytes(frame));
            NativeFrame* native = (NativeFrame*)Take(sizeof(NativeFrame));
            native->Number = frame.Number;
            native->CarriedValue = frame.CarriedValue;
            native->OtherMarkerCount = Length(frame.OtherMarkers);
            native->OtherMarkers = Points(frame.OtherMarkers);
            native->MarkerSetCount = Length(frame.MarkerSets);
            native->MarkerSets = (NativeMarkerSet*)Take(native->MarkerSetCount * sizeof(NativeMarkerSet));
            for (int i = 0; i < native->MarkerSetCount; ++i) FillSet(frame.MarkerSets[i], native->MarkerSets + i);
            native->RigidBodyCount = Length(frame.RigidBodies);
            native->RigidBodies = (NativeRigidBody*)Take(native->RigidBodyCount * sizeof(NativeRigidBody));
            for (int i = 0; i < native->RigidBodyCount; ++i) FillBody(frame.RigidBodies[i], native->RigidBodies + i);
            UIntPtr size;
            Finish(Native.tzl_encode_frame(native, output, (UIntPtr)Native.MaxDatagram, out size), size, "frame");
        }

        public void EncodeModels(Model[] models)
        {
            if (models == null) throw new ArgumentNullException("models");
            if (models.Length > Native.MaxModels)
                throw new ArgumentException("at most " + Native.MaxModels + " model definitions fit one datagram, not " +
                                            models.Length, "models");
            Reserve(ModelBytes(models));
            NativeModel* native = (NativeModel*)Take(models.Length * sizeof(NativeModel));
            for (int i = 0; i < models.Length; ++i) FillModel(models[i], native + i);
            UIntPtr size;
            Finish(Native.tzl_encode_models(native, models.Length, output, (UIntPtr)Native.MaxDatagram, out size), size,
                   "model definitions");
        }

        private void Finish(int code, UIntPtr size, string what)
        {
            if (code == Native.ErrEncode)
                throw new ArgumentException("the " + what + " cannot be encoded into one datagram of " + Native.MaxDatagram +
                                            " bytes: " + Errors.TextOf(code));
            if (code != Native.Ok) throw Errors.For(code, "encoding the " + what);
            OutputSize = (int)size;
        }

        // ---- Measuring, with the checks that give clear messages ----

        // Bytes of the native records, and a check that the frame fits one
        // datagram as the wire format counts it.
        private static int FrameBytes(Frame frame)
        {
            int sets = Length(frame.MarkerSets), bodies = Length(frame.RigidBodies);
            if (sets > Native.MaxSets)
                throw new ArgumentException("a frame holds at most " + Native.MaxSets + " marker sets, not " + sets, "frame");
            if (bodies > Native.MaxBodies)
                throw new ArgumentException("a frame holds at most " + Native.MaxBodies + " rigid bodies, not " + bodies, "frame");
            int wire = 24 + 12 * Length(frame.OtherMarkers);
            int bytes = Round(sizeof(NativeFrame)) + Round(sets * sizeof(NativeMarkerSet)) +
                        Round(bodies * sizeof(NativeRigidBody)) + Round(12 * Length(frame.OtherMarkers));
            for (int i = 0; i < sets; ++i)
            {
                MarkerSet set = frame.MarkerSets[i];
                int name = NameBytes(set.Name, "marker set name");
                int extra = Length(set.ExtraEntries);
                if (extra % Native.ExtraEntrySize != 0)
                    throw new ArgumentException("the extra entries of marker set '" + set.Name + "' are " + extra +
                                                " bytes, not a multiple of " + Native.ExtraEntrySize, "frame");
                wire += name + 1 + 8 + 12 * Length(set.Markers) + extra;
                bytes += Round(name + 1) + Round(12 * Length(set.Markers)) + Round(extra);
            }
            for (int i = 0; i < bodies; ++i)
            {
                wire += 36 + 12 * Length(frame.RigidBodies[i].Markers);
                bytes += Round(12 * Length(frame.RigidBodies[i].Markers));
            }
            if (wire > Payload)
                throw new ArgumentException("the frame needs " + wire + " bytes; one datagram carries " + Payload, "frame");
            return bytes;
        }

        private static int ModelBytes(Model[] models)
        {
            int bytes = Round(models.Length * sizeof(NativeModel));
            foreach (Model model in models)
            {
                if (model == null) throw new ArgumentNullException("models", "a model definition is null");
                bytes += Round(NameBytes(model.Name, "model name") + 1);
                int values = Length(model.Values);
                bytes += Round(Length(model.MarkerNames) * sizeof(IntPtr)) + Round(values * sizeof(IntPtr)) + Round(values * 4);
                foreach (string name in model.MarkerNames ?? Empty<string>.Array) bytes += Round(NameBytes(name, "marker name") + 1);
                foreach (NamedValue value in model.Values ?? Empty<NamedValue>.Array)
                    bytes += Round(NameBytes(value.Name, "value name") + 1);
            }
            return bytes;
        }

        private static int NameBytes(string name, string what)
        {
            if (name == null) return 0;
            bool hasNul;
            int bytes = Text.ByteCount(name, out hasNul);
            if (hasNul) throw new ArgumentException("a " + what + " holds a NUL character: '" + name.Replace("\0", "\\0") + "'");
            if (bytes > Native.MaxName)
                throw new ArgumentException("a " + what + " holds at most " + Native.MaxName + " bytes of UTF-8, not " + bytes);
            return bytes;
        }

        private static int Length<T>(T[] array) { return array == null ? 0 : array.Length; }

        private static int Round(int bytes) { return (bytes + 7) & ~7; }

        // ---- Laying out the records ----

        private void Reserve(int bytes)
        {
            used = 0;
            if (bytes <= blockSize) return;
            if (block != null) Marshal.FreeHGlobal((IntPtr)block);
            block = null;
            blockSize = 0;
            block = (byte*)Marshal.AllocHGlobal(bytes);
            blockSize = bytes;
        }

        private byte* Take(int bytes)
        {
            if (bytes == 0) return null;
            byte* taken = block + used;
            used += Round(bytes);
            return taken;
        }

        private Vec3* Points(Vec3[] points)
        {
            int count = Length(points);
            Vec3* target = (Vec3*)Take(count * sizeof(Vec3));
            if (count > 0)
                fixed (Vec3* source = points)
                    Buffer.MemoryCopy(source, target, count * sizeof(Vec3), count * sizeof(Vec3));
            return target;
        }

        private byte* Name(string name)
        {
            string text = name ?? string.Empty;
            bool hasNul;
            byte* target = Take(Text.ByteCount(text, out hasNul) + 1);
            Text.Write(text, target);
            return target;
        }

        private void FillSet(MarkerSet set, NativeMarkerSet* native)
        {
            native->Name = Name(set.Name);
            native->MarkerCount = Length(set.Markers);
            native->Markers = Points(set.Markers);
            int extra = Length(set.ExtraEntries);
            native->ExtraEntryCount = extra / Native.ExtraEntrySize;
            native->ExtraEntries = Take(extra);
            if (extra > 0) Marshal.Copy(set.ExtraEntries, 0, (IntPtr)native->ExtraEntries, extra);
        }

        private void FillBody(RigidBody body, NativeRigidBody* native)
        {
            native->Id = body.Id;
            native->Position = body.Position;
            native->Orientation = body.Orientation;
            native->MarkerCount = Length(body.Markers);
            native->Markers = Points(body.Markers);
        }

        private void FillModel(Model model, NativeModel* native)
        {
            native->Name = Name(model.Name);
            string[] markers = model.MarkerNames ?? Empty<string>.Array;
            NamedValue[] values = model.Values ?? Empty<NamedValue>.Array;
            native->MarkerCount = markers.Length;
            native->MarkerNames = (byte**)Take(markers.Length * sizeof(IntPtr));
            for (int i = 0; i < markers.Length; ++i) native->MarkerNames[i] = Name(markers[i]);
            native->ValueCount = values.Length;
            native->ValueNames = (byte**)Take(values.Length * sizeof(IntPtr));
            native->Values = (int*)Take(values.Length * 4);
            for (int i = 0; i < values.Length; ++i)
            {
                native->ValueNames[i] = Name(values[i].Name);
                native->Values[i] = values[i].Value;
            }
        }
    }
}
