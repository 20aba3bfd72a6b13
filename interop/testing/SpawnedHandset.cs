// A handset in a child process: "handset serve --monitor off --parent PID"
// (so that it ends with this process, however this process ends) on the
// test's profile copy, its URL the first line of its output, its other
// output read to the end and its last lines kept; and its debug output
// (GET /api/log) on a thread of its own. Ended with SIGTERM, which the
// command takes as Ctrl-C (the profile saved, exit 0), and waited for.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Net;
using System.Runtime.InteropServices;
using System.Threading;

namespace Handset.Testing
{
    internal sealed class SpawnedHandset
    {
        // How long the command may take to print its URL, and to end.
        const int StartTimeoutMs = 30000;
        const int EndTimeoutMs = 10000;
        const int OutputLines = 200;
        const int SIGTERM = 15;

        [DllImport("libc.so.6", SetLastError = true)] static extern int kill(int pid, int signal);

        readonly Process process;
        readonly Queue<string> output = new Queue<string>();
        readonly ManualResetEvent urlSeen = new ManualResetEvent(false);
        string url;

        public Endpoint Endpoint { get; private set; }
        public Process Process { get { return process; } }
        public string Command { get; private set; }

        // The handset command: $HANDSET_COMMAND when it is set (the only place
        // then looked at), else "handset" beside this library.
        public static string FindCommand()
        {
            string configured = Environment.GetEnvironmentVariable("HANDSET_COMMAND");
            string where, path;
            if (!string.IsNullOrEmpty(configured))
            {
                where = "$HANDSET_COMMAND";
                path = configured;
            }
            else
            {
                where = "beside Handset.Testing.dll";
                path = Path.Combine(Path.GetDirectoryName(typeof(SpawnedHandset).Assembly.Location), "handset");
            }
            if (File.Exists(path)) return path;
            throw new FileNotFoundException(string.Format(
                "the handset command for a spawned handset was not found; tried {0}: {1}. Build it (./dev demo) and set HANDSET_COMMAND to its path",
                where, path), path);
        }

        public SpawnedHandset(string profile)
        {
            Command = FindCommand();
            var start = new ProcessStartInfo(Command)
            {
                UseShellExecute = false,
                RedirectStandardInput = true,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
                Arguments = string.Join(" ", new[] { "serve", "--listen", "127.0.0.1:0", "--parent", Process.GetCurrentProcess().Id.ToString(), "--monitor", "off" }
                                                 .Concat(profile == null ? new string[0] : new[] { "--registry", profile })
                                                 .Select(Quote)),
            };
            // The endpoint is the one asked for here, not one from this process's environment.
            start.EnvironmentVariables.Remove("HANDSET_CONTROL");
            process = Process.Start(start);
            process.StandardInput.Close();
            var stdout = new Thread(() => Drain(process.StandardOutput, true)) { IsBackground = true, Name = "handset serve stdout" };
            var stderr = new Thread(() => Drain(process.StandardError, false)) { IsBackground = true, Name = "handset serve stderr" };
            stdout.Start();
            stderr.Start();
            urlSeen.WaitOne(StartTimeoutMs);
            if (url == null || !url.StartsWith("http://", StringComparison.Ordinal))
            {
                End();
                string said = string.Join(" / ", new[] { url ?? "" }.Concat(Output)).Trim(' ', '/');
                throw new InvalidOperationException(string.Format("{0} serve did not print its endpoint's URL: {1}", Command,
                    said.Length > 0 ? said : "no output"));
            }
            Endpoint = new Endpoint(url);
        }

        static string Quote(string argument) { return "\"" + argument.Replace("\\", "\\\\").Replace("\"", "\\\"") + "\""; }

        void Drain(StreamReader reader, bool first)
        {
            try
            {
                string line;
                while ((line = reader.ReadLine()) != null)
                {
                    if (first)
                    {
                        url = line;
                        first = false;
                        urlSeen.Set();
                        continue;
                    }
                    lock (output)
                    {
                        output.Enqueue(line);
                        while (output.Count > OutputLines) output.Dequeue();
                    }
                }
            }
            catch (IOException) { }
            catch (ObjectDisposedException) { }
            finally
            {
                if (first) urlSeen.Set();
            }
        }

        // The last lines the command wrote (after its URL).
        public List<string> Output { get { lock (output) return output.ToList(); } }

        // Ends the process as Ctrl-C ends it, and waits for it and its output;
        // its exit status (-1 when it had to be killed).
        public int End()
        {
            if (!process.HasExited)
            {
                kill(process.Id, SIGTERM);
                if (!process.WaitForExit(EndTimeoutMs))
                {
                    try { process.Kill(); }
                    catch (InvalidOperationException) { }
                    process.WaitForExit();
                    return -1;
                }
            }
            process.WaitForExit();  // and its output read to the end
            return process.ExitCode;
        }
    }

