// A server: multicasts frames to the group and answers clients' requests
// for the model definitions and the current frame by itself.
using System;
using System.Runtime.InteropServices;
#if UNITY_5_3_OR_NEWER
using AOT;
#endif

namespace Tirzel
{
    /// <summary>
    /// A server: multicasts frames to clients and answers their requests for
    /// the model definitions and the current frame.  Dispose ends its threads.
    /// </summary>
    public sealed unsafe class Server : IDisposable
    {
        private const string Owner = "Tirzel.Server";
        private static readonly NativeRequestFn requestCallback = OnNativeRequest;  // kept alive for the native side

        private readonly NativeHandle handle;
        private readonly object sending = new object();
        private readonly Encoder encoder = new Encoder();
        private readonly object answers = new object();
        private readonly Answer models = new Answer(), currentFrame = new Answer();
        private GCHandle self;
        private Model[] modelList = Empty<Model>.Array;

        /// <summary>
        /// Starts a server on the local interface given as dotted IPv4
        /// ("0.0.0.0" for all): it answers on UDP port 1510 of it and sends
        /// frames to 225.1.1.1:1001.  Frames can be sent at once.
        /// </summary>
        /// <exception cref="ArgumentException">the text is not a dotted address</exception>
        /// <exception cref="TirzelException">the port is taken, not permitted, or the address is not this computer's</exception>
        public Server(string localAddress)
        {
            if (localAddress == null) throw new ArgumentNullException("localAddress");
            Library.EnsureStarted();
            IntPtr server;
            int code = Native.tzl_server_open(Text.ToNative(localAddress), out server);
            if (code != Native.Ok) throw Errors.For(code, Owner + ": cannot start on '" + localAddress + "'");
            self = GCHandle.Alloc(this);
            handle = new NativeHandle(Owner, server, Release);
            Native.tzl_server_on_request(server, requestCallback, GCHandle.ToIntPtr(self));
            OpenHandles.Add(this);
        }

        /// <summary>True once Dispose was called.</summary>
        public bool IsDisposed { get { return handle.IsClosed; } }

        /// <summary>
        /// The model definitions that clients get when they ask (at most 20,
        /// fitting one datagram).  Until set, such requests are answered as
        /// unrecognised.
        /// </summary>
        public Model[] Models
        {
            get
            {
                handle.CheckOpen();
                lock (answers) return modelList;
            }
            set
            {
                handle.CheckOpen();
                if (value == null) throw new ArgumentNullException("value");
                lock (sending)
                {
                    handle.CheckOpen();
                    encoder.EncodeModels(value);
                    lock (answers)
                    {
                        models.Set(encoder.Output, encoder.OutputSize);
                        modelList = value;
                    }
                }
            }
        }

        /// <summary>
        /// Multicasts the frame, on the calling thread.  The frame is only
        /// read; it also becomes the answer to current-frame requests.
        /// </summary>
        /// <exception cref="ArgumentException">the frame does not fit one datagram (nothing is sent)</exception>
        /// <exception cref="TirzelException">the datagram could not be sent</exception>
        public void Send(Frame frame)
        {
            lock (sending)
            {
                handle.CheckOpen();
                encoder.EncodeFrame(frame);
                lock (answers) currentFrame.Set(encoder.Output, encoder.OutputSize);
                SendDatagram(encoder.Output, encoder.OutputSize);
            }
        }

        /// <summary>Multicasts a whole datagram as it is (for example one read from a capture).</summary>
        public void SendDatagram(byte[] datagram)
        {
            handle.CheckOpen();
            if (datagram == null) throw new ArgumentNullException("datagram");
            if (datagram.Length < 4 || datagram.Length > Native.MaxDatagram)
                throw new ArgumentException("a datagram is 4 to " + Native.MaxDatagram + " bytes, not " + datagram.Length,
                                            "datagram");
            fixed (byte* bytes = datagram) SendDatagram(bytes, datagram.Length);
        }

        private void SendDatagram(byte* datagram, int size)
        {
            int code;
            using (var use = handle.Enter()) code = Native.tzl_server_send_datagram(use.Pointer, datagram, (UIntPtr)size);
            Errors.Check(code, Owner + ": sending to 225.1.1.1:1001");
        }

        /// <summary>Stops the server.  Once it returns no request is answered.</summary>
        public void Dispose()
        {
            handle.Close();
        }

        private void Release(IntPtr server)
        {
            Native.tzl_server_close(server);
            self.Free();
            OpenHandles.Remove(this);
            lock (sending) encoder.Dispose();
        }

        [MonoPInvokeCallback(typeof(NativeRequestFn))]
        private static void OnNativeRequest(int ask, IntPtr reply, IntPtr user)
        {
            try
            {
                var server = (Server)GCHandle.FromIntPtr(user).Target;
                if (server != null) server.Answer(ask, reply);
            }
            catch (Exception e)
            {
                Library.Report(1, Owner + ": answering a request failed: " + e);
            }
        }

        // Copies the answer into the reply under the lock: the native reply
        // function only copies bytes and calls no application code.
        private void Answer(int ask, IntPtr reply)
        {
            Answer answer = ask == Native.AskModels ? models : ask == Native.AskFrame ? currentFrame : null;
            if (answer == null) return;
            lock (answers) answer.Reply(reply);
        }
    }

    // One datagram kept to answer a kind of request with; empty: unanswered.
    internal sealed unsafe class Answer
    {
        private readonly byte[] datagram = new byte[Native.MaxDatagram];
        private int size;

        public void Set(byte* bytes, int count)
        {
            Marshal.Copy((IntPtr)bytes, datagram, 0, count);
            size = count;
        }

        public void Reply(IntPtr reply)
        {
            if (size == 0) return;
            fixed (byte* bytes = datagram) Native.tzl_reply_datagram(reply, bytes, (UIntPtr)size);
        }
    }
}
