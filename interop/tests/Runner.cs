// A small test runner: every public static method marked [Test] in this
// assembly runs once; a failed Check or an exception fails it. Ends with the
// line "N passed, N failed" and exit status 1 on any failure.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Reflection;

namespace Handset.Interop.Tests
{
    [AttributeUsage(AttributeTargets.Method)]
    public sealed class TestAttribute : Attribute { }

    public sealed class CheckFailed : Exception
    {
        public CheckFailed(string message) : base(message) { }
    }

    public static class Check
    {
        public static void Equal<T>(T expected, T actual, string what)
        {
            if (!EqualityComparer<T>.Default.Equals(expected, actual))
                throw new CheckFailed(string.Format("{0}: expected {1}, got {2}", what, Show(expected), Show(actual)));
        }

        public static void True(bool condition, string what)
        {
            if (!condition) throw new CheckFailed(what);
        }

        public static void Lines(IList<string> expected, IList<string> actual, string what)
        {
            if (!expected.SequenceEqual(actual))
                throw new CheckFailed(string.Format("{0}:\n  expected:\n    {1}\n  got:\n    {2}", what,
                    string.Join("\n    ", expected), string.Join("\n    ", actual)));
        }

        static string Show<T>(T value)
        {
            if (value is int) return string.Format("0x{0:X8}", value);
            return value == null ? "null" : value.ToString();
        }
    }

    public static class Runner
    {
        public static int Main(string[] args)
        {
            Fixture.LibraryDirectory = args.Length > 0 ? args[0] : ".";
            var tests = typeof(Runner).Assembly.GetTypes()
                .SelectMany(t => t.GetMethods(BindingFlags.Public | BindingFlags.Static))
                .Where(m => m.GetCustomAttributes(typeof(TestAttribute), false).Length > 0)
                .OrderBy(m => m.DeclaringType.Name).ThenBy(m => m.MetadataToken)
                .ToList();
            int passed = 0, failed = 0;
            foreach (MethodInfo test in tests)
            {
                string name = test.DeclaringType.Name + "." + test.Name;
                try
                {
                    Fixture.SetUp();
                    test.Invoke(null, null);
                    Fixture.TearDown();
                    Console.WriteLine("[ PASS ] " + name);
                    passed++;
                }
                catch (Exception e)
                {
                    Exception inner = e is TargetInvocationException && e.InnerException != null ? e.InnerException : e;
                    Console.WriteLine("[ FAIL ] " + name + "\n  " + inner.Message.Replace("\n", "\n  "));
                    if (!(inner is CheckFailed)) Console.WriteLine(inner.StackTrace);
                    failed++;
                    Fixture.Recover();
                }
            }
            Console.WriteLine("{0} passed, {1} failed", passed, failed);
            return failed == 0 ? 0 : 1;
        }
    }
}