    // The handset's debug output (GET /api/log) on a thread of its own. Lines
    // written after the subscription (the backlog of earlier lines is left
    // out) are the session's; a mark (a debug line of a text of this stream's
    // own, written through the call route) comes back after every line
    // written before it, so a mark that is seen makes the lines whole up to
    // then. Marks are in no list.
    internal sealed class LogStream
    {
        readonly HttpWebResponse response;
        readonly Thread thread;
        readonly string prefix = "csharp log mark " + Guid.NewGuid().ToString("N") + " ";
        readonly List<string> lines = new List<string>();
        readonly Dictionary<string, ManualResetEvent> marks = new Dictionary<string, ManualResetEvent>();
        int nextMark;
        string failed;

        // Lines the endpoint dropped for this client because it read too slowly.
        public long Dropped { get; private set; }

        public LogStream(Endpoint endpoint)
        {
            HttpWebRequest request = endpoint.Request("GET", "/api/log", null, Timeout.Infinite);
            request.KeepAlive = false;
            try { response = (HttpWebResponse)request.GetResponse(); }
            catch (WebException e)
            {
                throw new HandsetEndpointException("GET /api/log", e.Response is HttpWebResponse ? (int)((HttpWebResponse)e.Response).StatusCode : 0, e.Message);
            }
            // Subscribed: every line from here on reaches this stream.
            thread = new Thread(Run) { IsBackground = true, Name = "handset log stream" };
            thread.Start();
        }

        void Run()
        {
            try
            {
                using (var reader = new StreamReader(response.GetResponseStream(), new System.Text.UTF8Encoding(false)))
                {
                    string line, eventName = "message";
                    var data = new List<string>();
                    while ((line = reader.ReadLine()) != null)
                    {
                        if (line.Length == 0)
                        {
                            if (data.Count > 0) Event(eventName, string.Join("\n", data));
                            eventName = "message";
                            data.Clear();
                        }
                        else if (line.StartsWith("event:", StringComparison.Ordinal)) eventName = line.Substring(6).Trim();
                        else if (line.StartsWith("data:", StringComparison.Ordinal)) data.Add(line.Substring(5).TrimStart(' '));
                    }
                }
            }
            catch (Exception e)
            {
                lock (lines) failed = e.Message;
            }
            finally
            {
                lock (lines)
                {
                    failed = failed ?? "the endpoint ended the stream";
                    foreach (var done in marks.Values) done.Set();
                }
            }
        }

        void Event(string name, string data)
        {
            Dictionary<string, object> fields;
            try { fields = Json.Read(System.Text.Encoding.UTF8.GetBytes(data)) as Dictionary<string, object>; }
            catch (System.Xml.XmlException) { return; }
            if (fields == null) return;
            lock (lines)
            {
                if (name == "dropped")
                {
                    if (fields.ContainsKey("dropped")) Dropped += (long)Json.Number(fields["dropped"]);
                    return;
                }
                if (fields.ContainsKey("backlog") && Equals(fields["backlog"], true)) return;
                string text = fields.ContainsKey("text") ? fields["text"] as string ?? "" : "";
                ManualResetEvent done;
                if (text.StartsWith(prefix, StringComparison.Ordinal))
                {
                    if (marks.TryGetValue(text, out done))
                    {
                        marks.Remove(text);
                        done.Set();
                    }
                    return;
                }
                lines.Add(text);
            }
        }

        // Every line of the session so far, once a mark written through
        // `write` has come back.
        public List<string> Sync(Action<string> write)
        {
            string mark;
            var done = new ManualResetEvent(false);
            lock (lines)
            {
                mark = prefix + nextMark++;
                marks[mark] = done;
            }
            write(mark);
            bool seen = done.WaitOne(30000);
            lock (lines)
            {
                if (!seen || marks.ContainsKey(mark))
                    throw new HandsetEndpointException("GET /api/log", 0, "the debug output's stream ended or fell behind: " +
                        (failed ?? "the log's mark did not come back within 30 s"));
                return lines.ToList();
            }
        }

        // Every line the stream brought, once it has ended (the handset's end
        // ends it) or after `timeoutMs`.
        public List<string> Finish(int timeoutMs)
        {
            Ended = thread.Join(timeoutMs);
            if (!Ended)
            {
                response.Close();
                thread.Join(timeoutMs);
            }
            lock (lines) return lines.ToList();
        }

        // Whether the stream came to its end by itself at Finish.
        public bool Ended { get; private set; }

        public void Close() { response.Close(); }
    }
}
