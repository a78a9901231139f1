// Counting a stream's frame numbers with the library's counter, the one the
// tools and the Python package count with, so that "missing" or "late"
// means the same everywhere.
using System;

namespace Tirzel
{
    /// <summary>How a frame stands to the frames counted before it in the current run.</summary>
    public enum FrameOrder
    {
        /// <summary>Newer than every frame before it in this run (a run's first frame too).</summary>
        Newest = 0,
        /// <summary>Older than the newest, its number not seen before: it had been counted missing.</summary>
        Late = 1,
        /// <summary>Its number has already arrived in this run, or lies too far back to tell.</summary>
        Duplicate = 2,
    }

    /// <summary>
    /// A stream's counts.  When the stream is quiet, Delivered + Missing is
    /// what the sender sent from the first frame seen.
    /// </summary>
    public sealed class FrameCounts
    {
        /// <summary>Every frame counted, duplicates included.</summary>
        public long Received { get; internal set; }
        /// <summary>Distinct frames: Received minus Duplicated.</summary>
        public long Delivered { get; internal set; }
        /// <summary>Frame numbers skipped over that have not arrived (yet).</summary>
        public long Missing { get; internal set; }
        /// <summary>Frames that arrived after a newer one; each was taken off Missing.</summary>
        public long Late { get; internal set; }
        /// <summary>Frames whose number had already arrived.</summary>
        public long Duplicated { get; internal set; }
        /// <summary>Times the sender started its numbers again (a new server).</summary>
        public long Restarts { get; internal set; }
        /// <summary>Places where the frame numbers jumped forward past at least one.</summary>
        public long Gaps { get; internal set; }
        /// <summary>The highest frame number of the current run (0 before any frame).</summary>
        public int Newest { get; internal set; }

        internal static FrameCounts FromNative(NativeFrameCounts counts)
        {
            return new FrameCounts
            {
                Received = counts.Received, Delivered = counts.Delivered, Missing = counts.Missing, Late = counts.Late,
                Duplicated = counts.Duplicated, Restarts = counts.Restarts, Gaps = counts.Gaps, Newest = counts.Newest,
            };
        }
    }

    /// <summary>
    /// Counts the frame numbers of one stream as they arrive: missing, late,
    /// duplicated frames and restarts of the sender.  Any thread may use it.
    /// </summary>
    public sealed class FrameCounter : IDisposable
    {
        private readonly object gate = new object();
        private IntPtr counter;

        /// <summary>A counter with nothing counted.</summary>
        public FrameCounter()
        {
            Library.EnsureStarted();
            Errors.Check(Native.tzl_frame_counter_open(out counter), "Tirzel.FrameCounter");
        }

        /// <summary>
        /// Counts one frame number and says how it stands.  A program that
        /// must never pass on an older frame after a newer one passes on only
        /// FrameOrder.Newest.
        /// </summary>
        public FrameOrder Count(int frameNumber)
        {
            lock (gate) return (FrameOrder)Native.tzl_frame_counter_count(Open(), frameNumber);
        }

        /// <summary>The next frame begins a new run without counting a restart: a replay that starts again.</summary>
        public void StartNewRun()
        {
            lock (gate) Native.tzl_frame_counter_new_run(Open());
        }

        /// <summary>The counts so far.</summary>
        public FrameCounts Counts
        {
            get
            {
                NativeFrameCounts counts;
                lock (gate) Native.tzl_frame_counter_read(Open(), out counts);
                return FrameCounts.FromNative(counts);
            }
        }

        /// <summary>Releases the counter; any use afterwards throws ObjectDisposedException.</summary>
        public void Dispose()
        {
            lock (gate)
            {
                Native.tzl_frame_counter_free(counter);
                counter = IntPtr.Zero;
            }
        }

        private IntPtr Open()
        {
            if (counter == IntPtr.Zero) throw new ObjectDisposedException("Tirzel.FrameCounter");
            return counter;
        }
    }
}
