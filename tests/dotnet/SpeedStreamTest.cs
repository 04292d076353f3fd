// Usage: mono SpeedStreamTest.exe INPUT.raw EXPECTED.raw RATIO
// EXPECTED.raw is what `pelora --raw -r RATIO INPUT.raw` wrote (16-bit mono
// at 22,050 Hz); the stream must give the same bytes for any chunking.
using System;
using System.Collections.Generic;
using System.IO;
using PeloraDotNet;

static class SpeedStreamTest
{
    static void Check(bool ok, string what) { Checks.Check(ok, what); }

    // Writes in chunks of `chunk`, reading until empty after each, then
    // finishes and reads until done; bytes or floats by the delegates given.
    static List<T> Run<T>(SpeedStream stream, T[] input, int chunk, Action<T[], int, int> write,
                          Func<T[], int, int, int> read)
    {
        var output = new List<T>();
        var buffer = new T[1002];
        for (int pos = 0; pos < input.Length; pos += chunk)
        {
            write(input, pos, Math.Min(chunk, input.Length - pos));
            for (int n; (n = read(buffer, 0, buffer.Length)) > 0;) output.AddRange(new ArraySegment<T>(buffer, 0, n));
        }
        stream.Finish();
        while (!stream.Done) output.AddRange(new ArraySegment<T>(buffer, 0, read(buffer, 0, 333)));
        return output;
    }

    static List<byte> Run(SpeedStream stream, byte[] input, int chunk)
    {
        return Run(stream, input, chunk, stream.Write, stream.Read);
    }

    static List<float> RunFloats(SpeedStream stream, float[] input, int chunk)
    {
        return Run(stream, input, chunk, stream.WriteFloats, stream.ReadFloats);
    }

    static bool Same<T>(List<T> a, IList<T> b)
    {
        if (a.Count != b.Count) return false;
        var compare = EqualityComparer<T>.Default;
        for (int i = 0; i < a.Count; i++) if (!compare.Equals(a[i], b[i])) return false;
        return true;
    }

