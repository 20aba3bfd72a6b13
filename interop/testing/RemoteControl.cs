// A spawned handset's controls and servers, over its endpoint's routes: the
// same methods as in this process, with the same results and failures (the
// endpoint's refusals carry the C API's code and words). The servers' objects
// implement IQuillonLink and IHivegate, each call a POST /api/call whose
// HRESULT and out-parameters are the server's; an out-parameter the server
// did not write keeps the caller's value, as it does in this process.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Text;
using Handset.Interop;
using Handset.Interop.Simulation;

namespace Handset.Testing
{
    internal sealed class RemoteControl : HandsetControl
    {
        readonly Endpoint endpoint;
        readonly string profile;
        Dictionary<string, object> table;

        public RemoteControl(Endpoint endpoint, string profile)
        {
            this.endpoint = endpoint;
            this.profile = profile;
        }

        public override bool Spawned { get { return true; } }
        internal override int PollMs { get { return 5; } }

        // The endpoint's method table, with the registry's roots and value fields.
        internal Dictionary<string, object> Table
        {
            get { return table ?? (table = endpoint.Json("GET", "/api/methods", "handset_methods")); }
        }

        Dictionary<string, object> State() { return endpoint.Json("GET", "/api/state", "handset_state"); }

        internal override void Slide(bool slideOut) { Post("/api/keyboard", "handset_slide_keyboard", Fields("out", slideOut)); }

        internal override int ReadKeyRegistrations()
        {
            return (int)Json.Number(((Dictionary<string, object>)State()["keyNotifications"])["made"]);
        }

        internal override void ChangeDevice(string device, bool present)
        {
            if (present) Post("/api/devices/restore", "handset_restore_device", Fields("name", device));
            else Post("/api/devices/remove", "handset_remove_device", Fields("name", device));
        }

        internal override void Fault(string device, uint? error, uint code, uint delayMs)
        {
            if (error.HasValue)
                Post("/api/devices/fault", "handset_set_fault", Fields("name", device, "error", error.Value, "code", code, "delayMs", delayMs));
            else Post("/api/devices/fault", "handset_clear_fault", Fields("name", device, "clear", true));
        }

        internal override void FailCall(string function, uint lastError, uint count, uint skip)
        {
            if (function == null) return;  // nothing was set
            throw new NotSupportedException("FailPlatformCall: the platform's functions fail only in this process; a spawned handset's endpoint has no route for it");
        }

        internal override ulong ReadVerifierCount(VerifierCount kind)
        {
            throw new NotSupportedException("VerifierCount: a spawned handset's endpoint does not show the platform's verifier");
        }

        Dictionary<string, string> Where(RegistryRoot root, string key, string name)
        {
            var query = new Dictionary<string, string> { { "root", SimulatedHandset.RootName((uint)root, true) }, { "key", key } };
            if (name != null) query["name"] = name;
            return query;
        }

        Dictionary<string, object> Value(RegistryRoot root, string key, string name, string function, string readAs)
        {
            Dictionary<string, string> query = Where(root, key, name);
            if (readAs != null) query["as"] = readAs;
            return endpoint.Json("GET", "/api/registry/value", function, query);
        }

        void Put(RegistryRoot root, string key, string name, string function, params object[] fields)
        {
            Dictionary<string, object> body = Fields("root", SimulatedHandset.RootName((uint)root, true), "key", key, "name", name);
            foreach (var field in Fields(fields)) body[field.Key] = field.Value;
            endpoint.Json("PUT", "/api/registry/value", function, null, body);
        }

        internal override uint ReadDword(RegistryRoot root, string key, string name)
        {
            return (uint)Json.Number(Value(root, key, name, "handset_get_dword", "dword")["dword"]);
        }

        internal override void WriteDword(RegistryRoot root, string key, string name, uint value) { Put(root, key, name, "handset_set_dword", "dword", value); }

        internal override string ReadString(RegistryRoot root, string key, string name)
        {
            return (string)Value(root, key, name, "handset_get_string", "string")["string"];
        }

        internal override void WriteString(RegistryRoot root, string key, string name, string value) { Put(root, key, name, "handset_set_string", "string", value); }

