// The C interface of libtirzel (tirzel.h) as P/Invoke declarations, and the
// records it hands across, laid out field for field as the C compiler lays
// them out (sequential, natural alignment, pointers as pointers).
using System;
using System.Runtime.InteropServices;

namespace Tirzel
{
    [StructLayout(LayoutKind.Sequential)]
    internal unsafe struct NativeMarkerSet
    {
        public byte* Name;
        public int MarkerCount;
        public Vec3* Markers;
        public int ExtraEntryCount;
        public byte* ExtraEntries;
    }

    [StructLayout(LayoutKind.Sequential)]
    internal unsafe struct NativeRigidBody
    {
        public int Id;
        public Vec3 Position;
        public Quat Orientation;
        public int MarkerCount;
        public Vec3* Markers;
    }

    [StructLayout(LayoutKind.Sequential)]
    internal unsafe struct NativeFrame
    {
        public int Number;
        public int MarkerSetCount;
        public NativeMarkerSet* MarkerSets;
        public int OtherMarkerCount;
        public Vec3* OtherMarkers;
        public int RigidBodyCount;
        public NativeRigidBody* RigidBodies;
        public int CarriedValue;
        public long ReceivedNs;
    }

    [StructLayout(LayoutKind.Sequential)]
    internal unsafe struct NativeModel
    {
        public byte* Name;
        public int MarkerCount;
        public byte** MarkerNames;
        public int ValueCount;
        public byte** ValueNames;
        public int* Values;
    }

    [StructLayout(LayoutKind.Sequential)]
    internal unsafe struct NativeModels
    {
        public int Count;
        public NativeModel* Models;
    }

    [StructLayout(LayoutKind.Sequential)]
    internal unsafe struct NativeHost
    {
        public fixed byte Name[128];
        public fixed byte AppName[128];
        public fixed byte AppVersion[4];
        public fixed byte Address[16];
    }

    [StructLayout(LayoutKind.Sequential)]
    internal struct NativeFrameCounts
    {
        public long Received, Delivered, Missing, Late, Duplicated, Restarts, Gaps;
        public int Newest;
    }

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal unsafe delegate void NativeFrameFn(NativeFrame* frame, IntPtr user);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal unsafe delegate void NativeTraceFn(int level, byte* message, IntPtr user);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    internal delegate void NativeRequestFn(int ask, IntPtr reply, IntPtr user);

    internal static unsafe class Native
    {
        // "tirzel" finds libtirzel.so, libtirzel.dylib and tirzel.dll.
        // IL2CPP builds for iOS and WebGL link the library statically:
        // there the name must be "__Internal" (define TZL_STATIC_NATIVE).
#if TZL_STATIC_NATIVE
        private const string Library = "__Internal";
#else
        private const string Library = "tirzel";
#endif
        private const CallingConvention Cdecl = CallingConvention.Cdecl;

        public const int Ok = 0;
        public const int ErrArgument = 1;
        public const int ErrNoMemory = 2;
        public const int ErrStart = 3;
        public const int ErrNoReply = 4;
        public const int ErrUnrecognized = 5;
        public const int ErrOtherReply = 6;
        public const int ErrNoServer = 7;
        public const int ErrDecode = 8;
        public const int ErrEncode = 9;
        public const int ErrSend = 10;
        public const int ErrTooSmall = 11;
        public const int ErrState = 12;
        public const int ErrPermission = 13;
        public const int ErrNoFrame = 14;

        public const int MaxDatagram = 2004;
        public const int MaxReply = 2000;
        public const int MaxCommand = 1999;
        public const int MaxName = 127;
        public const int MaxSets = 20;
        public const int MaxBodies = 1000;
        public const int MaxModels = 20;
        public const int ExtraEntrySize = 56;
        public const int AskModels = 4;
        public const int AskFrame = 6;

        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint tzl_version();
        [DllImport(Library, CallingConvention = Cdecl)] public static extern IntPtr tzl_error_text(int code);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern IntPtr tzl_last_error_text();
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int tzl_last_error_number();

        [DllImport(Library, CallingConvention = Cdecl)] public static extern int tzl_set_trace(NativeTraceFn fn, IntPtr user);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int tzl_set_trace_level(int level);

        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int tzl_client_open(byte[] localAddress, byte[] serverAddress, out IntPtr client);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int tzl_client_on_frame(IntPtr client, NativeFrameFn fn, IntPtr user);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern void tzl_client_close(IntPtr client);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int tzl_client_receiving(IntPtr client);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int tzl_client_host(IntPtr client, NativeHost* host);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int tzl_client_wait_host(IntPtr client, int timeoutMs, NativeHost* host);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int tzl_client_addresses(IntPtr client, byte* localAddress, byte* serverAddress);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int tzl_client_models(IntPtr client, out NativeModels* models);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int tzl_client_current_frame(IntPtr client, out NativeFrame* frame);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int tzl_client_request(IntPtr client, byte[] command, byte* reply, UIntPtr capacity,
                                                    out UIntPtr replySize);

        [DllImport(Library, CallingConvention = Cdecl)] public static extern void tzl_frame_free(NativeFrame* frame);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern void tzl_models_free(NativeModels* models);

        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int tzl_server_open(byte[] localAddress, out IntPtr server);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int tzl_server_on_request(IntPtr server, NativeRequestFn fn, IntPtr user);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int tzl_server_send_datagram(IntPtr server, byte* datagram, UIntPtr size);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern void tzl_server_close(IntPtr server);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int tzl_reply_datagram(IntPtr reply, byte* datagram, UIntPtr size);

        [DllImport(Library, CallingConvention = Cdecl)] public static extern int tzl_decoder_open(out IntPtr decoder);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern void tzl_decoder_free(IntPtr decoder);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int tzl_decode_frame(IntPtr decoder, byte* datagram, UIntPtr size, out NativeFrame* frame);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int tzl_decode_models(byte* datagram, UIntPtr size, out NativeModels* models);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int tzl_encode_frame(NativeFrame* frame, byte* datagram, UIntPtr capacity, out UIntPtr size);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int tzl_encode_models(NativeModel* models, int count, byte* datagram, UIntPtr capacity,
                                                   out UIntPtr size);

        [DllImport(Library, CallingConvention = Cdecl)] public static extern int tzl_frame_counter_open(out IntPtr counter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern void tzl_frame_counter_free(IntPtr counter);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int tzl_frame_counter_count(IntPtr counter, int frameNumber);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern void tzl_frame_counter_new_run(IntPtr counter);
        [DllImport(Library, CallingConvention = Cdecl)]
        public static extern int tzl_frame_counter_read(IntPtr counter, out NativeFrameCounts counts);
    }
}
