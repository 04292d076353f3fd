// .NET streaming speed change over pelora's C API (libpelora.so): the C++
// SpeedStream. Interleaved PCM bytes, or floats carried with headroom
// (+-1.0 is full scale; peaks up to +-256 pass unclipped). One stream is
// used by one thread at a time; Dispose releases it.
//
//   using (var stream = new SpeedStream(44100, 2, 1.5, 2)) {   // 16-bit stereo
//       var buffer = new byte[8192];
//       foreach (byte[] chunk in chunks) {
//           stream.Write(chunk);
//           for (int n; (n = stream.Read(buffer)) > 0;) sink.Write(buffer, 0, n);
//       }
//       stream.Finish();
//       while (!stream.Done) sink.Write(buffer, 0, stream.Read(buffer));
//   }
using System;
using System.Runtime.InteropServices;

namespace PeloraDotNet
{
    public sealed class SpeedStream : IDisposable
    {
        const int StatusOk = 0;
        const int StatusNoMemory = 3;
        const int StatusRefused = 4;

        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern int pelora_stream_new(uint sampleRate, ushort bytesPerSample, double ratio, ushort channels,
                                            out IntPtr stream);
        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern int pelora_stream_set_ratio(IntPtr stream, double ratio);
        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern int pelora_stream_ratio(IntPtr stream, out double ratio);
        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern int pelora_check_format(ulong sampleRate, ulong bytesPerSample, ulong channels);
        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern int pelora_stream_write(IntPtr stream, IntPtr bytes, UIntPtr length);
        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern int pelora_stream_write_floats(IntPtr stream, IntPtr samples, UIntPtr count);
        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern int pelora_stream_finish(IntPtr stream);
        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern int pelora_stream_read(IntPtr stream, IntPtr output, UIntPtr capacity, out UIntPtr stored);
        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern int pelora_stream_read_floats(IntPtr stream, IntPtr output, UIntPtr capacity,
                                                    out UIntPtr stored);
        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern int pelora_stream_reset(IntPtr stream);
        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern int pelora_stream_latency(IntPtr stream, out UIntPtr frames);
        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern int pelora_stream_done(IntPtr stream);
        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern void pelora_stream_free(IntPtr stream);
        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern IntPtr pelora_last_error();
        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern int pelora_pause_trim_preset([MarshalAs(UnmanagedType.LPStr)] string name, out double maxPause,
                                                   out int threshold);
        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern int pelora_stream_set_pause_trim(IntPtr stream, double maxPause, int threshold);
        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern int pelora_stream_set_levelling(IntPtr stream, int enabled, double targetLufs);
        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern int pelora_stream_frames_trimmed(IntPtr stream, out long frames);

        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern int pelora_stream_enable_time_map(IntPtr stream);
        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern int pelora_stream_take_time_map(IntPtr stream, [Out] long[] pairs, UIntPtr capacity,
                                                      out UIntPtr stored);
        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern int pelora_map_frames(long[] pairs, UIntPtr count, double[] frames, [Out] double[] mapped,
                                            UIntPtr n);

        sealed class StreamHandle : SafeHandle
        {
            public StreamHandle(IntPtr stream) : base(IntPtr.Zero, true) { SetHandle(stream); }
            public override bool IsInvalid { get { return handle == IntPtr.Zero; } }
            protected override bool ReleaseHandle() { pelora_stream_free(handle); return true; }
        }

        readonly StreamHandle stream;

        // `channels` (1 to 8) interleaved at sampleRate (250 to 768000) frames
        // a second; bytesPerSample 1 to 4 for byte I/O. Any finite ratio above
        // 0 (1, and ratios within about 1.7e-7 of it, pass audio through).
        // Throws ArgumentException for a refused format or ratio,
        // OutOfMemoryException when memory runs out.
        public SpeedStream(uint sampleRate, ushort bytesPerSample, double ratio, ushort channels = 1)
        {
            IntPtr handle;
            Check(pelora_stream_new(sampleRate, bytesPerSample, ratio, channels, out handle));
            stream = new StreamHandle(handle);
            SampleRate = sampleRate;
            BytesPerSample = bytesPerSample;
            Channels = channels;
        }