        // A value's one field by its type, as the endpoint's table of value
        // fields names it; "hex" with the type for any other.
        internal override RegistryValue ReadValue(RegistryRoot root, string key, string name)
        {
            Dictionary<string, object> answer = Value(root, key, name, "handset_get_value", null);
            foreach (var field in ValueFields())
                if (field.Value != "hex" && answer.ContainsKey(field.Value))
                {
                    object v = answer[field.Value];
                    var list = v as List<object>;
                    if (list != null) v = list.Cast<string>().ToArray();
                    else if (v is decimal) v = Json.Number(v);
                    return RegistryValue.Of((RegistryValueType)field.Key, v, "the endpoint's answer");
                }
            object type = answer["type"];
            uint number = type is string ? TypeNumber((string)type) : (uint)Json.Number(type);
            return new RegistryValue((RegistryValueType)number, Hex((string)answer["hex"]));
        }

        // The bytes as they are, with their type: the same value the C API sets.
        internal override void WriteValue(RegistryRoot root, string key, string name, RegistryValue value)
        {
            Put(root, key, name, "handset_set_value", "type", (uint)value.Type, "hex", BitConverter.ToString(value.Data).Replace("-", "").ToLowerInvariant());
        }

        Dictionary<uint, string> ValueFields()
        {
            return ((List<object>)Table["valueFields"]).Cast<Dictionary<string, object>>()
                .ToDictionary(f => (uint)Json.Number(f["type"]), f => (string)f["field"]);
        }

        static uint TypeNumber(string name)
        {
            foreach (RegistryValueType type in Enum.GetValues(typeof(RegistryValueType)))
                if (SimulatedHandset.ValueTypeName((uint)type) == name) return (uint)type;
            throw new FormatException("the endpoint's answer names a value type of no number: " + name);
        }

        static byte[] Hex(string text)
        {
            var bytes = new byte[text.Length / 2];
            for (int i = 0; i < bytes.Length; i++) bytes[i] = Convert.ToByte(text.Substring(2 * i, 2), 16);
            return bytes;
        }

        internal override void RemoveValue(RegistryRoot root, string key, string name)
        {
            endpoint.Json("DELETE", "/api/registry/value", "handset_delete_value", Where(root, key, name));
        }

        internal override void RemoveKey(RegistryRoot root, string key)
        {
            endpoint.Json("DELETE", "/api/registry/key", "handset_delete_key", Where(root, key, null));
        }

        internal override string ReadRegistryText()
        {
            KeyValuePair<int, byte[]> answer = endpoint.Send("GET", "/api/registry");
            if (answer.Key != 200) throw Endpoint.Refusal("GET /api/registry", "handset_registry_text", answer.Key, answer.Value);
            return Encoding.UTF8.GetString(answer.Value);
        }

        // At once, to the handset's own profile; another path cannot be given
        // to a spawned handset.
        internal override void SaveTo(string path)
        {
            if (profile == null || Path.GetFullPath(path) != Path.GetFullPath(profile))
                throw new ArgumentException(string.Format("a spawned handset saves to its own profile ({0}), not to {1}", profile ?? "it has none", path), "path");
            Post("/api/save", "handset_save", new Dictionary<string, object>());
        }

        internal override int ReadLaunchCount(string app)
        {
            var launches = (Dictionary<string, object>)State()["launches"];
            return launches.ContainsKey(app) ? (int)Json.Number(launches[app]) : 0;
        }

        void Post(string path, string function, Dictionary<string, object> body) { endpoint.Json("POST", path, function, null, body); }

        internal static Dictionary<string, object> Fields(params object[] namesAndValues)
        {
            var fields = new Dictionary<string, object>();
            for (int i = 0; i + 1 < namesAndValues.Length; i += 2) fields[(string)namesAndValues[i]] = namesAndValues[i + 1];
            return fields;
        }

