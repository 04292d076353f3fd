// The failure count the C# tests report from Main.
using System;

static class Checks
{
    public static int Failures = 0;

    public static void Check(bool ok, string what)
    {
        if (!ok) { Console.Error.WriteLine("failed: " + what); Failures++; }
    }

    public static int Report(string suite)
    {
        if (Failures == 0) Console.WriteLine(suite + ": all checks passed");
        return Failures == 0 ? 0 : 1;
    }
}
