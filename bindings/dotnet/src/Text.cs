// Texts across the boundary are NUL-terminated UTF-8, on every platform
// (the runtime's own string marshalling would use the ANSI code page on
// Windows).
using System;
using System.Text;

namespace Tirzel
{
    internal static unsafe class Text
    {
        private static readonly UTF8Encoding Utf8 = new UTF8Encoding(false, true);

        // The text as NUL-terminated UTF-8; null stays null.
        public static byte[] ToNative(string text)
        {
            if (text == null) return null;
            var bytes = new byte[Utf8.GetByteCount(text) + 1];
            Utf8.GetBytes(text, 0, text.Length, bytes, 0);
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
            return length == 0 ? string.Empty : new string((sbyte*)text, 0, length, Utf8);
        }

        // Whether the native text is that string (false for a string outside
        // ASCII: such names are decoded again), so that names repeated frame
        // after frame are not decoded each time.
        public static bool Same(byte* text, string s)
        {
            if (text == null || s == null) return false;
            int i = 0;
            for (; i < s.Length; ++i)
            {
                char c = s[i];
                if (c >= 0x80 || text[i] != c) return false;
            }
            return text[i] == 0;
        }

        // Bytes of the text as UTF-8, and whether it holds a NUL.
        public static int ByteCount(string text, out bool hasNul)
        {
            hasNul = text.IndexOf('\0') >= 0;
            return Utf8.GetByteCount(text);
        }

        // Writes the text and its NUL at target, which has room for them.
        public static int Write(string text, byte* target, int room)
        {
            int written = 0;
            if (text.Length > 0)
                fixed (char* chars = text)
                    written = Utf8.GetBytes(chars, text.Length, target, room);
            target[written] = 0;
            return written + 1;
        }
    }
}
