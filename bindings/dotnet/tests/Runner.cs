// A plain test runner: runs the [Test] methods of the named fixture classes
// (all when none is named), each on its own thread with a time limit, and
// ends with the line "N passed, M failed".
//   mono Tirzel.Tests.exe [Fixture...]
//   mono Tirzel.Tests.exe --child NAME ARGS...   (a child process of a test)
using System;
using System.Collections.Generic;
using System.Linq;
using System.Reflection;
using System.Threading;

namespace Tirzel.Tests
{
    [AttributeUsage(AttributeTargets.Method)]
    public sealed class TestAttribute : Attribute { }

    [AttributeUsage(AttributeTargets.Class)]
    public sealed class FixtureAttribute : Attribute { }

    public static class Runner
    {
        // A test that has not ended by then has hung: every wait inside a
        // test is bounded well below this.
        private static readonly TimeSpan Limit = TimeSpan.FromSeconds(120);

        public static int Main(string[] args)
        {
            if (args.Length > 0 && args[0] == "--child") return Children.Run(args.Skip(1).ToArray());
            var fixtures = Assembly.GetExecutingAssembly().GetTypes()
                .Where(t => t.GetCustomAttributes(typeof(FixtureAttribute), false).Length > 0)
                .Where(t => args.Length == 0 || args.Contains(t.Name))
                .OrderBy(t => t.Name).ToList();
            var unknown = args.Where(a => fixtures.All(t => t.Name != a)).ToList();
            if (unknown.Count > 0 || fixtures.Count == 0)
            {
                Console.Error.WriteLine("no fixture named " + string.Join(", ", unknown.ToArray()));
                return 2;
            }
            int passed = 0, failed = 0;
            foreach (Type fixture in fixtures)
                foreach (MethodInfo test in fixture.GetMethods(BindingFlags.Public | BindingFlags.Static)
                                                   .Where(m => m.GetCustomAttributes(typeof(TestAttribute), false).Length > 0))
                {
                    if (RunOne(fixture.Name + "." + test.Name, test)) ++passed;
                    else ++failed;
                }
            Console.WriteLine(passed + " passed, " + failed + " failed");
            return failed == 0 ? 0 : 1;
        }

        private static bool RunOne(string name, MethodInfo test)
        {
            Exception failure = null;
            var thread = new Thread(() =>
            {
                try
                {
                    test.Invoke(null, null);
                }
                catch (TargetInvocationException e)
                {
                    failure = e.InnerException;
                }
            });
            thread.IsBackground = true;
            var started = DateTime.UtcNow;
            thread.Start();
            if (!thread.Join(Limit))
            {
                Console.WriteLine("FAIL " + name + ": still running after " + Limit.TotalSeconds + " s");
                Console.Out.Flush();
                Environment.Exit(1);  // a hung test leaves threads and ports behind: the rest cannot run cleanly
            }
            double seconds = (DateTime.UtcNow - started).TotalSeconds;
            if (failure == null)
            {
                Console.WriteLine("ok   " + name + " (" + seconds.ToString("0.00") + " s)");
                return true;
            }
            Console.WriteLine("FAIL " + name + ": " + failure);
            return false;
        }
    }

    public sealed class AssertionException : Exception
    {
        public AssertionException(string message) : base(message) { }
    }

    public static class Assert
    {
        public static void True(bool condition, string what)
        {
            if (!condition) throw new AssertionException(what);
        }

        public static void Equal<T>(T expected, T actual, string what)
        {
            if (!EqualityComparer<T>.Default.Equals(expected, actual))
                throw new AssertionException(what + ": expected " + Show(expected) + ", got " + Show(actual));
        }

        // Null counts as empty.
        public static void SameItems<T>(IList<T> expected, IList<T> actual, string what)
        {
            expected = expected ?? new T[0];
            actual = actual ?? new T[0];
            Equal(expected.Count, actual.Count, what + " count");
            for (int i = 0; i < actual.Count; ++i) Equal(expected[i], actual[i], what + "[" + i + "]");
        }

        // The exception of exactly that type, whose message holds every text given.
        public static T Throws<T>(Action action, string what, params string[] messageHolds) where T : Exception
        {
            try
            {
                action();
            }
            catch (Exception e)
            {
                if (e.GetType() != typeof(T))
                    throw new AssertionException(what + ": expected " + typeof(T).Name + ", got " + e);
                foreach (string text in messageHolds)
                    if (e.Message.IndexOf(text, StringComparison.Ordinal) < 0)
                        throw new AssertionException(what + ": the message lacks '" + text + "': " + e.Message);
                return (T)e;
            }
            throw new AssertionException(what + ": expected " + typeof(T).Name + ", nothing was thrown");
        }

        private static string Show<T>(T value)
        {
            return value == null ? "null" : "'" + value + "'";
        }
    }
}