        // One call of a server's method through POST /api/call: the HRESULT,
        // and the out-parameters the server wrote, in the order of the
        // method's table.
        internal int Call(string server, string method, object[] args, out object[] outs, out bool[] written)
        {
            // The server sees a text up to its first NUL, as it does in this process.
            object[] sent = args.Select(a => a is string && ((string)a).IndexOf('\0') >= 0 ? ((string)a).Substring(0, ((string)a).IndexOf('\0')) : a).ToArray();
            Dictionary<string, object> body = Fields("server", server, "method", method, "args", sent);
            // The wait ends at a slide, EndEvent or the handset's stop, as in
            // this process, or at the latest within the answer's time.
            if (method == "WaitEvent_QWERTY") body["deadlineMs"] = Endpoint.WaitDeadlineMs;
            Dictionary<string, object> answer = endpoint.Json("POST", "/api/call", "call", null, body);
            var list = (List<object>)answer["out"];
            outs = new object[list.Count];
            written = new bool[list.Count];
            for (int i = 0; i < list.Count; i++)
            {
                var o = (Dictionary<string, object>)list[i];
                written[i] = o.ContainsKey("written") && Equals(o["written"], true);
                if (written[i]) outs[i] = o["value"];
            }
            var hresult = (Dictionary<string, object>)answer["hresult"];
            decimal value = (decimal)hresult["value"];
            return value < 0 ? (int)value : unchecked((int)(uint)value);
        }
    }

    // What both remote servers share: the calls, and the state of a released object.
    internal abstract class RemoteServer
    {
        readonly RemoteControl control;
        readonly string server;
        volatile bool released;

        protected RemoteServer(RemoteControl control, string server)
        {
            this.control = control;
            this.server = server;
        }

        // As a released runtime callable wrapper does, a released object refuses every call.
        public void Release() { released = true; }

        protected int Call(string method, object[] args, out object[] outs, out bool[] written)
        {
            if (released) throw new InvalidComObjectException("COM object that has been separated from its underlying RCW cannot be used.");
            return control.Call(server, method, args, out outs, out written);
        }

        // Out-parameter `i` as a word: the server's, else the caller's.
        protected static void Word(object[] outs, bool[] written, int i, ref uint value)
        {
            if (written[i]) value = (uint)Json.Number(outs[i]);
        }

        protected static uint Word(object[] outs, bool[] written, int i)
        {
            uint value = 0;
            Word(outs, written, i, ref value);
            return value;
        }

        protected static int Long(object[] outs, bool[] written, int i)
        {
            if (!written[i]) return 0;
            decimal n = (decimal)outs[i];
            return (int)n;
        }

        // A text out-parameter: the server's text, else the caller's buffer as it was.
        protected static void Text(object[] outs, bool[] written, int i, StringBuilder buffer)
        {
            if (!written[i] || buffer == null) return;
            buffer.Length = 0;
            buffer.Append((string)outs[i]);
        }
    }

    internal sealed class RemoteQuillonLink : RemoteServer, IQuillonLink
    {
        public RemoteQuillonLink(RemoteControl control) : base(control, "quillonlink") { }

        public int GetSensor(uint dwSensorType, ref uint pEnable, ref uint pResult)
        {
            object[] o;
            bool[] w;
            int hr = Call("GetSensor", new object[] { dwSensorType }, out o, out w);
            Word(o, w, 0, ref pEnable);
            Word(o, w, 1, ref pResult);
            return hr;
        }

        public int SetSensor(uint dwSensorType, uint dwEnable, ref uint pResult)
        {
            object[] o;
            bool[] w;
            int hr = Call("SetSensor", new object[] { dwSensorType, dwEnable }, out o, out w);
            Word(o, w, 0, ref pResult);
            return hr;
        }

        public int WaitEvent_QWERTY(out uint pError, out uint pSlideOut)
        {
            object[] o;
            bool[] w;
            int hr = Call("WaitEvent_QWERTY", new object[0], out o, out w);
            pError = Word(o, w, 0);
            pSlideOut = Word(o, w, 1);
            return hr;
        }

        public int StartEvent(out uint pError)
        {
            object[] o;
            bool[] w;
            int hr = Call("StartEvent", new object[0], out o, out w);
            pError = Word(o, w, 0);
            return hr;
        }

        public int EndEvent(out uint pError)
        {
            object[] o;
            bool[] w;
            int hr = Call("EndEvent", new object[0], out o, out w);
            pError = Word(o, w, 0);
            return hr;
        }

