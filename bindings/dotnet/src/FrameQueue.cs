// Frames on their way from the client's frame thread to the thread that
// drains them (a game loop's update).  The frames are pooled: a steady
// stream allocates nothing once the pool holds capacity + 1 frames.
using System.Collections.Generic;
using System.Threading;

namespace Tirzel
{
    internal sealed class FrameQueue
    {
        private readonly object gate = new object();
        private readonly Queue<Frame> queued = new Queue<Frame>();
        private readonly Stack<Frame> free = new Stack<Frame>();
        private int capacity;
        private long dropped;

        public int Capacity
        {
            get { lock (gate) return capacity; }
            set
            {
                if (value < 0) throw new System.ArgumentOutOfRangeException("value", "QueueCapacity is 0 or more");
                lock (gate)
                {
                    Volatile.Write(ref capacity, value);
                    while (queued.Count > capacity) DropOldest();
                }
            }
        }

        public long Dropped { get { lock (gate) return dropped; } }

        // On the frame thread: a pooled frame is filled outside the lock,
        // then queued, the oldest giving way when the queue is full.
        public unsafe void Push(NativeFrame* view)
        {
            if (Volatile.Read(ref capacity) == 0) return;  // no queue: no lock taken per frame
            Frame frame;
            lock (gate)
            {
                if (capacity == 0) return;
                frame = free.Count > 0 ? free.Pop() : new Frame();
            }
            frame.Fill(view);
            lock (gate)
            {
                if (capacity == 0)
                {
                    free.Push(frame);
                    return;
                }
                while (queued.Count >= capacity) DropOldest();
                queued.Enqueue(frame);
            }
        }

        // Hands out the frames queued when it started, so that a fast stream
        // cannot keep it going; no lock is held while handler runs.
        public int Drain(FrameHandler handler)
        {
            int waiting;
            lock (gate) waiting = queued.Count;
            int handed = 0;
            for (; handed < waiting; ++handed)
            {
                Frame frame;
                lock (gate)
                {
                    if (queued.Count == 0) break;
                    frame = queued.Dequeue();
                }
                try
                {
                    handler(frame);
                }
                finally
                {
                    lock (gate) free.Push(frame);
                }
            }
            return handed;
        }

        private void DropOldest()
        {
            free.Push(queued.Dequeue());
            ++dropped;
        }
    }
}
