// Usage: mono FastConvertorTest.exe INPUT.raw EXPECTED.raw RATIO
// EXPECTED.raw is what `pelora --raw -r RATIO INPUT.raw` wrote.
using System;
using System.IO;
using PeloraDotNet;

static class FastConvertorTest
{
    static void Check(bool ok, string what) { Checks.Check(ok, what); }

    static int Main(string[] args)
    {
        byte[] input = File.ReadAllBytes(args[0]);
        byte[] expected = File.ReadAllBytes(args[1]);
        double ratio = double.Parse(args[2], System.Globalization.CultureInfo.InvariantCulture);
        var convertor = new FastConvertor();

        byte[] copy = (byte[])input.Clone();
        byte[] got = convertor.GetConverted(input, ratio);
        Check(got.Length == expected.Length, "length " + got.Length + " equals the tool's " + expected.Length);
        for (int i = 0; i < Math.Min(got.Length, expected.Length); i++)
            if (got[i] != expected[i]) { Check(false, "byte " + i + " equals the tool's"); break; }
        Check(input.Length == copy.Length, "input untouched");
        for (int i = 0; i < input.Length; i++)
            if (input[i] != copy[i]) { Check(false, "input byte " + i + " untouched"); break; }

        try { convertor.GetConverted(null, 2.0); Check(false, "null block throws"); }
        catch (ArgumentNullException) { }

        try { convertor.GetConverted(new byte[44100], 0.00002); Check(false, "refused size throws"); }
        catch (ArgumentOutOfRangeException e)
        {
            Check(e.Message.Contains("44100 bytes") && e.Message.Contains("2147483647"), "the library's reason: " + e.Message);
        }

        Check(convertor.GetConverted(new byte[0], 2.0).Length == 0, "empty block");
        byte[] same = convertor.GetConverted(input, 1.0);
        Check(same.Length == input.Length, "ratio 1 gives the input back");

        return Checks.Report("C#");
    }
}
