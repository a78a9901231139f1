// Datagrams without a network: decoding captured frames and model
// definitions, and encoding them as a server sends them (for replay tools
// and for reading captures).
using System;

namespace Tirzel
{
    /// <summary>Decodes and encodes datagrams without a network, for captures and replay tools.</summary>
    public static unsafe class Datagram
    {
        /// <summary>The kind of a datagram (its first two bytes): 7 frame, 5 model definitions; -1 when shorter than 4 bytes.</summary>
        public static int KindOf(byte[] datagram)
        {
            if (datagram == null) throw new ArgumentNullException("datagram");
            return datagram.Length < 4 ? -1 : datagram[0] | (datagram[1] << 8);
        }

        /// <summary>Decodes one whole frame datagram (header included).</summary>
        /// <exception cref="FormatException">not a well-formed frame datagram</exception>
        public static Frame DecodeFrame(byte[] datagram)
        {
            if (datagram == null) throw new ArgumentNullException("datagram");
            Library.EnsureStarted();
            IntPtr decoder;
            Errors.Check(Native.tzl_decoder_open(out decoder), "decoding a frame");
            try
            {
                NativeFrame* frame;
                int code;
                fixed (byte* bytes = datagram) code = Native.tzl_decode_frame(decoder, bytes, (UIntPtr)datagram.Length, out frame);
                CheckDecoded(code, "frame", datagram.Length);
                return Frame.FromNative(frame);
            }
            finally
            {
                Native.tzl_decoder_free(decoder);
            }
        }

        /// <summary>Decodes one whole model-definitions datagram (header included).</summary>
        /// <exception cref="FormatException">not a well-formed model-definitions datagram</exception>
        public static Model[] DecodeModels(byte[] datagram)
        {
            if (datagram == null) throw new ArgumentNullException("datagram");
            Library.EnsureStarted();
            NativeModels* models;
            int code;
            fixed (byte* bytes = datagram) code = Native.tzl_decode_models(bytes, (UIntPtr)datagram.Length, out models);
            CheckDecoded(code, "model-definitions", datagram.Length);
            try
            {
                return Model.FromNative(models);
            }
            finally
            {
                Native.tzl_models_free(models);
            }
        }

        private static void CheckDecoded(int code, string kind, int size)
        {
            if (code == Native.ErrDecode)
                throw new FormatException("these " + size + " bytes are not a well-formed " + kind + " datagram");
            Errors.Check(code, "decoding a " + kind + " datagram");
        }

        /// <summary>The datagram a server sends for this frame.</summary>
        /// <exception cref="ArgumentException">the frame does not fit one datagram</exception>
        public static byte[] EncodeFrame(Frame frame)
        {
            Library.EnsureStarted();
            using (var encoder = new Encoder())
            {
                encoder.EncodeFrame(frame);
                return Bytes(encoder);
            }
        }

        /// <summary>The datagram a server answers a model-definitions request with.</summary>
        public static byte[] EncodeModels(Model[] models)
        {
            Library.EnsureStarted();
            using (var encoder = new Encoder())
            {
                encoder.EncodeModels(models);
                return Bytes(encoder);
            }
        }

        private static byte[] Bytes(Encoder encoder)
        {
            var bytes = new byte[encoder.OutputSize];
            System.Runtime.InteropServices.Marshal.Copy((IntPtr)encoder.Output, bytes, 0, bytes.Length);
            return bytes;
        }
    }
}
