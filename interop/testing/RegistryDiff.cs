// What a test changed in the registry, value by value, each line naming the
// value's key: the handset's export text before and after, grouped by key
// and compared. The values are shown as the export text writes them, so the
// report reads like the profile.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Text;

namespace Handset.Testing
{
    public static class RegistryDiff
    {
        // One line a change:
        //   added   HKEY_CURRENT_USER\Software\Demo: "N"=dword:00000007
        //   changed HKEY_LOCAL_MACHINE\...\Keypad: "IsSlideOut"=dword:00000000 -> dword:00000001
        //   removed HKEY_...: "Old"="text"
        //   added key HKEY_..., removed key HKEY_... (for a key with no values)
        public static IList<string> Changes(string before, string after)
        {
            if (before == null) throw new ArgumentNullException("before");
            if (after == null) throw new ArgumentNullException("after");
            List<string> order;
            var was = Keys(before, out order);
            List<string> newOrder;
            var now = Keys(after, out newOrder);
            var changes = new List<string>();
            foreach (string key in order.Concat(newOrder.Where(k => !was.ContainsKey(k))))
            {
                List<KeyValuePair<string, string>> a, b;
                bool hadKey = was.TryGetValue(key, out a), hasKey = now.TryGetValue(key, out b);
                a = a ?? new List<KeyValuePair<string, string>>();
                b = b ?? new List<KeyValuePair<string, string>>();
                var oldValues = ByName(a);
                var newValues = ByName(b);
                if (!hadKey && b.Count == 0) changes.Add("added key " + key);
                foreach (var v in a)
                {
                    string data;
                    if (!newValues.TryGetValue(v.Key, out data)) changes.Add(string.Format("removed {0}: {1}={2}", key, v.Key, v.Value));
                    else if (data != v.Value) changes.Add(string.Format("changed {0}: {1}={2} -> {3}", key, v.Key, v.Value, data));
                }
                foreach (var v in b.Where(v => !oldValues.ContainsKey(v.Key)))
                    changes.Add(string.Format("added {0}: {1}={2}", key, v.Key, v.Value));
                if (!hasKey && a.Count == 0) changes.Add("removed key " + key);
            }
            return changes;
        }

        // Each key of an export text in order, with its values as (the name as
        // written, "@" for the default value; the data as written, continued
        // lines joined).
        static Dictionary<string, List<KeyValuePair<string, string>>> Keys(string text, out List<string> order)
        {
            var keys = new Dictionary<string, List<KeyValuePair<string, string>>>(StringComparer.OrdinalIgnoreCase);
            order = new List<string>();
            List<KeyValuePair<string, string>> current = null;
            string[] lines = text.Replace("\r\n", "\n").Split('\n');
            for (int i = 0; i < lines.Length; i++)
            {
                string line = lines[i].Trim();
                while (line.EndsWith("\\", StringComparison.Ordinal) && IsValueLine(line) && i + 1 < lines.Length)
                    line = line.Substring(0, line.Length - 1) + lines[++i].Trim();
                if (line.Length == 0 || line[0] == ';') continue;
                if (line[0] == '[' && line.EndsWith("]", StringComparison.Ordinal))
                {
                    string key = line.Substring(1, line.Length - 2);
                    if (!keys.TryGetValue(key, out current))
                    {
                        keys[key] = current = new List<KeyValuePair<string, string>>();
                        order.Add(key);
                    }
                    continue;
                }
                int equals = NameEnd(line);
                if (current == null || equals < 0) continue;
                current.Add(new KeyValuePair<string, string>(line.Substring(0, equals), line.Substring(equals + 1)));
            }
            return keys;
        }

        // Names as the registry compares them: without regard to case.
        static Dictionary<string, string> ByName(IEnumerable<KeyValuePair<string, string>> values)
        {
            var byName = new Dictionary<string, string>(StringComparer.OrdinalIgnoreCase);
            foreach (var v in values) byName[v.Key] = v.Value;
            return byName;
        }

        static bool IsValueLine(string line) { return line.Length > 0 && (line[0] == '"' || line[0] == '@'); }

        // Where the '=' after a value's name stands: past "@" or past the
        // quoted name with its \" and \\ escapes; -1 for a line that is no value.
        static int NameEnd(string line)
        {
            if (line.StartsWith("@=", StringComparison.Ordinal)) return 1;
            if (line.Length == 0 || line[0] != '"') return -1;
            for (int i = 1; i < line.Length; i++)
            {
                if (line[i] == '\\') { i++; continue; }
                if (line[i] == '"') return i + 1 < line.Length && line[i + 1] == '=' ? i + 1 : -1;
            }
            return -1;
        }
    }
}
