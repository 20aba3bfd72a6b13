// What the project's own managed tests share beyond the handset fixture:
// Hivegate's trace lines, checked for their frame.
using System.Collections.Generic;
using System.Linq;
using System.Text.RegularExpressions;
using Handset.Testing;

namespace Handset.Interop.Tests
{
    public abstract class ServerTest : HandsetTest
    {
        static readonly Regex trace = new Regex(@"^\[K\]\[([EI])\]\[ZVR\]\[hivegate/src/[a-z_]+\.cpp\]\[\d+\] (.*)$");

        // The debug lines since the last take, Hivegate's traces as "E:text".
        protected List<string> Traces()
        {
            return TakeLines().Select(l =>
            {
                Match m = trace.Match(l);
                return m.Success ? m.Groups[1].Value + ":" + m.Groups[2].Value : "not a trace line: " + l;
            }).ToList();
        }
    }
}
