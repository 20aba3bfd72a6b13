// One test's simulated handset, from its start to the checks at its end, for
// any test framework (HandsetTest is the NUnit face of it). It starts the
// handset in this process (Start) or in a child process of its own (Spawn),
// on the default profile or on a copy of a profile template in a folder of
// its own, collects every debug line, makes the servers' objects through
// their class keys as an application makes them, and at End releases them
// and checks what a handset application must leave behind: no keyboard
// monitoring period left running, no thread of the test still running, and
// in this process no references on an object, each server's DllCanUnloadNow
// S_OK and the verifier's counts of open handles and misuses as they were
// before the start (a spawned handset's endpoint shows neither; its process
// must end cleanly instead).
using System;
using System.Collections.Generic;
using System.Diagnostics;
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

        // What EndEvent writes when it ends a running monitoring period.
        internal const string MonitorStopLine = "[Quillon]: EndEvent(), [Stop event monitoring].";

        readonly Door door;
        readonly List<object> objects = new List<object>();
        readonly List<Thread> threads = new List<Thread>();
        readonly List<string> threadFailures = new List<string>();
        readonly List<string> allLines = new List<string>();
        readonly List<string> newLines = new List<string>();
        readonly string before;
        readonly string folder;
        SessionEnd end;
        volatile bool madeQuillonLink;

        public HandsetControl Control { get { return door.Control; } }
        // Whether the handset runs in a child process ("handset serve").
        public bool Spawned { get { return door.Control.Spawned; } }
        // A spawned handset's process (null in this process); it has ended once End returns.
        public Process Process { get { return door.Process; } }
        // The test's own copy of the profile template; null on the default profile.
        public string ProfilePath { get; private set; }
        // The template it was copied from, which nothing writes.
        public string ProfileTemplate { get; private set; }

        HandsetSession(string template, bool spawn)
        {
            if (!spawn && SimulatedHandset.Running)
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
            try
            {
                door = spawn ? (Door)new SpawnedDoor(ProfilePath) : new LocalDoor(ProfilePath);
                before = Control.RegistryText();
            }
            catch (Exception)
            {
                if (door != null)
                {
                    door.Stop(new List<string>());
                    door.Finish();
                }
                RemoveFolder();
                throw;
            }
        }

        // Starts this process's handset: on the built-in default profile, or on
        // a copy of the template in a new temporary folder.
        public static HandsetSession Start(string profileTemplate = null) { return new HandsetSession(profileTemplate, false); }

        // Starts a handset in a child process ("handset serve", found through
        // $HANDSET_COMMAND), on the default profile or a copy of the template;
        // it ends with this process, however this process ends.
        public static HandsetSession Spawn(string profileTemplate = null) { return new HandsetSession(profileTemplate, true); }

        // A new object of the server's class, made through its class key; the
        // session releases it at the end unless the test released it first.
        public T Create<T>(Guid clsid) where T : class
        {
            ThrowIfEnded();
            T server = door.Create<T>(clsid);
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
            return door.Release(server);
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

        // The debug lines written since the last call (or the start), each
        // without its line end.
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

        // A line's text without its line end, as every door of the handset gives it.
        void Collect()
        {
            List<string> taken = door.TakeLines().Select(l => l.TrimEnd('\r', '\n')).ToList();
            allLines.AddRange(taken);
            newLines.AddRange(taken);
        }

        // Releases what is left, stops the handset and checks what it left
        // behind; the same answer at every call.
        public SessionEnd End()
        {
            if (end != null) return end;
            var problems = new List<string>();
            string after = null;
            try { after = Control.RegistryText(); }
            catch (Exception e)
            {
                if (!(e is HandsetException || e is HandsetEndpointException)) throw;
            }
            // A spawned handset's lines up to now, as far as a mark can show them
            // (one on a profile without the class keys cannot): the rest
            // come with the end of its stream.
            int testLines;
            try { testLines = DebugLines.Count; }
            catch (HandsetEndpointException) { testLines = -1; }
            if (madeQuillonLink) EndMonitor(problems);
            List<Thread> running = JoinThreads(ThreadGraceMs);
            if (running.Count == 0) ReleaseAll(problems);
            // The last lines of a spawned handset come with the end of its stream.
            door.Stop(problems);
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
            door.Check(problems);
            IList<string> lines = DebugLines;
            door.Finish();
            IList<string> changes = after == null ? new[] { "(the registry could not be read at the end)" } : RegistryDiff.Changes(before, after);
            if (testLines < 0) testLines = lines.Count;
            end = new SessionEnd(problems, lines.Take(testLines).ToList(), lines.Skip(testLines).ToList(), changes, ProfilePath, door.DroppedLines);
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
        // object of the fixture's own, then for a waiter to take the stop, so
        // that no thread of the test is still inside the server when its
        // objects are released.
        void EndMonitor(List<string> problems)
        {
            int from;
            try { from = DebugLines.Count; }
            catch (HandsetEndpointException) { from = -1; }
            try { door.EndEvent(); }
            catch (Exception e)
            {
                if (!(e is COMException || e is HandsetException || e is HandsetEndpointException)) throw;
                problems.Add("the keyboard monitor could not be ended: " + e.Message);
                return;
            }
            List<string> lines;
            try { lines = from < 0 ? new List<string>() : DebugLines.Skip(from).ToList(); }
            catch (HandsetEndpointException) { lines = new List<string>(); }
            if (!lines.Contains(MonitorStopLine)) return;
            problems.Add("the keyboard monitor was still running at the end of the test (StartEvent without EndEvent): the fixture ended it");
            door.AfterMonitorEnded();
        }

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
                int references = door.Release(o);
                if (references != 0) problems.Add(string.Format("{0} references left on a {1} object", references, o.GetType().Name));
            }
            door.CheckUnload(problems);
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
    }

    // What differs between a handset of this process and a spawned one.
    internal abstract class Door
    {
        public HandsetControl Control { get; protected set; }
        public virtual Process Process { get { return null; } }
        public virtual long DroppedLines { get { return 0; } }
        public abstract T Create<T>(Guid clsid) where T : class;
        // The managed references left on the object after its release.
        public abstract int Release(object server);
        // The lines written since the last call.
        public abstract List<string> TakeLines();
        public abstract void EndEvent();
        public virtual void AfterMonitorEnded() { }
        public virtual void CheckUnload(List<string> problems) { }
        public abstract void Stop(List<string> problems);
        public virtual void Check(List<string> problems) { }
        public virtual void Finish() { }
    }

    // The handset of this process: the C API, the platform's debug sink and verifier.
    internal sealed class LocalDoor : Door
    {
        static readonly KeyValuePair<string, Guid>[] servers =
        {
            new KeyValuePair<string, Guid>("QuillonLink", QuillonLinkIds.CLSID_QuillonLink),
            new KeyValuePair<string, Guid>("Hivegate", HivegateIds.CLSID_Hivegate),
        };

        readonly Dictionary<VerifierCount, ulong> countsBefore;

        public LocalDoor(string profile)
        {
            countsBefore = Counts();
            DebugOutput.Capture();
            DebugOutput.Take();
            try { SimulatedHandset.Start(profile); }
            catch (Exception)
            {
                DebugOutput.Release();
                throw;
            }
            Control = new LocalControl();
        }

        public override T Create<T>(Guid clsid) { return ComClass.Create<T>(clsid); }
        public override int Release(object server) { return Marshal.FinalReleaseComObject(server); }
        public override List<string> TakeLines() { return DebugOutput.Take(); }

        public override void EndEvent()
        {
            IQuillonLink link = ComClass.Create<IQuillonLink>(QuillonLinkIds.CLSID_QuillonLink);
            uint error;
            link.EndEvent(out error);
            Marshal.FinalReleaseComObject(link);
        }

        // Up to a second for the waiter to take the stop and close the monitor's events.
        public override void AfterMonitorEnded()
        {
            DateTime deadline = DateTime.UtcNow.AddSeconds(1);
            while (DebugOutput.Count(VerifierCount.OpenEvents) > countsBefore[VerifierCount.OpenEvents] && DateTime.UtcNow < deadline) Thread.Sleep(1);
        }

        public override void CheckUnload(List<string> problems)
        {
            foreach (var server in servers)
            {
                int hr = ComClass.CanUnloadNow(server.Value);
                if (hr != HResult.S_OK)
                    problems.Add(string.Format("{0}'s DllCanUnloadNow answers 0x{1:X8}, not S_OK, after the last release: an object is still alive",
                        server.Key, hr));
            }
        }

        public override void Stop(List<string> problems) { SimulatedHandset.Stop(); }

        public override void Check(List<string> problems)
        {
            Dictionary<VerifierCount, ulong> counts = Counts();
            foreach (var kind in countsBefore.Keys)
                if (counts[kind] != countsBefore[kind])
                    problems.Add(string.Format("verifier: {0} {1} at the end of the test, {2} before it", Describe(kind), counts[kind], countsBefore[kind]));
            DebugOutput.ClearCallFaults();
        }

        public override void Finish() { DebugOutput.Release(); }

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

    // A handset in a child process, over its endpoint. The endpoint makes an
    // object for each call and releases it after, so there is no reference
    // or DllCanUnloadNow to check here; the process must end with status 0
    // (its profile saved).
    internal sealed class SpawnedDoor : Door
    {
        // How long the end waits for the debug output's stream to close after the process.
        const int StreamEndMs = 5000;

        readonly SpawnedHandset spawned;
        readonly RemoteControl remote;
        readonly LogStream stream;
        List<string> finalLines;
        int taken;

        public SpawnedDoor(string profile)
        {
            spawned = new SpawnedHandset(profile);
            try
            {
                remote = new RemoteControl(spawned.Endpoint, profile);
                stream = new LogStream(spawned.Endpoint);
            }
            catch (Exception)
            {
                spawned.End();
                throw;
            }
            Control = remote;
        }

        public override Process Process { get { return spawned.Process; } }
        public override long DroppedLines { get { return stream == null ? 0 : stream.Dropped; } }

        // Objects of the two servers the endpoint serves, as the interface
        // asked for; what CoCreateInstance would refuse is refused with its code.
        public override T Create<T>(Guid clsid)
        {
            object server;
            if (clsid == QuillonLinkIds.CLSID_QuillonLink) server = new RemoteQuillonLink(remote);
            else if (clsid == HivegateIds.CLSID_Hivegate) server = new RemoteHivegate(remote);
            else
                throw new COMException(string.Format("CoCreateInstance of {{{0}}}: a spawned handset's endpoint serves QuillonLink and Hivegate only",
                    clsid.ToString().ToUpperInvariant()), HResult.REGDB_E_CLASSNOTREG);
            T typed = server as T;
            if (typed == null)
                throw new COMException(string.Format("CoCreateInstance of {{{0}}}: no interface {1}", clsid.ToString().ToUpperInvariant(), typeof(T).Name),
                    HResult.E_NOINTERFACE);
            return typed;
        }

        public override int Release(object server)
        {
            var remoteServer = server as RemoteServer;
            if (remoteServer == null) throw new ArgumentException("not an object of a spawned handset", "server");
            remoteServer.Release();
            return 0;
        }

        public override List<string> TakeLines()
        {
            List<string> all = finalLines ?? stream.Sync(mark =>
            {
                object[] outs;
                bool[] written;
                remote.Call("quillonlink", "DebugOutput", new object[] { mark }, out outs, out written);
            });
            List<string> fresh = all.Skip(taken).ToList();
            taken = all.Count;
            return fresh;
        }

        public override void EndEvent()
        {
            uint error;
            new RemoteQuillonLink(remote).EndEvent(out error);
        }

        public override void Stop(List<string> problems)
        {
            int status = spawned.End();
            if (stream != null)
            {
                finalLines = stream.Finish(StreamEndMs);
                if (!stream.Ended) problems.Add(string.Format("the debug output's stream did not end within {0} ms of the handset's end", StreamEndMs));
            }
            if (status != 0)
                problems.Add(string.Format("{0} serve ended with {1}: {2}", spawned.Command, status < 0 ? "no answer to SIGTERM and was killed" : "exit status " + status,
                    string.Join(" / ", spawned.Output.DefaultIfEmpty("no output"))));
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
        // The lines a spawned handset's log stream dropped because it was read too slowly.
        public long DroppedLines { get; private set; }

        internal SessionEnd(IList<string> problems, IList<string> lines, IList<string> endLines, IList<string> changes, string profileCopy,
            long droppedLines)
        {
            DroppedLines = droppedLines;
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
            if (DroppedLines > 0) text.AppendFormat("  ({0} lines were dropped by the spawned handset's log stream)\n", DroppedLines);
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