        public uint SampleRate { get; private set; }
        public ushort BytesPerSample { get; private set; }
        public ushort Channels { get; private set; }

        // Setting it takes effect from the next cycle; a refused ratio throws
        // ArgumentException and leaves the ratio as it was.
        public double Ratio
        {
            get { double ratio; Check(pelora_stream_ratio(Handle(), out ratio)); return ratio; }
            set { Check(pelora_stream_set_ratio(Handle(), value)); }
        }

        // Throws ArgumentException, in the library's words, unless a stream
        // of this rate, width and channel count can be made (the values as
        // given, not cut to the constructor's types).
        public static void CheckFormat(ulong sampleRate, ulong bytesPerSample, ulong channels)
        {
            Check(pelora_check_format(sampleRate, bytesPerSample, channels));
        }

        // Input frames held before any output can appear.
        public int Latency
        {
            get { UIntPtr frames; Check(pelora_stream_latency(Handle(), out frames)); return (int)frames; }
        }

        // Optional stages (see pelora/listening.hpp), chosen before the first
        // write or after Reset: shorter pauses before the speed change, by a
        // preset ("mild", "medium", "strong") or a longest pause heard in seconds
        // and a threshold (1 to 60 percent of the way from the noise floor to
        // the speech level), null or 0 for none; and a slow levelling gain
        // toward a loudness in LUFS (-70 to 0) after it, null for none.
        // ArgumentException for refused values, InvalidOperationException
        // once input was written.
        public void SetPauseTrim(string preset)
        {
            if (preset == null) { SetPauseTrim(0.0, 0); return; }
            double maxPause;
            int threshold;
            Check(pelora_pause_trim_preset(preset, out maxPause, out threshold));
            SetPauseTrim(maxPause, threshold);
        }
        public void SetPauseTrim(double maxPause, int threshold)
        {
            Check(pelora_stream_set_pause_trim(Handle(), maxPause, threshold));
        }
        public void SetLevelling(double? targetLufs)
        {
            Check(pelora_stream_set_levelling(Handle(), targetLufs.HasValue ? 1 : 0, targetLufs.GetValueOrDefault()));
        }

        // Input frames the pause stage has removed since the start or Reset.
        public long FramesTrimmed
        {
            get { long frames; Check(pelora_stream_frames_trimmed(Handle(), out frames)); return frames; }
        }

        // The time map (see pelora/time_map.hpp), asked for before the first
        // write or after Reset (else InvalidOperationException): where each
        // input frame went, as corners (input frame, output frame) of a
        // monotone piecewise-linear map, exact at each. TakeTimeMap hands
        // over the corners final so far, input and output in turn, and the
        // stream forgets them; once Done, the last is (input frames, output
        // frames).
        public void EnableTimeMap() { Check(pelora_stream_enable_time_map(Handle())); }
        public long[] TakeTimeMap()
        {
            var taken = new System.Collections.Generic.List<long>();
            var pairs = new long[2 * 1024];
            for (;;)
            {
                UIntPtr stored;
                Check(pelora_stream_take_time_map(Handle(), pairs, (UIntPtr)1024u, out stored));
                int n = (int)stored;
                if (n == 0) return taken.ToArray();
                for (int i = 0; i < 2 * n; ++i) taken.Add(pairs[i]);
            }
        }

        // Where input frames went in the output, through a map TakeTimeMap
        // gave: linear between its corners; a removed period or pause maps to
        // where it was cut. ArgumentException for a NaN frame.
        public static double[] MapFrames(long[] timeMap, double[] frames)
        {
            if (timeMap == null) throw new ArgumentNullException("timeMap");
            if (frames == null) throw new ArgumentNullException("frames");
            if (timeMap.Length % 2 != 0) throw new ArgumentException("a time map holds (input, output) pairs");
            var mapped = new double[frames.Length];
            Check(pelora_map_frames(timeMap, (UIntPtr)(uint)(timeMap.Length / 2), frames, mapped,
                                    (UIntPtr)(uint)frames.Length));
            return mapped;
        }

