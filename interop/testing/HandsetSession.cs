// One test's simulated handset, from its start to the checks at its end, for
// any test framework (HandsetTest is the NUnit face of it). It starts the
// handset on the default profile or on a copy of a profile template in a
// folder of its own, collects every debug line, makes the servers' objects
// through their class keys as an application makes them, and at End
// releases them and checks what a handset application must leave behind:
// no references on an object, each server's DllCanUnloadNow S_OK, no thread
// of the test still running, the verifier's counts of open handles and
// misuses as they were before the start.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;
using Handset.Interop;
using Handset.Interop.Simulation;

namespace Handset.Testing
{
    public sealed class HandsetSession
    {
        // How long End waits for a thread of the test to finish, before and
        // again after the handset's stop.
        const int ThreadGraceMs = 2000;

        static readonly KeyValuePair<string, Guid>[] servers =
        {
            new KeyValuePair<string, Guid>("QuillonLink", QuillonLinkIds.CLSID_QuillonLink),
            new KeyValuePair<string, Guid>("Hivegate", HivegateIds.CLSID_Hivegate),
        };

        readonly List<object> objects = new List<object>();
        readonly List<Thread> threads = new List<Thread>();
        readonly List<string> threadFailures = new List<string>();
        readonly List<string> allLines = new List<string>();
        readonly List<string> newLines = new List<string>();
        readonly Dictionary<VerifierCount, ulong> countsBefore;
        readonly string before;
        readonly string folder;
        SessionEnd end;
        volatile bool madeQuillonLink;

        public HandsetControl Control { get; private set; }
        // The test's own copy of the profile template; null on the default profile.
        public string ProfilePath { get; private set; }
        // The template it was copied from, which nothing writes.
        public string ProfileTemplate { get; private set; }

        HandsetSession(string template)
        {
            if (SimulatedHandset.Running)
                throw new InvalidOperationException("a handset is running in this process already: the fixture starts one of its own for each test (stop the other first)");
            ProfileTemplate = template;
            if (template != null)
            {
                if (!File.Exists(template)) throw new FileNotFoundException("no profile template " + template, template);
                folder = Path.Combine(Path.GetTempPath(), "handset-test-" + Guid.NewGuid().ToString("N"));
                Directory.CreateDirectory(folder);
                ProfilePath = Path.Combine(folder, Path.GetFileName(template));
                File.Copy(template, ProfilePath);
            }
            countsBefore = Counts();
            DebugOutput.Capture();
            DebugOutput.Take();
            try
            {
                SimulatedHandset.Start(ProfilePath);
            }
            catch (Exception)
            {
                DebugOutput.Release();
                RemoveFolder();
                throw;
            }
            Control = new HandsetControl();
            before = SimulatedHandset.RegistryText();
        }

        // Starts this process's handset: on the built-in default profile, or on
        // a copy of the template in a new temporary folder.
        public static HandsetSession Start(string profileTemplate = null) { return new HandsetSession(profileTemplate); }

        // A new object of the server's class, made through its class key; the
        // session releases it at the end unless the test released it first.
        public T Create<T>(Guid clsid) where T : class
        {
            ThrowIfEnded();
            T server = ComClass.Create<T>(clsid);
            lock (objects) objects.Add(server);
            if (clsid == QuillonLinkIds.CLSID_QuillonLink) madeQuillonLink = true;
            return server;
        }

        public IQuillonLink QuillonLink() { return Create<IQuillonLink>(QuillonLinkIds.CLSID_QuillonLink); }
        public IHivegate Hivegate() { return Create<IHivegate>(HivegateIds.CLSID_Hivegate); }

        // Releases an object before the end, as its last reference; the count
        // of managed references left on it (0 when it is gone).
        public int Release(object server)
        {
            if (server == null) throw new ArgumentNullException("server");
            lock (objects)
                if (objects.RemoveAll(o => ReferenceEquals(o, server)) == 0)
                    throw new ArgumentException("not an object of this session, or released already", "server");
            return Marshal.FinalReleaseComObject(server);
        }

        // A thread for a blocking call (WaitEvent_QWERTY): a background thread,
        // so that one left waiting never holds the test run up; an exception in
        // it fails the test, and End fails the test when it is still running.
        public Thread StartThread(string name, ThreadStart body)
        {
            if (name == null) throw new ArgumentNullException("name");
            if (body == null) throw new ArgumentNullException("body");
            ThrowIfEnded();
            var thread = new Thread(() =>
            {
                try { body(); }
                catch (Exception e) { lock (threadFailures) threadFailures.Add(string.Format("the thread \"{0}\" failed: {1}", name, e)); }
            });
            thread.Name = name;
            thread.IsBackground = true;
            lock (threads) threads.Add(thread);
            thread.Start();
            return thread;
        }

