// Assertions for what the servers answer, with their failures in the
// command's words.
using Handset.Interop.Simulation;
using NUnit.Framework;

namespace Handset.Testing
{
    public static class HandsetAssert
    {
        // The HRESULT a call returned: "GetSensor: expected S_OK, got E_FAIL".
        public static void HResult(int expected, int actual, string what = "HRESULT")
        {
            if (expected != actual)
                throw new AssertionException(string.Format("{0}: expected {1}, got {2}", what, SimulatedHandset.HResultName(expected),
                    SimulatedHandset.HResultName(actual)));
        }
    }
}
