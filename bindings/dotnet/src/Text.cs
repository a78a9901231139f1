// Texts across the boundary are NUL-terminated UTF-8, on every platform
// (the runtime's own string marshalling would use the ANSI code page on
// Windows).  Names sent and received with every frame are encoded and
// compared here by hand: the runtime's encoder allocates on each call.
using System;
using System.Text;

namespace Tirzel
{
    internal static unsafe class Text
    {
        // Lenient for what arrives, so that a name that is not UTF-8 cannot
        // make a frame unreadable.
        private static readonly UTF8Encoding Received = new UTF8Encoding(false, false);

        // The text as NUL-terminated UTF-8; null stays null.
        public static byte[] ToNative(string text)
        {
            if (text == null) return null;
            bool hasNul;
            var bytes = new byte[ByteCount(text, out hasNul) + 1];
            fixed (byte* target = bytes) Write(text, target);
            return bytes;
        }

        public static string FromNative(byte* text)
        {
            if (text == null) return null;
            int length = 0;
            while (text[length] != 0) ++length;
            return FromNative(text, length);
        }

        public static string FromNative(byte* text, int length)
        {
            return length == 0 ? string.Empty : new string((sbyte*)text, 0, length, Received);
        }

        // Whether the NUL-terminated UTF-8 text spells that string, compared
        // without decoding, so that names repeated frame after frame are not
        // decoded (and allocated) again.
        public static bool Same(byte* text, string s)
        {
            if (text == null || s == null) return false;
            int at = 0;
            for (int i = 0; i < s.Length; ++i)
            {
                if (s[i] < 0x80)
                {
                    if (text[at++] != s[i]) return false;  // the common case, kept free of calls
                    continue;
                }
                int c = CodePoint(s, ref i), length = EncodedLength(c);
                for (int k = 0; k < length; ++k)
                    if (text[at + k] != EncodedByte(c, length, k)) return false;
                at += length;
            }
            return text[at] == 0;
        }

        // Bytes of the text as UTF-8, and whether it holds a NUL.
        /// <exception cref="ArgumentException">a surrogate without its pair</exception>
        public static int ByteCount(string text, out bool hasNul)
        {
            hasNul = false;
            int bytes = 0;
            for (int i = 0; i < text.Length; ++i)
            {
                int c = CodePoint(text, ref i);
                if (c >= 0xD800 && c <= 0xDFFF)
                    throw new ArgumentException("the text '" + text + "' holds a surrogate without its pair: it is not Unicode");
                hasNul |= c == 0;
                bytes += EncodedLength(c);
            }
            return bytes;
        }

        // Writes the text and its NUL at target, which has room for them
        // (ByteCount + 1); returns the bytes written, NUL included.
        public static int Write(string text, byte* target)
        {
            int at = 0;
            for (int i = 0; i < text.Length; ++i)
            {
                int c = CodePoint(text, ref i), length = EncodedLength(c);
                for (int k = 0; k < length; ++k) target[at + k] = EncodedByte(c, length, k);
                at += length;
            }
            target[at] = 0;
            return at + 1;
        }

        // The code point at s[i]; a surrogate pair is one, and i moves to its second half.
        private static int CodePoint(string s, ref int i)
        {
            if (char.IsHighSurrogate(s[i]) && i + 1 < s.Length && char.IsLowSurrogate(s[i + 1]))
                return char.ConvertToUtf32(s[i], s[++i]);
            return s[i];
        }

        private static int EncodedLength(int c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

        // Byte k of the code point's encoding: a lead byte that carries the
        // length and the top bits, then six bits in each continuation byte.
        private static byte EncodedByte(int c, int length, int k)
        {
            int shift = 6 * (length - 1 - k);
            if (k > 0) return (byte)(0x80 | ((c >> shift) & 0x3F));
            return (byte)(length == 1 ? c : ((0xF00 >> length) & 0xFF) | (c >> shift));
        }
    }
}
