// The NUnit base fixture: derive a test class from HandsetTest and each of
// its tests gets a fresh simulated handset, started before it and stopped
// after it, with the checks of HandsetSession at the end. A test that fails,
// or whose end finds something left behind, fails with a report of the
// handset's debug lines during the test and the registry's changes.
//
//   [TestFixture]
//   public class MyTests : HandsetTest
//   {
//       [Test, HandsetProfile("phone.reg")]
//       public void ReadsTheDeviceType()
//       {
//           IQuillonLink link = QuillonLink();
//           ...
//       }
//   }
using System;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.CompilerServices;
using System.Threading;
using Handset.Interop;
using NUnit.Framework;

namespace Handset.Testing
{
    // The test (or every test of the class) runs on its own copy of this
    // profile template, in a temporary folder; the template is never written.
    // A relative path is taken from the folder of the source file the
    // attribute is written in, else from the test assembly's folder (where a
    // build may copy it). A template found in neither fails the test, naming
    // both places.
    [AttributeUsage(AttributeTargets.Class | AttributeTargets.Method, AllowMultiple = false, Inherited = true)]
    public sealed class HandsetProfileAttribute : Attribute
    {
        public string Path { get; private set; }
        public string SourceFile { get; private set; }

        public HandsetProfileAttribute(string path, [CallerFilePath] string sourceFile = "")
        {
            if (path == null) throw new ArgumentNullException("path");
            Path = path;
            SourceFile = sourceFile;
        }

        // The template's full path; FileNotFoundException naming every place tried.
        public string Resolve(string assemblyDirectory)
        {
            if (Path.Length == 0) throw new ArgumentException("a profile's path", "Path");
            if (System.IO.Path.IsPathRooted(Path))
            {
                if (File.Exists(Path)) return Path;
                throw new FileNotFoundException("no profile template " + Path, Path);
            }
            var tried = new System.Collections.Generic.List<string>();
            if (!string.IsNullOrEmpty(SourceFile) && System.IO.Path.IsPathRooted(SourceFile))
                tried.Add(System.IO.Path.GetFullPath(System.IO.Path.Combine(System.IO.Path.GetDirectoryName(SourceFile), Path)));
            if (!string.IsNullOrEmpty(assemblyDirectory))
                tried.Add(System.IO.Path.GetFullPath(System.IO.Path.Combine(assemblyDirectory, Path)));
            foreach (string candidate in tried)
                if (File.Exists(candidate)) return candidate;
            throw new FileNotFoundException(string.Format("no profile template \"{0}\": not at {1}", Path, string.Join(" nor at ", tried)), Path);
        }
    }

    // The test (or every test of the class) runs on a handset in a child
    // process: "handset serve" (found through $HANDSET_COMMAND), started on
    // the test's own profile copy, ended with this process if not before,
    // and ended and waited for after the test. The servers' objects and
    // Phone work through its endpoint, with the same results and failures as
    // in this process. [HandsetSpawned(false)] on a method of a spawned class
    // runs that test in this process (the method's attribute wins).
    [AttributeUsage(AttributeTargets.Class | AttributeTargets.Method, AllowMultiple = false, Inherited = true)]
    public sealed class HandsetSpawnedAttribute : Attribute
    {
        public bool Spawned { get; private set; }

        public HandsetSpawnedAttribute(bool spawned = true) { Spawned = spawned; }
    }

    public abstract class HandsetTest
    {
        HandsetSession session;

        // The handset's controls: slide, devices, faults, registry values, launches.
        protected HandsetControl Phone { get { return Session.Control; } }

        // Whether this test's handset runs in a child process ([HandsetSpawned]).
        protected bool Spawned { get { return Session.Spawned; } }

        // The test's copy of its profile template; null on the default profile.
        protected string ProfilePath { get { return Session.ProfilePath; } }

        // How many of the last debug lines a failure report shows.
        protected virtual int ReportedDebugLines { get { return 200; } }

        protected HandsetSession Session
        {
            get
            {
                if (session == null) throw new InvalidOperationException("the handset runs only during a test (between the fixture's SetUp and TearDown)");
                return session;
            }
        }

        // The servers' objects, made through their class keys as an
        // application makes them; released at the end unless released first.
        protected IQuillonLink QuillonLink() { return Session.QuillonLink(); }
        protected IHivegate Hivegate() { return Session.Hivegate(); }
        protected T Create<T>(Guid clsid) where T : class { return Session.Create<T>(clsid); }

        // Releases an object before the test ends, as its last reference;
        // fails the test when managed references are left on it.
        protected void Release(object server)
        {
            int left = Session.Release(server);
            if (left != 0) Assert.Fail("{0} references left on a {1} object", left, server.GetType().Name);
        }

        // A background thread for a blocking call; see HandsetSession.StartThread.
        protected Thread StartThread(string name, ThreadStart body) { return Session.StartThread(name, body); }

        // The debug lines written since the last call (or the start of the
        // test), each without its line end.
        protected System.Collections.Generic.List<string> TakeLines() { return Session.TakeLines(); }

        [SetUp]
        public void StartHandset()
        {
            string template = null;
            string test = TestContext.CurrentContext.Test.Name;
            HandsetProfileAttribute profile = AttributeOf<HandsetProfileAttribute>(test);
            if (profile != null)
            {
                try { template = profile.Resolve(TestContext.CurrentContext.TestDirectory); }
                catch (FileNotFoundException e) { Assert.Fail("[HandsetProfile] of this test: " + e.Message); }
            }
            HandsetSpawnedAttribute spawned = AttributeOf<HandsetSpawnedAttribute>(test);
            try { session = spawned != null && spawned.Spawned ? HandsetSession.Spawn(template) : HandsetSession.Start(template); }
            catch (InvalidOperationException e) { Assert.Fail(e.Message); }
            catch (FileNotFoundException e) { Assert.Fail("[HandsetSpawned] of this test: " + e.Message); }
        }

        [TearDown]
        public void StopHandset()
        {
            HandsetSession ending = session;
            if (ending == null) return;
            session = null;
            SessionEnd end = ending.End();
            TestContext.ResultAdapter result = TestContext.CurrentContext.Result;
            bool failed = result.Status == TestStatus.Failed;
            if (!failed && end.Problems.Count == 0)
            {
                ending.RemoveFolder();
                return;
            }
            string report = end.Report(ReportedDebugLines);
            // NUnit adds what the tear-down throws to the test's own message;
            // an error stays an error, anything else is a failure.
            if (result.State == TestState.Error) throw new HandsetReport(report);
            throw new AssertionException(report);
        }

        // The attribute of the test method (by the test's name, without the
        // arguments of a parameterised case, and without the name of the
        // class that declares it, which NUnit puts before a test a class
        // inherits), else of the class.
        T AttributeOf<T>(string testName) where T : Attribute
        {
            int open = testName.IndexOf('(');
            string method = open >= 0 ? testName.Substring(0, open) : testName;
            method = method.Substring(method.LastIndexOf('.') + 1);
            const BindingFlags all = BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Instance | BindingFlags.Static;
            foreach (MethodInfo m in GetType().GetMethods(all).Where(m => m.Name == method))
            {
                var onMethod = (T)Attribute.GetCustomAttribute(m, typeof(T));
                if (onMethod != null) return onMethod;
            }
            return (T)Attribute.GetCustomAttribute(GetType(), typeof(T));
        }
    }

    // The report added to a test that ended in an error.
    public sealed class HandsetReport : Exception
    {
        public HandsetReport(string report) : base(report) { }
    }
}
