// A client: receives a server's frames and asks it for model definitions,
// the current frame or a text command.
using System;
using System.Runtime.InteropServices;
#if UNITY_5_3_OR_NEWER
using AOT;
#endif

namespace Tirzel
{
    /// <summary>Receives a frame; the frame is valid only during the call (Frame.Clone keeps it).</summary>
    public delegate void FrameHandler(Frame frame);

    /// <summary>What the client knows about its server.</summary>
    public sealed class HostInfo
    {
        /// <summary>The host name of the server's address, "" until it is looked up.</summary>
        public string Name { get; internal set; }
        /// <summary>The server application's name.</summary>
        public string AppName { get; internal set; }
        /// <summary>The server application's version.</summary>
        public Version AppVersion { get; internal set; }
        /// <summary>The server's dotted IPv4 address.</summary>
        public string Address { get; internal set; }

        /// <summary>"application version at address".</summary>
        public override string ToString() { return AppName + " " + AppVersion + " at " + Address; }
    }

    /// <summary>
    /// A client of a server: receives its frames (FrameReceived, or the queue
    /// a game loop drains) and asks it for model definitions, its current
    /// frame or a command.  Dispose ends its threads.
    /// </summary>
    public sealed unsafe class Client : IDisposable
    {
        private const string Owner = "Tirzel.Client";
        private static readonly NativeFrameFn frameCallback = OnNativeFrame;  // kept alive for the native side

        private readonly NativeHandle handle;
        private readonly FrameQueue queue = new FrameQueue();
        private readonly Frame handlerFrame = new Frame();  // written by the frame thread only
        private readonly HandlerFailures handlerFailures = new HandlerFailures(Owner + ": frame handler");
        private readonly object handlersGate = new object();
        private GCHandle self;
        private long framesReceived;
        private readonly FrameCounter numbers = new FrameCounter();  // counted on the frame thread
        private FrameHandler frameReceived;

        /// <summary>
        /// Raised for each frame on the client's frame thread, one frame at a
        /// time.  The frame is refilled after the handler returns.  A handler
        /// that throws is reported through Library.Trace (the first exception
        /// whole, then how many more, at most once a second) and the stream
        /// goes on.  A game loop drains the queue instead (QueueCapacity, DrainFrames).
        /// </summary>
        public event FrameHandler FrameReceived
        {
            add
            {
                handle.CheckOpen();
                lock (handlersGate) frameReceived += value;
            }
            remove
            {
                handle.CheckOpen();
                lock (handlersGate) frameReceived -= value;
            }
        }

        /// <summary>
        /// Starts a client on the local interface localAddress (dotted IPv4;
        /// null or "" chooses the computer's first interface) for the server
        /// at serverAddress (dotted IPv4 or host name; null or "": the local
        /// address).  Frames start arriving at once.
        /// </summary>
        /// <exception cref="ArgumentException">an address that is not one</exception>
        /// <exception cref="UnauthorizedAccessException">port 1001 needs a privilege this process lacks</exception>
        /// <exception cref="TirzelException">the client could not start (the message says why)</exception>
        public Client(string localAddress, string serverAddress)
        {
            Library.EnsureStarted();
            IntPtr client = Open(localAddress, serverAddress);
            self = GCHandle.Alloc(this);
            handle = new NativeHandle(Owner, client, Release);
            Native.tzl_client_on_frame(client, frameCallback, GCHandle.ToIntPtr(self));
            OpenHandles.Add(this);
        }

        private static IntPtr Open(string localAddress, string serverAddress)
        {
            string where = "local address '" + localAddress + "', server '" + serverAddress + "'";
            if (!string.IsNullOrEmpty(localAddress) && !Addresses.IsDotted(localAddress))
                throw new ArgumentException(Owner + ": the local address is not a dotted IPv4 address (" + where + ")",
                                            "localAddress");
            IntPtr client;
            int receiving = Native.Ok;
            // The library's reason for a failure goes into the exception;
            // the results alone decide which exception it is.
            int code = Native.tzl_client_open(Text.ToNative(localAddress), Text.ToNative(serverAddress), out client);
            if (code == Native.ErrStart && !string.IsNullOrEmpty(serverAddress) && !Addresses.IsDotted(serverAddress))
                throw new ArgumentException(Owner + ": cannot start with " + where + ": " + Errors.LastReason(),
                                            "serverAddress");
            if (code != Native.Ok)
                throw Errors.For(code, Owner + ": cannot start with " + where);
            receiving = Native.tzl_client_receiving(client);
            if (receiving == Native.Ok) return client;
            Exception failure = receiving == Native.ErrPermission
                ? new UnauthorizedAccessException(Owner + ": cannot receive frames: " + Errors.LastReason())
                : Errors.For(receiving, Owner + ": cannot receive frames on UDP port 1001");
            Native.tzl_client_close(client);
            throw failure;
        }

