// .NET surface of pelora over its C API (libpelora.so): the same results as
// the C++ FastConvertor::GetConverted.
using System;
using System.Runtime.InteropServices;

namespace PeloraDotNet
{
    public class FastConvertor
    {
        const int StatusOk = 0;
        const int StatusOutOfRange = 2;
        const int StatusNoMemory = 3;

        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern int pelora_convert(byte[] input, UIntPtr length, double ratio,
                                         out IntPtr output, out UIntPtr outputLength);

        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern void pelora_free(IntPtr memory);

        [DllImport("pelora", CallingConvention = CallingConvention.Cdecl)]
        static extern IntPtr pelora_last_error();

        // The library's reason for the call that just failed on this thread.
        static string LastError() { return Marshal.PtrToStringAnsi(pelora_last_error()); }

        // Converts headerless 16-bit mono 22,050 Hz PCM to play `ratio` times
        // as fast. The input array is only read. Throws ArgumentNullException
        // for a null block, ArgumentOutOfRangeException when the working copy
        // would exceed 2,147,483,647 bytes, OutOfMemoryException when memory
        // runs out.
        public byte[] GetConverted(byte[] buffer, double ratio)
        {
            if (buffer == null)
                throw new ArgumentNullException("buffer");
            IntPtr output;
            UIntPtr outputLength;
            int status = pelora_convert(buffer, (UIntPtr)buffer.Length, ratio, out output, out outputLength);
            switch (status)
            {
                case StatusOk:
                    break;
                case StatusOutOfRange:
                    throw new ArgumentOutOfRangeException("ratio", ratio, LastError());
                case StatusNoMemory:
                    throw new OutOfMemoryException();
                default:
                    throw new InvalidOperationException(LastError());
            }
            try
            {
                byte[] result = new byte[(int)outputLength];
                if (result.Length > 0)
                    Marshal.Copy(output, result, 0, result.Length);
                return result;
            }
            finally
            {
                pelora_free(output);
            }
        }
    }
}