        // The debug lines written since the last call (or the start).
        public List<string> TakeLines()
        {
            lock (allLines)
            {
                Collect();
                var taken = new List<string>(newLines);
                newLines.Clear();
                return taken;
            }
        }

        // Every debug line of the session so far.
        public IList<string> DebugLines
        {
            get
            {
                lock (allLines)
                {
                    Collect();
                    return allLines.ToList();
                }
            }
        }

        void Collect()
        {
            List<string> taken = DebugOutput.Take();
            allLines.AddRange(taken);
            newLines.AddRange(taken);
        }

        // Releases what is left, stops the handset and checks what it left
        // behind; the same answer at every call.
        public SessionEnd End()
        {
            if (end != null) return end;
            var problems = new List<string>();
            string after = SimulatedHandset.RegistryText();
            int testLines = DebugLines.Count;
            if (madeQuillonLink) EndMonitor(problems);
            List<Thread> running = JoinThreads(ThreadGraceMs);
            if (running.Count == 0) ReleaseAll(problems);
            SimulatedHandset.Stop();
            if (running.Count > 0)
            {
                // A thread still in a call on an object: releasing that object
                // under it could end the server's code beneath the call, so the
                // objects are released only once the stop has let it go.
                running = JoinThreads(ThreadGraceMs);
                foreach (Thread t in running)
                    problems.Add(string.Format("the thread \"{0}\" was still running at the end of the test (a wait nobody ended?)", t.Name));
                if (running.Count == 0) ReleaseAll(problems);
                else
                    lock (objects)
                        if (objects.Count > 0)
                            problems.Add(string.Format("{0} server object(s) left unreleased: a thread of the test may still be in a call on them", objects.Count));
            }
            lock (threadFailures) problems.AddRange(threadFailures);
            Dictionary<VerifierCount, ulong> counts = Counts();
            foreach (var kind in countsBefore.Keys)
                if (counts[kind] != countsBefore[kind])
                    problems.Add(string.Format("verifier: {0} {1} at the end of the test, {2} before it", Describe(kind), counts[kind], countsBefore[kind]));
            DebugOutput.ClearCallFaults();
            IList<string> lines = DebugLines;
            DebugOutput.Release();
            IList<string> changes = after == null ? new[] { "(the registry could not be read at the end)" } : RegistryDiff.Changes(before, after);
            end = new SessionEnd(problems, lines.Take(testLines).ToList(), lines.Skip(testLines).ToList(), changes, ProfilePath);
            return end;
        }

        // Removes the test's profile copy and its folder (a failing test's is
        // kept for its report by not calling this).
        public void RemoveFolder()
        {
            if (folder == null) return;
            try { Directory.Delete(folder, true); }
            catch (IOException) { }
            catch (UnauthorizedAccessException) { }
        }

        // Ends a keyboard monitoring period the test left running, as its
        // application must: EndEvent (which does nothing when none runs) on an
        // object of the fixture's own, then up to a second for a waiter to take
        // the stop and close the monitor's events, so that no thread of the
        // test is still inside the server when its objects are released. (Once
        // handset_stop itself ends every wait, the stop does this too.)
        void EndMonitor(List<string> problems)
        {
            ulong eventsBefore = countsBefore[VerifierCount.OpenEvents];
            int from = DebugLines.Count;
            try
            {
                IQuillonLink link = ComClass.Create<IQuillonLink>(QuillonLinkIds.CLSID_QuillonLink);
                uint error;
                link.EndEvent(out error);
                Marshal.FinalReleaseComObject(link);
            }
            catch (COMException e)
            {
                problems.Add("the keyboard monitor could not be ended: " + e.Message);
                return;
            }
            if (!DebugLines.Skip(from).Contains(MonitorStopLine)) return;
            problems.Add("the keyboard monitor was still running at the end of the test (StartEvent without EndEvent): the fixture ended it");
            DateTime deadline = DateTime.UtcNow.AddSeconds(1);
            while (DebugOutput.Count(VerifierCount.OpenEvents) > eventsBefore && DateTime.UtcNow < deadline) Thread.Sleep(1);
        }