        /// <summary>True once Dispose was called.</summary>
        public bool IsDisposed { get { return handle.IsClosed; } }

        /// <summary>
        /// The frame numbers received so far, counted as tirzel-inspect listen
        /// counts them: missing, late, duplicated frames and restarts.
        /// </summary>
        public FrameCounts Counts
        {
            get
            {
                if (IsDisposed) throw new ObjectDisposedException(Owner, Owner + " is closed (Dispose was called)");
                return numbers.Counts;
            }
        }

        /// <summary>Frames received since the start, counted on the frame thread.</summary>
        public long FramesReceived
        {
            get
            {
                handle.CheckOpen();
                return System.Threading.Interlocked.Read(ref framesReceived);
            }
        }

        /// <summary>
        /// How many frames the queue keeps for DrainFrames: 0 (the default)
        /// keeps none; when full, the oldest frame is dropped (FramesDropped).
        /// 1 keeps just the newest frame.
        /// </summary>
        public int QueueCapacity
        {
            get
            {
                handle.CheckOpen();
                return queue.Capacity;
            }
            set
            {
                handle.CheckOpen();
                queue.Capacity = value;
            }
        }

        /// <summary>Frames the queue dropped because it was full.</summary>
        public long FramesDropped
        {
            get
            {
                handle.CheckOpen();
                return queue.Dropped;
            }
        }

        /// <summary>
        /// Hands every queued frame, oldest first, to handler on the calling
        /// thread (a game loop's update), and returns how many.  Each frame is
        /// valid only during its call (Frame.Clone keeps it).
        /// </summary>
        public int DrainFrames(FrameHandler handler)
        {
            handle.CheckOpen();
            if (handler == null) throw new ArgumentNullException("handler");
            return queue.Drain(handler);
        }

        /// <summary>The server, once it has answered the client's ping; null before.</summary>
        public HostInfo Host
        {
            get
            {
                NativeHost host;
                int code;
                using (var use = handle.Enter()) code = Native.tzl_client_host(use.Pointer, &host);
                return code == Native.ErrNoServer ? null : HostOf(code, &host);
            }
        }

        /// <summary>Waits up to timeoutMs for the server's answer to the ping; null when none came.</summary>
        public HostInfo WaitForHost(int timeoutMs)
        {
            handle.CheckOpen();
            if (timeoutMs < 0) throw new ArgumentOutOfRangeException("timeoutMs", "a time-out is 0 or more milliseconds");
            NativeHost host;
            int code;
            using (var use = handle.Enter()) code = Native.tzl_client_wait_host(use.Pointer, timeoutMs, &host);
            return code == Native.ErrNoServer ? null : HostOf(code, &host);
        }

        private static HostInfo HostOf(int code, NativeHost* host)
        {
            Errors.Check(code, Owner + ": host");
            return new HostInfo
            {
                Name = Text.FromNative(host->Name),
                AppName = Text.FromNative(host->AppName),
                AppVersion = new Version(host->AppVersion[0], host->AppVersion[1], host->AppVersion[2], host->AppVersion[3]),
                Address = Text.FromNative(host->Address)
            };
        }

        /// <summary>The dotted local address in use.</summary>
        public string LocalAddress { get { return Address(true); } }

        /// <summary>The dotted server address that requests go to.</summary>
        public string ServerAddress { get { return Address(false); } }

        private string Address(bool local)
        {
            byte* text = stackalloc byte[16];
            int code;
            using (var use = handle.Enter())
                code = Native.tzl_client_addresses(use.Pointer, local ? text : null, local ? null : text);
            Errors.Check(code, Owner + ": addresses");
            return Text.FromNative(text);
        }

        /// <summary>Asks the server for its model definitions.</summary>
        /// <exception cref="TimeoutException">no reply came in time</exception>
        /// <exception cref="TirzelException">the server has no model definitions to give (Code 5, unrecognised)</exception>
        public Model[] Models()
        {
            NativeModels* models;
            int code;
            using (var use = handle.Enter()) code = Native.tzl_client_models(use.Pointer, out models);
            CheckAnswered(code, "model definitions");
            try
            {
                return Model.FromNative(models);
            }
            finally
            {
                Native.tzl_models_free(models);
            }
        }

        /// <summary>Asks the server for its current frame.</summary>
        /// <exception cref="TimeoutException">no reply came in time</exception>
        /// <exception cref="TirzelException">the server has no frame to give (Code 5, unrecognised)</exception>
        public Frame CurrentFrame()
        {
            NativeFrame* frame;
            int code;
            using (var use = handle.Enter()) code = Native.tzl_client_current_frame(use.Pointer, out frame);
            CheckAnswered(code, "current frame");
            try
            {
                return Frame.FromNative(frame);
            }
            finally
            {
                Native.tzl_frame_free(frame);
            }
        }