    static int Main(string[] args)
    {
        byte[] input = File.ReadAllBytes(args[0]);
        byte[] expected = File.ReadAllBytes(args[1]);
        double ratio = double.Parse(args[2], System.Globalization.CultureInfo.InvariantCulture);

        foreach (int chunk in new[] { 1, 777, 65536 })
            using (var stream = new SpeedStream(22050, 2, ratio))
                Check(Same(Run(stream, input, chunk), expected), "bytes in chunks of " + chunk + " equal the tool's");

        // Two equal float channels, each the mono float output; a reset starts anew.
        int samples = input.Length / 2;
        var mono = new float[samples];
        var stereo = new float[2 * samples];
        for (int i = 0; i < samples; i++)
            mono[i] = stereo[2 * i] = stereo[2 * i + 1] = (short)(input[2 * i] | input[2 * i + 1] << 8) / 32768f * 2f;
        List<float> expectedFloats;
        using (var stream = new SpeedStream(22050, 4, ratio))
            expectedFloats = RunFloats(stream, mono, 4096);
        using (var stream = new SpeedStream(22050, 4, ratio, 2))
        {
            Check(stream.Channels == 2 && stream.SampleRate == 22050 && stream.BytesPerSample == 4, "format");
            Check(stream.Latency == 734, "latency " + stream.Latency);
            for (int round = 0; round < 2; round++)
            {
                var got = RunFloats(stream, stereo, 3000);
                var left = new List<float>();
                var right = new List<float>();
                for (int i = 0; i + 1 < got.Count; i += 2) { left.Add(got[i]); right.Add(got[i + 1]); }
                Check(got.Count % 2 == 0 && Same(left, expectedFloats) && Same(right, expectedFloats),
                      "round " + round + ": stereo floats are two copies of mono");
                stream.Reset();
            }
            float peak = 0;
            foreach (float v in expectedFloats) peak = Math.Max(peak, Math.Abs(v));
            Check(peak > 1.0f, "floats beyond full scale pass (peak " + peak + ")");
        }

        // Ratio 1 passes through; ratio changes take; refusals throw and change nothing.
        using (var stream = new SpeedStream(22050, 2, 1.0))
        {
            Check(Same(Run(stream, input, 5000), input), "ratio 1 gives the input back");
            try { stream.Write(new byte[2]); Check(false, "write after finish throws"); }
            catch (InvalidOperationException) { }
        }
        using (var stream = new SpeedStream(22050, 2, 2.0))
        {
            stream.Ratio = 1.0;
            Check(stream.Ratio == 1.0, "ratio set to 1");
            try { stream.Ratio = -1.0; Check(false, "ratio -1 throws"); }
            catch (ArgumentException) { }
            Check(stream.Ratio == 1.0, "a refused ratio leaves the ratio");
            try { stream.WriteFloats(new[] { 0f, float.NaN }); Check(false, "NaN throws"); }
            catch (ArgumentException) { }
            try { stream.Write(input, input.Length - 1, 2); Check(false, "a range past the end throws"); }
            catch (ArgumentOutOfRangeException) { }
        }
        // Each refusal carries the library's reason, naming the value refused.
        foreach (var bad in new[] { new object[] { 100u, (ushort)2, 2.0, (ushort)1, "100" },
                                    new object[] { 22050u, (ushort)5, 2.0, (ushort)1, "5" },
                                    new object[] { 22050u, (ushort)2, 2.0, (ushort)9, "9" },
                                    new object[] { 22050u, (ushort)2, 1e-300, (ushort)1, "1e-300" } })
        {
            try
            {
                new SpeedStream((uint)bad[0], (ushort)bad[1], (double)bad[2], (ushort)bad[3]).Dispose();
                Check(false, "refused format " + string.Join(" ", bad));
            }
            catch (ArgumentException e)
            {
                Check(e.Message.Contains((string)bad[4]) && !e.Message.Contains("format, ratio or float value refused"),
                      "the library's reason: " + e.Message);
            }
        }
        // The format check: the stream's words, for counts beyond the constructor's types too.
        foreach (var bad in new[] { new object[] { 22050UL, 2UL, 9UL, "9 channels are refused" },
                                    new object[] { 22050UL, 2UL, 1UL << 32, "4294967296 channels are refused" },
                                    new object[] { 100UL, 2UL, 1UL, "a sample rate of 100 is refused" },
                                    new object[] { 22050UL, 5UL, 1UL, "5 bytes a sample is refused" } })
        {
            try
            {
                SpeedStream.CheckFormat((ulong)bad[0], (ulong)bad[1], (ulong)bad[2]);
                Check(false, "refused format " + string.Join(" ", bad));
            }
            catch (ArgumentException e)
            {
                Check(e.Message.StartsWith((string)bad[3]), "the library's reason: " + e.Message);
            }
        }
        SpeedStream.CheckFormat(22050, 2, 8);

        // Shorter pauses and levelling: two seconds of silence between two
        // copies of the input lose all but the preset's longest pause.
        var gapped = new float[2 * (2 * samples + 2 * 22050)];
        for (int i = 0; i < samples; i++)
            for (int c = 0; c < 2; c++)
                gapped[2 * i + c] = gapped[2 * (samples + 2 * 22050 + i) + c] = mono[i] * 0.25f;
        int plainFloats;
        using (var stream = new SpeedStream(22050, 4, ratio, 2))
            plainFloats = RunFloats(stream, gapped, 4096).Count;
        using (var stream = new SpeedStream(22050, 4, ratio, 2))
        {
            try { stream.SetPauseTrim("loud"); Check(false, "an unknown preset throws"); }
            catch (ArgumentException) { }
            try { stream.SetLevelling(3.0); Check(false, "a loudness above 0 LUFS throws"); }
            catch (ArgumentException) { }
            stream.SetPauseTrim("strong");
            stream.SetLevelling(-16.0);
            stream.WriteFloats(gapped, 0, 64);
            try { stream.SetPauseTrim(null); Check(false, "a choice after a write throws"); }
            catch (InvalidOperationException) { }
            stream.Reset();
            int trimmed = RunFloats(stream, gapped, 4096).Count;
            Check(stream.FramesTrimmed > 22050 && trimmed < plainFloats - 2 * 22050 / ratio,
                  "pauses shortened (" + stream.FramesTrimmed + " frames, " + trimmed + " of " + plainFloats + " floats)");
        }

        // The time map: taken in pieces while the stream runs, from (0, 0) to
        // (input frames, output frames), never going back; MapFrames reads it.
        using (var stream = new SpeedStream(22050, 2, ratio))
        {
            try { stream.TakeTimeMap(); Check(false, "a map not asked for throws"); }
            catch (InvalidOperationException) { }
            stream.EnableTimeMap();
            var map = new List<long>();
            var output = new List<byte>();
            var buffer = new byte[4096];
            for (int pos = 0; pos < input.Length; pos += 9000)
            {
                stream.Write(input, pos, Math.Min(9000, input.Length - pos));
                for (int n; (n = stream.Read(buffer)) > 0;) output.AddRange(new ArraySegment<byte>(buffer, 0, n));
                map.AddRange(stream.TakeTimeMap());
            }
            stream.Finish();
            while (!stream.Done) output.AddRange(new ArraySegment<byte>(buffer, 0, stream.Read(buffer)));
            map.AddRange(stream.TakeTimeMap());
            Check(Same(output, expected), "the map leaves the output alone");
            long[] points = map.ToArray();
            Check(points.Length >= 4 && points[0] == 0 && points[1] == 0, "the map starts at (0, 0)");
            Check(points[points.Length - 2] == input.Length / 2 && points[points.Length - 1] == expected.Length / 2,
                  "the map ends at both lengths");
            bool forward = true;
            for (int i = 2; i < points.Length; i += 2) forward &= points[i] >= points[i - 2] && points[i + 1] >= points[i - 1];
            Check(forward, "the map never goes back");
            double[] ends = SpeedStream.MapFrames(points, new[] { 0.0, input.Length / 2.0, 1e12 });
            Check(ends[0] == 0 && ends[1] == expected.Length / 2 && ends[2] == expected.Length / 2, "MapFrames reads it");
            try { SpeedStream.MapFrames(points, new[] { double.NaN }); Check(false, "a NaN frame throws"); }
            catch (ArgumentException) { }
            try { stream.Reset(); stream.Write(input, 0, 2); stream.EnableTimeMap(); Check(false, "too late throws"); }
            catch (InvalidOperationException) { }
        }

        var disposed = new SpeedStream(22050, 2, 2.0);
        disposed.Dispose();
        try { disposed.Finish(); Check(false, "a disposed stream throws"); }
        catch (ObjectDisposedException) { }

        return Checks.Report("C# stream");
    }
}