        // Finish was called and every output value has been read.
        public bool Done { get { return pelora_stream_done(Handle()) == 1; } }

        // Interleaved little-endian PCM of the stream's width, any split.
        // Throws InvalidOperationException after Finish.
        public void Write(byte[] bytes) { Write(bytes, 0, Length(bytes)); }
        public void Write(byte[] bytes, int offset, int count)
        {
            Pinned(bytes, offset, count, 1, (p, n) => pelora_stream_write(Handle(), p, n));
        }

        // Interleaved floats; ArgumentException (nothing taken) for a NaN or infinity.
        public void WriteFloats(float[] samples) { WriteFloats(samples, 0, Length(samples)); }
        public void WriteFloats(float[] samples, int offset, int count)
        {
            Pinned(samples, offset, count, sizeof(float), (p, n) => pelora_stream_write_floats(Handle(), p, n));
        }

        // Stores converted bytes and returns how many; 0 with Done false
        // means "write more input".
        public int Read(byte[] buffer) { return Read(buffer, 0, Length(buffer)); }
        public int Read(byte[] buffer, int offset, int count)
        {
            UIntPtr stored = UIntPtr.Zero;
            Pinned(buffer, offset, count, 1, (p, n) => pelora_stream_read(Handle(), p, n, out stored));
            return (int)stored;
        }

        // Stores whole frames of floats and returns how many floats.
        public int ReadFloats(float[] buffer) { return ReadFloats(buffer, 0, Length(buffer)); }
        public int ReadFloats(float[] buffer, int offset, int count)
        {
            UIntPtr stored = UIntPtr.Zero;
            Pinned(buffer, offset, count, sizeof(float), (p, n) => pelora_stream_read_floats(Handle(), p, n, out stored));
            return (int)stored;
        }

        // Ends the input; idempotent.
        public void Finish() { Check(pelora_stream_finish(Handle())); }

        // Drops everything buffered (for a seek); format and ratio stay.
        public void Reset() { Check(pelora_stream_reset(Handle())); }

        public void Dispose() { stream.Dispose(); }

        IntPtr Handle()
        {
            if (stream.IsClosed) throw new ObjectDisposedException("SpeedStream");
            return stream.DangerousGetHandle();
        }

        static int Length(Array array)
        {
            if (array == null) throw new ArgumentNullException("array");
            return array.Length;
        }

        delegate int Call(IntPtr at, UIntPtr count);

        // Runs `call` over elements offset .. offset + count - 1 of a pinned array.
        static void Pinned(Array array, int offset, int count, int elementSize, Call call)
        {
            if (array == null) throw new ArgumentNullException("array");
            if (offset < 0 || count < 0 || offset > array.Length - count)
                throw new ArgumentOutOfRangeException("offset", "offset and count must lie within the array");
            GCHandle pin = GCHandle.Alloc(array, GCHandleType.Pinned);
            try
            {
                IntPtr at = new IntPtr(pin.AddrOfPinnedObject().ToInt64() + (long)offset * elementSize);
                Check(call(at, (UIntPtr)(uint)count));
            }
            finally
            {
                pin.Free();
            }
        }

        static void Check(int status)
        {
            switch (status)
            {
                case StatusOk:
                    return;
                case StatusNoMemory:
                    throw new OutOfMemoryException();
                case StatusRefused:
                    throw new ArgumentException(LastError());
                default:  // finished, out of order, internal
                    throw new InvalidOperationException(LastError());
            }
        }

        // The library's reason for the call that just failed on this thread.
        internal static string LastError() { return Marshal.PtrToStringAnsi(pelora_last_error()); }
    }
}
