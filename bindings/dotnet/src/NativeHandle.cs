// A native handle that stays valid while any call uses it: closing waits
// until the calls in progress on other threads have left the native code,
// so that no call ever runs on a released handle.
using System;
using System.Threading;

namespace Tirzel
{
    internal sealed class NativeHandle
    {
        private readonly object gate = new object();
        private readonly ThreadLocal<int> callsOnThisThread = new ThreadLocal<int>();
        private readonly string owner;
        private readonly Action<IntPtr> close;
        private IntPtr handle;
        private int calls;
        private bool closing, closeWhenIdle;

        public NativeHandle(string owner, IntPtr handle, Action<IntPtr> close)
        {
            this.owner = owner;
            this.handle = handle;
            this.close = close;
        }

        public bool IsClosed { get { lock (gate) return closing; } }

        // For the members that use no handle: every use after Dispose fails alike.
        public void CheckOpen()
        {
            if (IsClosed) throw Closed();
        }

        private ObjectDisposedException Closed()
        {
            return new ObjectDisposedException(owner, owner + " is closed (Dispose was called)");
        }

        // The handle for one call: using (var use = handle.Use()) { ... use.Pointer ... }
        public Use Enter()
        {
            lock (gate)
            {
                if (closing) throw Closed();
                ++calls;
                callsOnThisThread.Value = callsOnThisThread.Value + 1;
                return new Use(this, handle);
            }
        }

        internal struct Use : IDisposable
        {
            private readonly NativeHandle owner;
            public readonly IntPtr Pointer;

            public Use(NativeHandle owner, IntPtr pointer)
            {
                this.owner = owner;
                Pointer = pointer;
            }

            public void Dispose() { owner.Exit(); }
        }

        private void Exit()
        {
            IntPtr toClose = IntPtr.Zero;
            lock (gate)
            {
                callsOnThisThread.Value = callsOnThisThread.Value - 1;
                if (--calls == 0)
                {
                    Monitor.PulseAll(gate);
                    if (closeWhenIdle) toClose = Take();
                }
            }
            if (toClose != IntPtr.Zero) close(toClose);
        }

        // Closes the handle once no other thread is inside a call.  When this
        // thread itself is inside one (a trace handler that disposes, say),
        // the close happens as that call returns.
        public void Close()
        {
            IntPtr toClose;
            lock (gate)
            {
                if (closing) return;
                closing = true;
                int mine = callsOnThisThread.Value;
                while (calls > mine) Monitor.Wait(gate);
                if (mine > 0)
                {
                    closeWhenIdle = true;
                    return;
                }
                toClose = Take();
            }
            close(toClose);
        }

        private IntPtr Take()
        {
            IntPtr taken = handle;
            handle = IntPtr.Zero;
            return taken;
        }
    }
}
