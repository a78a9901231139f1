// The .NET client against the C client on the same stream, over loopback
// multicast: one-way latency (send to frame handler) of a typical frame,
// frames delivered per second of full 2004-byte datagrams sent as fast as
// the sender goes, and the share delivered at a steady 20,000 a second.
// Each side has its own sender and client in its own process (the .NET
// side in this one, the C side in c_peer), and the two take turns over
// several rounds, in alternating order; a ratio is the median of the
// rounds' ratios, which cancels drift in the machine's load.
//   mono DotnetBench.exe --peer PATH [--rounds N]
// Refuses to run unless lo is the only network interface (a private network
// namespace, see scripts/bench): nothing it sends can leave the machine.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Net.NetworkInformation;
using System.Runtime.InteropServices;
using System.Threading;
using Tirzel;

public static class DotnetBench
{
    private static int rounds = 5, latencySamples = 3000, streamFrames = 400000;
    private static double maxSendSeconds = 0.3;
    private static string peer;

    public static int Main(string[] args)
    {
        for (int i = 0; i + 1 < args.Length; i += 2)
        {
            if (args[i] == "--peer") peer = args[i + 1];
            else if (args[i] == "--rounds") rounds = int.Parse(args[i + 1]);
            else if (args[i] == "--latency-samples") latencySamples = int.Parse(args[i + 1]);
            else if (args[i] == "--stream-frames") streamFrames = int.Parse(args[i + 1]);
        }
        if (NetworkInterface.GetAllNetworkInterfaces().Any(n => n.Name != "lo"))
        {
            Console.Error.WriteLine("refusing to run: lo must be the only interface (run it through scripts/in-netns)");
            return 2;
        }
        if (peer == null)
        {
            Console.Error.WriteLine("usage: DotnetBench.exe --peer PATH_OF_c_peer [--rounds N]");
            return 2;
        }
        Library.TraceLevel = 1;
        Library.Trace += (level, message) => Console.Error.WriteLine("library: " + message);
        byte[] typical = Datagram.EncodeFrame(SampleFrame(2, 10, 5, 4, 0));
        byte[] full = Datagram.EncodeFrame(SampleFrame(4, 10, 15, 4, 2004));
        string typicalFile = Path.GetTempFileName(), fullFile = Path.GetTempFileName();
        try
        {
            File.WriteAllBytes(typicalFile, typical);
            File.WriteAllBytes(fullFile, full);
            var results = new List<string>();
            for (int round = 0; round < rounds; ++round)
            {
                Console.Error.WriteLine("round " + (round + 1) + " of " + rounds);
                if (round % 2 == 0)
                {
                    results.AddRange(RunDotnet(typical, full));
                    results.AddRange(RunPeer(typicalFile, fullFile));
                }
                else
                {
                    results.AddRange(RunPeer(typicalFile, fullFile));
                    results.AddRange(RunDotnet(typical, full));
                }
            }
            Report(results, typical.Length, full.Length);
        }
        finally
        {
            File.Delete(typicalFile);
            File.Delete(fullFile);
        }
        return 0;
    }

    // Sets of markers, bodies with markers, and other markers that fill
    // the datagram to `bytes` when given (the first set's name takes the rest).
    private static Frame SampleFrame(int sets, int markersPerSet, int bodies, int markersPerBody, int bytes)
    {
        var frame = new Frame
        {
            Number = 1,
            MarkerSets = Enumerable.Range(0, sets).Select(i => new MarkerSet("Set" + i, Points(markersPerSet, 10 * i))).ToArray(),
            RigidBodies = Enumerable.Range(0, bodies)
                .Select(j => new RigidBody(j + 1, new Vec3(j, 2, 3), Quat.Identity, Points(markersPerBody, 100 + j))).ToArray()
        };
        if (bytes > 0)
        {
            int room = bytes - Datagram.EncodeFrame(frame).Length;
            frame.OtherMarkers = Points(room / 12, 7);
            frame.MarkerSets[0].Name += new string('x', room % 12);
        }
        return frame;
    }

    private static Vec3[] Points(int count, float start)
    {
        return Enumerable.Range(0, count).Select(k => new Vec3(start + k, start - k, start * 0.5f)).ToArray();
    }

