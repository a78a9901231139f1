// The native library as a whole: its version, its diagnostic messages and
// the mapping of its result codes to exceptions.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
#if UNITY_5_3_OR_NEWER
using AOT;
#endif
using System.Threading;

namespace Tirzel
{
    /// <summary>Receives one diagnostic message: level 1 error, 2 warning, 3 information, 4 detail.</summary>
    public delegate void TraceHandler(int level, string message);

    /// <summary>An error the native library reported; Code is its result code.</summary>
    public class TirzelException : Exception
    {
        /// <summary>The library's result code (TZL_E_* in tirzel.h).</summary>
        public int Code { get; private set; }
        /// <summary>
        /// The library's own words for the failure: which address, port or
        /// name, why, and the fix where there is one (tzl_last_error_text).
        /// </summary>
        public string Reason { get; private set; }
        /// <summary>The errno behind the failure where a system call failed (POSIX); 0 otherwise.</summary>
        public int SystemError { get; private set; }

        /// <summary>A failure with the library's result code and a message; no reason.</summary>
        public TirzelException(int code, string message) : base(message) { Code = code; Reason = string.Empty; }

        /// <summary>A failure with the library's result code, a message, the library's reason and the errno.</summary>
        public TirzelException(int code, string message, string reason, int systemError) : base(message)
        {
            Code = code;
            Reason = reason ?? string.Empty;
            SystemError = systemError;
        }
    }

    /// <summary>The library as a whole: its version and its traces.</summary>
    public static unsafe class Library
    {
        /// <summary>The major version of the native interface this assembly is written for.</summary>
        public const int InterfaceMajor = 1;

        private static readonly object gate = new object();
        private static readonly NativeTraceFn traceCallback = OnTrace;  // kept alive while installed
        private static int traceLevel = 2;
        private static bool started;

        /// <summary>
        /// The library's messages, on whatever thread issued them, possibly
        /// several at once.  A handler that throws is ignored.
        /// </summary>
        public static event TraceHandler Trace;

        /// <summary>Messages up to this level are delivered (initially 2, warnings); 0 silences all.</summary>
        public static int TraceLevel
        {
            get { return traceLevel; }
            set
            {
                if (value < 0) throw new ArgumentOutOfRangeException("value", "TraceLevel is 0 to 4");
                EnsureStarted();
                traceLevel = value;
                Native.tzl_set_trace_level(Math.Max(value, 1));
            }
        }

        /// <summary>The loaded native library's version.</summary>
        public static Version Version
        {
            get
            {
                uint v = Native.tzl_version();
                return new Version((int)(v >> 16), (int)((v >> 8) & 0xFF), (int)(v & 0xFF));
            }
        }

        // Checks the native library once and installs the trace callback
        // that Trace relies on.
        internal static void EnsureStarted()
        {
            lock (gate)
            {
                if (started) return;
                Version version;
                try
                {
                    version = Version;
                }
                catch (DllNotFoundException e)
                {
                    throw new DllNotFoundException("the native library tirzel (libtirzel.so, tirzel.dll, libtirzel.dylib) " +
                                                   "was not found beside the program or on the library path: " + e.Message, e);
                }
                if (version.Major != InterfaceMajor)
                    throw new NotSupportedException("the native library tirzel is version " + version +
                                                    "; this assembly needs " + InterfaceMajor + ".x");
                // Errors always come through, also at TraceLevel 0: start-up
                // failures are read from them.  Trace gets what TraceLevel asks for.
                Native.tzl_set_trace(traceCallback, IntPtr.Zero);
                Native.tzl_set_trace_level(Math.Max(traceLevel, 1));
                OpenHandles.WatchUnload();
                started = true;
            }
        }

        [MonoPInvokeCallback(typeof(NativeTraceFn))]
        private static void OnTrace(int level, byte* message, IntPtr user)
        {
            try
            {
                string text = Text.FromNative(message) ?? string.Empty;
                Report(level, text);
            }
            catch (Exception)
            {
                // Nothing may unwind into native code.
            }
        }

        // Hands a message to the Trace handlers; one that throws loses it.
        internal static void Report(int level, string message)
        {
            TraceHandler handler = Trace;
            if (handler == null || level > traceLevel) return;
            try
            {
                handler(level, message);
            }
            catch (Exception)
            {
            }
        }
    }

    internal static class Errors
    {
        public static string TextOf(int code) { return Marshal.PtrToStringAnsi(Native.tzl_error_text(code)); }

        // The library's reason for the last failure on this thread: read it
        // right after the call that failed, before any other call.
        public static string LastReason()
        {
            return Marshal.PtrToStringAnsi(Native.tzl_last_error_text()) ?? string.Empty;
        }

        // what: the operation.  Called right after the call that failed, so
        // that the message carries the library's reason for it.
        public static Exception For(int code, string what)
        {
            string reason = LastReason();
            int number = Native.tzl_last_error_number();
            string message = what + ": " + (reason.Length > 0 ? reason : TextOf(code));
            switch (code)
            {
                case Native.ErrArgument: return new ArgumentException(message);
                case Native.ErrNoMemory: return new OutOfMemoryException(message);
                case Native.ErrNoReply: return new TimeoutException(message);
                default: return new TirzelException(code, message, reason, number);
            }
        }

        public static void Check(int code, string what)
        {
            if (code != Native.Ok) throw For(code, what);
        }
    }

    // Every open client and server, closed when the process exits or the
    // application domain unloads (as a game engine's editor does on each
    // script reload), so that no native thread calls into code that is gone.
    internal static class OpenHandles
    {
        private static readonly object gate = new object();
        private static readonly HashSet<IDisposable> open = new HashSet<IDisposable>();
        private static int watching;

        public static void Add(IDisposable handle) { lock (gate) open.Add(handle); }
        public static void Remove(IDisposable handle) { lock (gate) open.Remove(handle); }

        public static void WatchUnload()
        {
            if (Interlocked.Exchange(ref watching, 1) != 0) return;
            AppDomain.CurrentDomain.ProcessExit += CloseAll;
            AppDomain.CurrentDomain.DomainUnload += CloseAll;
        }

        private static void CloseAll(object sender, EventArgs e)
        {
            IDisposable[] all;
            lock (gate)
            {
                all = new IDisposable[open.Count];
                open.CopyTo(all);
            }
            // Clients first: a request in progress still gets its server's answer.
            foreach (IDisposable handle in all)
                if (handle is Client) handle.Dispose();
            foreach (IDisposable handle in all) handle.Dispose();
            Native.tzl_set_trace(null, IntPtr.Zero);
        }
    }
}