        public int IOCTL_RegRead_DeviceInfo(out uint pError, ref DEVICE_INFO pInfo)
        {
            object[] o;
            bool[] w;
            int hr = Call("IOCTL_RegRead_DeviceInfo", new object[0], out o, out w);
            pError = Word(o, w, 0);
            Word(o, w, 1, ref pInfo.dwDeviceType);
            Word(o, w, 2, ref pInfo.dwCustomerType);
            Word(o, w, 3, ref pInfo.dwHasKeyboard);
            Word(o, w, 4, ref pInfo.dwHasDualSpeaker);
            return hr;
        }

        public int IOCTL_RegRead_QWERTYSlide(out uint pError, out uint pValue)
        {
            object[] o;
            bool[] w;
            int hr = Call("IOCTL_RegRead_QWERTYSlide", new object[0], out o, out w);
            pError = Word(o, w, 0);
            pValue = Word(o, w, 1);
            return hr;
        }

        public int DebugOutput(string pszText)
        {
            object[] o;
            bool[] w;
            return Call("DebugOutput", new object[] { pszText }, out o, out w);
        }
    }

    internal sealed class RemoteHivegate : RemoteServer, IHivegate
    {
        public RemoteHivegate(RemoteControl control) : base(control, "hivegate") { }

        public int RegistryGetDword(uint dwRootIndex, string pszSubKey, string pszValueName, ref uint pValue, ref uint pResult)
        {
            object[] o;
            bool[] w;
            int hr = Call("RegistryGetDword", new object[] { dwRootIndex, pszSubKey, pszValueName }, out o, out w);
            Word(o, w, 0, ref pValue);
            Word(o, w, 1, ref pResult);
            return hr;
        }

        public int RegistrySetDword(uint dwRootIndex, string pszSubKey, string pszValueName, uint dwValue, ref uint pResult)
        {
            object[] o;
            bool[] w;
            int hr = Call("RegistrySetDword", new object[] { dwRootIndex, pszSubKey, pszValueName, dwValue }, out o, out w);
            Word(o, w, 0, ref pResult);
            return hr;
        }

        public int RegistryGetString(uint dwRootIndex, string pszSubKey, string pszValueName, StringBuilder pszValue, ref uint pResult)
        {
            object[] o;
            bool[] w;
            int hr = Call("RegistryGetString", new object[] { dwRootIndex, pszSubKey, pszValueName }, out o, out w);
            Text(o, w, 0, pszValue);
            Word(o, w, 1, ref pResult);
            return hr;
        }

        public int RegistrySetString(uint dwRootIndex, string pszSubKey, string pszValueName, string pszValue, ref uint pResult)
        {
            object[] o;
            bool[] w;
            int hr = Call("RegistrySetString", new object[] { dwRootIndex, pszSubKey, pszValueName, pszValue }, out o, out w);
            Word(o, w, 0, ref pResult);
            return hr;
        }

        public int Initialize(out int pCount)
        {
            object[] o;
            bool[] w;
            int hr = Call("Initialize", new object[0], out o, out w);
            pCount = Long(o, w, 0);
            return hr;
        }

        public int Uninitialize(out int pCount)
        {
            object[] o;
            bool[] w;
            int hr = Call("Uninitialize", new object[0], out o, out w);
            pCount = Long(o, w, 0);
            return hr;
        }

        public int QueryDriverDword(out uint pValue)
        {
            object[] o;
            bool[] w;
            int hr = Call("QueryDriverDword", new object[0], out o, out w);
            pValue = Word(o, w, 0);
            return hr;
        }

        public int GetVersionInfo(string pszSearchKey, StringBuilder pszData, ref uint pResult)
        {
            object[] o;
            bool[] w;
            int hr = Call("GetVersionInfo", new object[] { pszSearchKey }, out o, out w);
            Text(o, w, 0, pszData);
            Word(o, w, 1, ref pResult);
            return hr;
        }

        public int IsAPNeedUpdate(string pszApp, ref uint pExist)
        {
            object[] o;
            bool[] w;
            int hr = Call("IsAPNeedUpdate", new object[] { pszApp }, out o, out w);
            Word(o, w, 0, ref pExist);
            return hr;
        }

        public int LaunchAP(string pszApp, ref uint pResult)
        {
            object[] o;
            bool[] w;
            int hr = Call("LaunchAP", new object[] { pszApp }, out o, out w);
            Word(o, w, 0, ref pResult);
            return hr;
        }
    }
}