    private static IEnumerable<string> RunPeer(string typicalFile, string fullFile)
    {
        var start = new ProcessStartInfo(peer, string.Join(" ", new[]
        {
            typicalFile, fullFile, latencySamples.ToString(), streamFrames.ToString(),
            maxSendSeconds.ToString(CultureInfo.InvariantCulture)
        }))
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
        };
        using (Process process = Process.Start(start))
        {
            string output = process.StandardOutput.ReadToEnd();
            process.WaitForExit();
            return output.Split('\n').Where(line => line.StartsWith("RESULT ")).ToList();
        }
    }

    // ---- The .NET side: what arrived, written by the client's frame thread ----

    private static long[] arrivedAt = new long[0];
    private static int lastNumber;
    private static long arrivals, lastArrival;

    private static void OnFrame(Frame frame)
    {
        long now = Stopwatch.GetTimestamp();
        long[] slots = arrivedAt;
        if (frame.Number >= 0 && frame.Number < slots.Length) slots[frame.Number] = now;
        Volatile.Write(ref lastArrival, now);
        Interlocked.Increment(ref arrivals);
        Volatile.Write(ref lastNumber, frame.Number);
    }

    private static void Reset(int slots)
    {
        arrivedAt = new long[slots];
        Volatile.Write(ref lastNumber, -2);
        Interlocked.Exchange(ref arrivals, 0);
        Interlocked.Exchange(ref lastArrival, 0);
    }

    private static void SetNumber(byte[] datagram, int number) { BitConverter.GetBytes(number).CopyTo(datagram, 4); }

    private static double Micros(long ticks) { return ticks * 1e6 / Stopwatch.Frequency; }

    // The sender: a native server driven through the C interface directly,
    // as c_peer drives it, so that both clients get the same stream.
    private sealed class NativeSender : IDisposable
    {
        [DllImport("tirzel")] private static extern int tzl_server_open(string localAddress, out IntPtr server);
        [DllImport("tirzel")] private static extern unsafe int tzl_server_send_datagram(IntPtr server, byte* datagram, UIntPtr size);
        [DllImport("tirzel")] private static extern void tzl_server_close(IntPtr server);

        private readonly IntPtr server;

        public NativeSender()
        {
            if (tzl_server_open("127.0.0.1", out server) != 0) throw new InvalidOperationException("the server did not start");
        }

        public unsafe int Send(byte[] datagram)
        {
            fixed (byte* bytes = datagram) return tzl_server_send_datagram(server, bytes, (UIntPtr)datagram.Length);
        }

        public void Dispose() { tzl_server_close(server); }
    }

    private static List<string> RunDotnet(byte[] typical, byte[] full)
    {
        var results = new List<string>();
        using (var server = new NativeSender())
        using (var client = new Client("127.0.0.1", "127.0.0.1"))
        {
            client.FrameReceived += OnFrame;
            Latency(server, (byte[])typical.Clone(), results);
            Stream(server, (byte[])full.Clone(), results);
            Paced(server, (byte[])full.Clone(), 20000, 0.25, results);
        }
        return results;
    }

    private static bool AwaitStream(NativeSender server, byte[] datagram)
    {
        Reset(0);
        var clock = Stopwatch.StartNew();
        while (Interlocked.Read(ref arrivals) == 0)
        {
            if (clock.ElapsedMilliseconds > 3000) return false;
            SetNumber(datagram, -1);
            server.Send(datagram);
            Thread.Sleep(2);
        }
        Thread.Sleep(5);
        return true;
    }

    private static void Latency(NativeSender server, byte[] datagram, List<string> results)
    {
        if (!AwaitStream(server, datagram)) return;
        Reset(latencySamples);
        var micros = new List<double>();
        long timeout = Stopwatch.Frequency / 20;
        for (int i = 0; i < latencySamples; ++i)
        {
            SetNumber(datagram, i);
            long sent = Stopwatch.GetTimestamp();
            server.Send(datagram);
            while (Volatile.Read(ref lastNumber) != i && Stopwatch.GetTimestamp() - sent < timeout)
            {
            }
            if (Volatile.Read(ref lastNumber) == i) micros.Add(Micros(arrivedAt[i] - sent));
        }
        results.Add(Result("latency", "p50_us", Percentile(micros, 0.5)));
        results.Add(Result("latency", "p99_us", Percentile(micros, 0.99)));
        results.Add(Result("latency", "lost", latencySamples - micros.Count));
    }

    private static void Stream(NativeSender server, byte[] datagram, List<string> results)
    {
        if (!AwaitStream(server, datagram)) return;
        Reset(0);
        SetNumber(datagram, 0);
        int collections = GC.CollectionCount(0);
        long start = Stopwatch.GetTimestamp(), limit = start + (long)(maxSendSeconds * Stopwatch.Frequency);
        int sent = 0;
        for (int i = 0; i < streamFrames; ++i)
        {
            if (server.Send(datagram) == 0) ++sent;
            if ((i & 255) == 0 && Stopwatch.GetTimestamp() > limit) break;
        }
        long sendEnd = Stopwatch.GetTimestamp();
        results.Add(Result("stream_2004B", "sent_fps", sent / (Micros(sendEnd - start) / 1e6)));
        for (long seen = -1; seen != Interlocked.Read(ref arrivals);)
        {
            seen = Interlocked.Read(ref arrivals);
            Thread.Sleep(30);
        }
        long delivered = Interlocked.Read(ref arrivals);
        long end = Math.Max(Volatile.Read(ref lastArrival), sendEnd);
        results.Add(Result("stream_2004B", "delivered_fps", delivered / (Micros(end - start) / 1e6)));
        results.Add(Result("stream_2004B", "delivered_pct", 100.0 * delivered / sent));
        results.Add(Result("stream_2004B", "gen0_collections", GC.CollectionCount(0) - collections));
    }

    // A high but steady rate, at which no frame should be lost.
    private static void Paced(NativeSender server, byte[] datagram, int rate, double seconds, List<string> results)
    {
        if (!AwaitStream(server, datagram)) return;
        Reset(0);
        int frames = (int)(rate * seconds), sent = 0;
        long interval = Stopwatch.Frequency / rate, next = Stopwatch.GetTimestamp();
        for (int i = 0; i < frames; ++i, next += interval)
        {
            while (Stopwatch.GetTimestamp() < next)
            {
            }
            if (server.Send(datagram) == 0) ++sent;
        }
        for (long seen = -1; seen != Interlocked.Read(ref arrivals);)
        {
            seen = Interlocked.Read(ref arrivals);
            Thread.Sleep(30);
        }
        results.Add(Result("paced_2004B", "delivered_pct", 100.0 * Interlocked.Read(ref arrivals) / sent));
    }

    private static string Result(string test, string metric, double value)
    {
        return "RESULT " + test + " " + metric + " dotnet " + value.ToString("0.000", CultureInfo.InvariantCulture);
    }

    private static double Percentile(List<double> values, double p)
    {
        if (values.Count == 0) return double.NaN;
        values.Sort();
        return values[(int)Math.Round(p * (values.Count - 1))];
    }

    // ---- The table ----

    private static void Report(List<string> lines, int typicalBytes, int fullBytes)
    {
        var values = new Dictionary<string, List<double>>();
        foreach (string line in lines)
        {
            string[] p = line.Split(' ');
            string key = p[1] + " " + p[2] + " " + p[3];
            if (!values.ContainsKey(key)) values[key] = new List<double>();
            values[key].Add(double.Parse(p[4], CultureInfo.InvariantCulture));
        }
        Console.WriteLine("The .NET client against the C client on the same stream (" + rounds + " rounds, medians; " +
                          "typical frame " + typicalBytes + " B, full " + fullBytes + " B; Mono " + MonoVersion() + ")");
        Console.WriteLine();
        Console.WriteLine("| figure | .NET | C | ratio | target |");
        Console.WriteLine("|---|---|---|---|---|");
        Row(values, "one-way latency p50, send to frame handler (µs)", "latency", "p50_us", 1.5, false);
        Row(values, "one-way latency p99 (µs)", "latency", "p99_us", 0, false);
        Row(values, "stream 2004 B at full speed, frames/s delivered", "stream_2004B", "delivered_fps", 0.9, true);
        Row(values, "stream 2004 B, share of sent frames delivered (%)", "stream_2004B", "delivered_pct", 0, true);
        Row(values, "stream 2004 B, sender frames/s", "stream_2004B", "sent_fps", 0, true);
        Row(values, "stream 2004 B paced at 20,000 frames/s, delivered (%)", "paced_2004B", "delivered_pct", 0, true);
        List<double> collections;
        values.TryGetValue("stream_2004B gen0_collections dotnet", out collections);
        Console.WriteLine("| garbage collections during the stream (.NET) | " +
                          (collections == null ? "-" : Format(Median(collections))) + " | | | |");
    }

    private static void Row(Dictionary<string, List<double>> values, string figure, string test, string metric, double target,
                            bool higherIsBetter)
    {
        List<double> dotnet, c;
        values.TryGetValue(test + " " + metric + " dotnet", out dotnet);
        values.TryGetValue(test + " " + metric + " c", out c);
        if (dotnet == null || c == null)
        {
            Console.WriteLine("| " + figure + " | missing | | | |");
            return;
        }
        var ratios = dotnet.Zip(c, (d, e) => d / e).ToList();
        double ratio = Median(ratios);
        string aim = "";
        if (target > 0)
        {
            bool met = higherIsBetter ? ratio >= target : ratio <= target;
            aim = (higherIsBetter ? "≥ " : "≤ ") + target.ToString("0.0#", CultureInfo.InvariantCulture) + "x: " + (met ? "met" : "**missed**");
        }
        Console.WriteLine("| " + figure + " | " + Format(Median(dotnet)) + " | " + Format(Median(c)) + " | " +
                          ratio.ToString("0.00", CultureInfo.InvariantCulture) + "x [" +
                          ratios.Min().ToString("0.00", CultureInfo.InvariantCulture) + "-" +
                          ratios.Max().ToString("0.00", CultureInfo.InvariantCulture) + "] | " + aim + " |");
    }

    private static double Median(List<double> values)
    {
        var sorted = values.OrderBy(v => v).ToList();
        int n = sorted.Count;
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }

    private static string Format(double value)
    {
        return value >= 1000 ? value.ToString("#,0", CultureInfo.InvariantCulture) : value.ToString("0.00", CultureInfo.InvariantCulture);
    }

    private static string MonoVersion()
    {
        Type mono = Type.GetType("Mono.Runtime");
        var display = mono == null ? null : mono.GetMethod("GetDisplayName", System.Reflection.BindingFlags.NonPublic | System.Reflection.BindingFlags.Static);
        return display == null ? Environment.Version.ToString() : ((string)display.Invoke(null, null)).Split(' ')[0];
    }
}