        private static void CheckAnswered(int code, string what)
        {
            if (code == Native.ErrNoReply)
                throw new TimeoutException(Owner + ": no " + what + " came: the server did not answer in time");
            if (code == Native.ErrUnrecognized)
                throw new TirzelException(code, Owner + ": the server has no " + what + " to give");
            Errors.Check(code, Owner + ": " + what);
        }

        /// <summary>
        /// Sends a text command and returns the reply's bytes (none, or for
        /// example a 4-byte int or float).  A slow reply can make the server
        /// get the command more than once: keep commands idempotent.
        /// </summary>
        public byte[] Request(string command)
        {
            handle.CheckOpen();
            if (command == null) throw new ArgumentNullException("command");
            byte[] text = Text.ToNative(command);
            if (text.Length - 1 > Native.MaxCommand)
                throw new ArgumentException(Owner + ": a command holds at most " + Native.MaxCommand + " bytes", "command");
            byte* reply = stackalloc byte[Native.MaxReply];
            UIntPtr size;
            int code;
            using (var use = handle.Enter())
                code = Native.tzl_client_request(use.Pointer, text, reply, (UIntPtr)Native.MaxReply, out size);
            Errors.Check(code, Owner + ": request '" + command + "'");
            var bytes = new byte[(int)size];
            Marshal.Copy((IntPtr)reply, bytes, 0, bytes.Length);
            return bytes;
        }

        /// <summary>
        /// Stops the client.  Once it returns no frame handler runs (unless
        /// it is called from the handler itself: that call is the last).  It
        /// waits for requests in progress on other threads to end.  A frame
        /// handler's exceptions not yet reported are counted in one last report.
        /// </summary>
        public void Dispose()
        {
            handle.Close();
            handlerFailures.ReportCount();
        }

        private void Release(IntPtr client)
        {
            Native.tzl_client_close(client);
            numbers.Dispose();  // no frame is counted after the close
            self.Free();
            OpenHandles.Remove(this);
        }

        [MonoPInvokeCallback(typeof(NativeFrameFn))]
        private static void OnNativeFrame(NativeFrame* frame, IntPtr user)
        {
            try
            {
                var client = (Client)GCHandle.FromIntPtr(user).Target;
                if (client != null) client.Deliver(frame);
            }
            catch (Exception e)
            {
                Library.Report(1, Owner + ": delivering a frame failed: " + e);  // nothing may unwind into native code
            }
        }

        private void Deliver(NativeFrame* frame)
        {
            System.Threading.Interlocked.Increment(ref framesReceived);
            numbers.Count(frame->Number);
            queue.Push(frame);
            FrameHandler handler = System.Threading.Volatile.Read(ref frameReceived);
            if (handler == null) return;
            handlerFrame.Fill(frame);
            try
            {
                handler(handlerFrame);
            }
            catch (Exception e)
            {
                handlerFailures.Add(e);
            }
        }
    }

    // A handler that throws on every frame would flood the trace at the
    // stream's rate: the first exception is reported whole, with its stack;
    // after it, how many more came, in one line at most once a second, and
    // what is left uncounted when the client closes.
    internal sealed class HandlerFailures
    {
        private static readonly TimeSpan Interval = TimeSpan.FromSeconds(1);
        private readonly string what;
        private readonly System.Diagnostics.Stopwatch clock = System.Diagnostics.Stopwatch.StartNew();
        private readonly object gate = new object();
        private long total, uncounted;
        private TimeSpan lastReport;
        private string lastException;

        public HandlerFailures(string what) { this.what = what; }

        public void Add(Exception e)
        {
            string report = null;
            lock (gate)
            {
                if (++total == 1)
                {
                    report = what + " threw " + e;
                    lastReport = clock.Elapsed;
                }
                else
                {
                    ++uncounted;
                    lastException = e.GetType().Name + ": " + e.Message.Replace('\n', ' ');
                    if (clock.Elapsed - lastReport >= Interval) report = TakeCount();
                }
            }
            if (report != null) Library.Report(1, report);
        }

        public void ReportCount()
        {
            string report;
            lock (gate) report = uncounted > 0 ? TakeCount() : null;
            if (report != null) Library.Report(1, report);
        }

        private string TakeCount()
        {
            string report = what + " threw " + uncounted + " more time" + (uncounted == 1 ? "" : "s") + " (" + total +
                            " in all; the last: " + lastException + ")";
            uncounted = 0;
            lastReport = clock.Elapsed;
            return report;
        }
    }
}