        // What EndEvent writes when it ends a running monitoring period.
        const string MonitorStopLine = "[Quillon]: EndEvent(), [Stop event monitoring].";

        void ReleaseAll(List<string> problems)
        {
            List<object> left;
            lock (objects)
            {
                left = objects.ToList();
                objects.Clear();
            }
            foreach (object o in left)
            {
                int references = Marshal.FinalReleaseComObject(o);
                if (references != 0) problems.Add(string.Format("{0} references left on a {1} object", references, o.GetType().Name));
            }
            foreach (var server in servers)
            {
                int hr = ComClass.CanUnloadNow(server.Value);
                if (hr != HResult.S_OK)
                    problems.Add(string.Format("{0}'s DllCanUnloadNow answers 0x{1:X8}, not S_OK, after the last release: an object is still alive",
                        server.Key, hr));
            }
        }

        List<Thread> JoinThreads(int timeoutMs)
        {
            List<Thread> all;
            lock (threads) all = threads.ToList();
            DateTime deadline = DateTime.UtcNow.AddMilliseconds(timeoutMs);
            var running = new List<Thread>();
            foreach (Thread t in all)
            {
                int left = Math.Max(0, (int)(deadline - DateTime.UtcNow).TotalMilliseconds);
                if (!t.Join(left)) running.Add(t);
            }
            return running;
        }

        void ThrowIfEnded()
        {
            if (end != null) throw new InvalidOperationException("the session has ended");
        }

        static Dictionary<VerifierCount, ulong> Counts()
        {
            return Enum.GetValues(typeof(VerifierCount)).Cast<VerifierCount>().ToDictionary(k => k, DebugOutput.Count);
        }

        static string Describe(VerifierCount kind)
        {
            switch (kind)
            {
                case VerifierCount.OpenDevices: return "open device handles";
                case VerifierCount.OpenEvents: return "open event handles";
                case VerifierCount.OpenCriticalSections: return "initialised critical sections";
                case VerifierCount.DoubleCloses: return "handles closed twice";
                case VerifierCount.ClosedHandleUses: return "uses of closed handles";
                case VerifierCount.InvalidHandleUses: return "uses of invalid handles";
                default: return "critical-section misuses";
            }
        }
    }

    // What a session's end found: the problems (each a reason to fail the
    // test), the debug lines of the test and its registry changes.
    public sealed class SessionEnd
    {
        public IList<string> Problems { get; private set; }
        // The lines written during the test, and those written as the session
        // ended (by the fixture's own calls and what they released).
        public IList<string> DebugLines { get; private set; }
        public IList<string> EndLines { get; private set; }
        public IList<string> RegistryChanges { get; private set; }
        public string ProfileCopy { get; private set; }

        internal SessionEnd(IList<string> problems, IList<string> lines, IList<string> endLines, IList<string> changes, string profileCopy)
        {
            Problems = problems;
            DebugLines = lines;
            EndLines = endLines;
            RegistryChanges = changes;
            ProfileCopy = profileCopy;
        }

        // The report a failing test carries: what the end found, the last
        // `maxLines` debug lines (control characters escaped as the command
        // escapes them) and the registry's changes.
        public string Report(int maxLines = 200)
        {
            if (maxLines < 0) throw new ArgumentOutOfRangeException("maxLines", maxLines, "0 or more lines");
            var text = new System.Text.StringBuilder();
            foreach (string p in Problems) text.Append(p).Append('\n');
            text.Append("handset debug lines:\n");
            if (DebugLines.Count == 0) text.Append("  (no debug lines)\n");
            if (DebugLines.Count > maxLines) text.AppendFormat("  ({0} earlier lines left out)\n", DebugLines.Count - maxLines);
            foreach (string line in DebugLines.Skip(Math.Max(0, DebugLines.Count - maxLines)))
                text.Append("  ").Append(SimulatedHandset.EscapeControls(line)).Append('\n');
            if (EndLines.Count > 0)
            {
                text.Append("handset debug lines as the fixture ended the test:\n");
                foreach (string line in EndLines) text.Append("  ").Append(SimulatedHandset.EscapeControls(line)).Append('\n');
            }
            text.Append("handset registry changes:\n");
            if (RegistryChanges.Count == 0) text.Append("  (no changes)\n");
            foreach (string change in RegistryChanges) text.Append("  ").Append(change).Append('\n');
            if (ProfileCopy != null) text.Append("the test's profile copy is kept at ").Append(ProfileCopy).Append('\n');
            return text.ToString().TrimEnd('\n');
        }
    }
}
