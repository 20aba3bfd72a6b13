// The simulated hardware as a test drives it: the keyboard's slide, devices
// taken away and brought back, faults of a driver or of a platform function,
// registry values of every type, launches. Wrong arguments are refused
// before anything is called, with an ArgumentException type naming the
// parameter; a failure of the handset itself is a HandsetException carrying
// the C API's code and explanation.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Linq;
using System.Text;
using System.Threading;
using Handset.Interop.Simulation;

namespace Handset.Testing
{
    // The registry's roots, numbered as the handset's C API numbers them.
    public enum RegistryRoot
    {
        ClassesRoot = 0,
        CurrentUser = 1,
        LocalMachine = 2,
        Users = 3,
    }

    // The platform's value types; any other number is a type too.
    public enum RegistryValueType : uint
    {
        None = 0,
        String = 1,
        ExpandString = 2,
        Binary = 3,
        Dword = 4,
        DwordBigEndian = 5,
        Link = 6,
        MultiString = 7,
        ResourceList = 8,
        FullResourceDescriptor = 9,
        ResourceRequirementsList = 10,
        Qword = 11,
    }

    // A failure the handset reports: its code (HANDSET_ERR_...), the code's
    // name and the handset's own explanation.
    public sealed class HandsetException : Exception
    {
        public uint Code { get; private set; }
        public string CodeName { get; private set; }
        public string Text { get; private set; }

        public HandsetException(string function, uint code, string text)
            : base(string.Format("{0}: {1} ({2})", function, text, SimulatedHandset.ErrorName(code)))
        {
            Code = code;
            CodeName = SimulatedHandset.ErrorName(code);
            Text = text;
        }
    }

    // A value as the registry holds it: its type and bytes; Value reads it by
    // the type (uint, ulong, string, string[]; the bytes for any other type
    // and for bytes that make no value of their type).
    public sealed class RegistryValue
    {
        public RegistryValueType Type { get; private set; }
        public byte[] Data { get; private set; }

        public RegistryValue(RegistryValueType type, byte[] data)
        {
            if (data == null) throw new ArgumentNullException("data");
            Type = type;
            Data = (byte[])data.Clone();
        }

        // "REG_SZ" and so on, as the platform names the type; null for a number it names no type by.
        public string TypeName { get { return SimulatedHandset.ValueTypeName((uint)Type); } }

        public object Value
        {
            get
            {
                byte[] d = Data;
                switch (Type)
                {
                    case RegistryValueType.Dword:
                        if (d.Length == 4) return BitConverter.ToUInt32(d, 0);
                        break;
                    case RegistryValueType.DwordBigEndian:
                        if (d.Length == 4) return (uint)(d[0] << 24 | d[1] << 16 | d[2] << 8 | d[3]);
                        break;
                    case RegistryValueType.Qword:
                        if (d.Length == 8) return BitConverter.ToUInt64(d, 0);
                        break;
                    case RegistryValueType.String:
                    case RegistryValueType.ExpandString:
                        string[] one = Texts(d);
                        if (one != null && one.Length == 1) return one[0];
                        break;
                    case RegistryValueType.MultiString:
                        if (d.Length == 2 && d[0] == 0 && d[1] == 0) return new string[0];
                        if (d.Length >= 4 && d[d.Length - 1] == 0 && d[d.Length - 2] == 0)
                        {
                            string[] texts = Texts(d.Take(d.Length - 2).ToArray());
                            if (texts != null) return texts;
                        }
                        break;
                }
                return (byte[])d.Clone();
            }
        }

        // The zero-ended UTF-16LE texts of the bytes, or null when they hold none.
        static string[] Texts(byte[] d)
        {
            if (d.Length % 2 != 0 || d.Length < 2 || d[d.Length - 1] != 0 || d[d.Length - 2] != 0) return null;
            var texts = new List<string>();
            int start = 0;
            for (int i = 0; i < d.Length; i += 2)
            {
                if (d[i] != 0 || d[i + 1] != 0) continue;
                texts.Add(Encoding.Unicode.GetString(d, start, i - start));
                start = i + 2;
            }
            return texts.ToArray();
        }

        // The value of this type that `value` gives: an integer for the
        // number types, a string for the text types, strings for a
        // REG_MULTI_SZ, bytes for any other type.
        public static RegistryValue Of(RegistryValueType type, object value, string parameter = "value")
        {
            if (value == null) throw new ArgumentNullException(parameter);
            switch (type)
            {
                case RegistryValueType.Dword:
                case RegistryValueType.DwordBigEndian:
                {
                    uint n = (uint)Number(value, uint.MaxValue, type, parameter);
                    byte[] le = BitConverter.GetBytes(n);
                    return new RegistryValue(type, type == RegistryValueType.Dword ? le : le.Reverse().ToArray());
                }
                case RegistryValueType.Qword:
                    return new RegistryValue(type, BitConverter.GetBytes(Number(value, ulong.MaxValue, type, parameter)));
                case RegistryValueType.String:
                case RegistryValueType.ExpandString:
                {
                    string text = value as string;
                    if (text == null)
                        throw new ArgumentException(string.Format("a {0} is a string, not {1}", Name(type), value.GetType().Name), parameter);
                    if (text.IndexOf('\0') >= 0) throw new ArgumentException("a text holds no NUL", parameter);
                    return new RegistryValue(type, Encoding.Unicode.GetBytes(text + "\0"));
                }
                case RegistryValueType.MultiString:
                {
                    var texts = value as IEnumerable<string>;
                    if (texts == null || value is string)
                        throw new ArgumentException("a REG_MULTI_SZ is strings, not " + value.GetType().Name, parameter);
                    string[] list = texts.ToArray();
                    if (list.Any(t => t == null))
                        throw new ArgumentNullException(parameter, "a REG_MULTI_SZ holds no null text");
                    if (list.Any(t => t.Length == 0 || t.IndexOf('\0') >= 0))
                        throw new ArgumentException("each text of a REG_MULTI_SZ is not empty and holds no NUL", parameter);
                    return new RegistryValue(type, Encoding.Unicode.GetBytes(string.Concat(list.Select(t => t + "\0")) + "\0"));
                }
                default:
                {
                    byte[] bytes = value as byte[];
                    if (bytes == null)
                        throw new ArgumentException(string.Format("a value of type {0} is bytes, not {1}", Name(type), value.GetType().Name), parameter);
                    return new RegistryValue(type, bytes);
                }
            }
        }

        static ulong Number(object value, ulong max, RegistryValueType type, string parameter)
        {
            if (!(value is byte || value is sbyte || value is short || value is ushort || value is int || value is uint ||
                  value is long || value is ulong))
                throw new ArgumentException(string.Format("a {0} is an integer, not {1}", Name(type), value.GetType().Name), parameter);
            if (value is ulong ? (ulong)value > max : Convert.ToInt64(value, CultureInfo.InvariantCulture) < 0 ||
                                                      (ulong)Convert.ToInt64(value, CultureInfo.InvariantCulture) > max)
                throw new ArgumentOutOfRangeException(parameter, value, string.Format("a {0} is from 0 to {1}", Name(type), max));
            return Convert.ToUInt64(value, CultureInfo.InvariantCulture);
        }

        static string Name(RegistryValueType type) { return SimulatedHandset.ValueTypeName((uint)type) ?? ((uint)type).ToString(CultureInfo.InvariantCulture); }

        public override string ToString()
        {
            object v = Value;
            string shown = v is byte[] ? BitConverter.ToString((byte[])v).Replace('-', ' ').ToLowerInvariant()
                         : v is string[] ? "[" + string.Join(", ", ((string[])v).Select(t => "\"" + t + "\"")) + "]"
                         : v is string ? "\"" + v + "\"" : Convert.ToString(v, CultureInfo.InvariantCulture);
            return (TypeName ?? "type " + (uint)Type) + " " + shown;
        }
    }

    // The controls of a test's handset: the same methods, checks and
    // failures whether the handset runs in this process (the C API) or in a
    // child process (its endpoint). Each method checks its arguments here,
    // once, before the handset is asked.
    public abstract class HandsetControl
    {
        internal HandsetControl() { }

        // Whether the handset runs in a child process, reached over its endpoint.
        public abstract bool Spawned { get; }

        // Slides the hardware keyboard out (true) or in; every registered key event is signalled.
        public void SlideKeyboard(bool slideOut) { Slide(slideOut); }

        // How many key-notification registrations the keypad has received.
        public int KeyRegistrations { get { return ReadKeyRegistrations(); } }

        // Waits until the keypad has received at least `count` registrations
        // (a monitor waits once for each); TimeoutException when it has not in time.
        public void WaitForKeyRegistrations(int count, int timeoutMs = 10000)
        {
            if (count < 1) throw new ArgumentOutOfRangeException("count", count, "at least one registration");
            if (timeoutMs < 0) throw new ArgumentOutOfRangeException("timeoutMs", timeoutMs, "a time of 0 ms or more");
            DateTime deadline = DateTime.UtcNow.AddMilliseconds(timeoutMs);
            int made;
            while ((made = KeyRegistrations) < count)
            {
                if (DateTime.UtcNow > deadline)
                    throw new TimeoutException(string.Format("the keypad had {0} key registrations after {1} ms, not {2}", made, timeoutMs, count));
                Thread.Sleep(PollMs);
            }
        }

        // Takes a device away (its opens then fail) or brings it back; names as
        // the servers open them: "ZVU0:", "KBD1:", "\ZVR0:", "\ZVV0:".
        public void RemoveDevice(string device) { DeviceCall(device, () => ChangeDevice(device, false)); }
        public void RestoreDevice(string device) { DeviceCall(device, () => ChangeDevice(device, true)); }

        // The device answers requests with this control code (0: every
        // request) by waiting delayMs, then failing with `error` as the last
        // error (0: only slow), until cleared. A new fault replaces the old.
        public void SetFault(string device, uint error = 0, uint code = 0, uint delayMs = 0)
        {
            // The handset judges the fault ("an error, a delay or both"); its words are the refusal's.
            DeviceCall(device, () => Refusing(SimulatedHandset.ERR_INVALID_PARAMETER, "error", () => Fault(device, error, code, delayMs)));
        }

        public void ClearFault(string device) { DeviceCall(device, () => Fault(device, null, 0, 0)); }

        // Makes calls of a platform function ("CreateFileW", "DeviceIoControl",
        // "CreateEventW", "EventModify", "WaitForSingleObject",
        // "WaitForMultipleObjects", or "*" for any) fail with this last error:
        // `count` calls, after `skip` matching calls have passed. The fixture
        // clears these at the end of the test. In this process only: the
        // endpoint of a spawned handset has no route for it
        // (NotSupportedException).
        public void FailPlatformCall(string function, uint lastError, int count = 1, int skip = 0)
        {
            if (function == null) throw new ArgumentNullException("function");
            if (function.Length == 0) throw new ArgumentException("a platform function's name, or \"*\"", "function");
            if (count < 1) throw new ArgumentOutOfRangeException("count", count, "at least one call");
            if (skip < 0) throw new ArgumentOutOfRangeException("skip", skip, "0 or more calls");
            FailCall(function, lastError, (uint)count, (uint)skip);
        }

        public void ClearPlatformFaults() { FailCall(null, 0, 0, 0); }

        public uint GetDword(RegistryRoot root, string key, string name)
        {
            Where(root, key, name);
            return ReadDword(root, key, name);
        }

        public void SetDword(RegistryRoot root, string key, string name, uint value)
        {
            Where(root, key, name);
            WriteDword(root, key, name, value);
        }

        // A REG_SZ or REG_EXPAND_SZ (its %...% as written).
        public string GetString(RegistryRoot root, string key, string name)
        {
            Where(root, key, name);
            return ReadString(root, key, name);
        }

        public void SetString(RegistryRoot root, string key, string name, string value)
        {
            Where(root, key, name);
            if (value == null) throw new ArgumentNullException("value");
            if (value.IndexOf('\0') >= 0) throw new ArgumentException("a text holds no NUL", "value");
            WriteString(root, key, name, value);
        }

        // A value of any type, as the registry holds it.
        public RegistryValue GetValue(RegistryRoot root, string key, string name)
        {
            Where(root, key, name);
            return ReadValue(root, key, name);
        }

        // Sets a value of any type, creating its key when it is missing; see RegistryValue.Of.
        public void SetValue(RegistryRoot root, string key, string name, RegistryValueType type, object value)
        {
            Where(root, key, name);
            SetValue(root, key, name, RegistryValue.Of(type, value));
        }

        public void SetValue(RegistryRoot root, string key, string name, RegistryValue value)
        {
            Where(root, key, name);
            if (value == null) throw new ArgumentNullException("value");
            Refusing(SimulatedHandset.ERR_INVALID_PARAMETER, "value", () => WriteValue(root, key, name, value));
        }

        public void DeleteValue(RegistryRoot root, string key, string name)
        {
            Where(root, key, name);
            RemoveValue(root, key, name);
        }

        // Deletes a key with every key and value below it.
        public void DeleteKey(RegistryRoot root, string key)
        {
            Where(root, key, "");
            RemoveKey(root, key);
        }

        // The whole registry as export text.
        public string RegistryText() { return ReadRegistryText(); }

        // Saves the registry's changes to a profile, merging them into what is
        // on disk there. A spawned handset saves to its own profile only
        // (the test's ProfilePath).
        public void Save(string path)
        {
            if (path == null) throw new ArgumentNullException("path");
            if (path.Length == 0) throw new ArgumentException("a file's path", "path");
            SaveTo(path);
        }

        // How often the version driver has launched this application.
        public int LaunchCount(string app)
        {
            if (app == null) throw new ArgumentNullException("app");
            return ReadLaunchCount(app);
        }

        // The verifier's count of one kind, now. In this process only: the
        // endpoint of a spawned handset does not show the verifier
        // (NotSupportedException).
        public ulong VerifierCount(VerifierCount kind)
        {
            if (!Enum.IsDefined(typeof(VerifierCount), kind)) throw new ArgumentOutOfRangeException("kind", kind, "one of the verifier's kinds");
            return ReadVerifierCount(kind);
        }

        // What each handset does, once the arguments have passed. A failure
        // of the handset's own is a HandsetException with the C API's code
        // and words, whichever the door.
        internal virtual int PollMs { get { return 1; } }
        internal abstract void Slide(bool slideOut);
        internal abstract int ReadKeyRegistrations();
        internal abstract void ChangeDevice(string device, bool present);
        // A null error clears the device's fault.
        internal abstract void Fault(string device, uint? error, uint code, uint delayMs);
        // A null function clears every platform fault.
        internal abstract void FailCall(string function, uint lastError, uint count, uint skip);
        internal abstract uint ReadDword(RegistryRoot root, string key, string name);
        internal abstract void WriteDword(RegistryRoot root, string key, string name, uint value);
        internal abstract string ReadString(RegistryRoot root, string key, string name);
        internal abstract void WriteString(RegistryRoot root, string key, string name, string value);
        internal abstract RegistryValue ReadValue(RegistryRoot root, string key, string name);
        internal abstract void WriteValue(RegistryRoot root, string key, string name, RegistryValue value);
        internal abstract void RemoveValue(RegistryRoot root, string key, string name);
        internal abstract void RemoveKey(RegistryRoot root, string key);
        internal abstract string ReadRegistryText();
        internal abstract void SaveTo(string path);
        internal abstract int ReadLaunchCount(string app);
        internal abstract ulong ReadVerifierCount(VerifierCount kind);

        static void Where(RegistryRoot root, string key, string name)
        {
            if (SimulatedHandset.RootName((uint)root) == null)
                throw new ArgumentOutOfRangeException("root", root, "one of the registry's roots, " + string.Join(", ",
                    Enumerable.Range(0, 4).Select(i => i + " " + SimulatedHandset.RootName((uint)i, true))));
            if (key == null) throw new ArgumentNullException("key");
            if (name == null) throw new ArgumentNullException("name");
            // The C API would end the text at the NUL, the endpoint refuses it: refused here, the same for both.
            if (key.IndexOf('\0') >= 0) throw new ArgumentException("a key's path holds no NUL", "key");
            if (name.IndexOf('\0') >= 0) throw new ArgumentException("a value's name holds no NUL", "name");
        }

        // An unknown device is the caller's mistake: the handset's words, as an ArgumentException.
        static void DeviceCall(string device, Action call)
        {
            if (device == null) throw new ArgumentNullException("device");
            Refusing(SimulatedHandset.ERR_NOT_FOUND, "device", call);
        }

        static void Refusing(uint code, string parameter, Action call)
        {
            try { call(); }
            catch (HandsetException e)
            {
                if (e.Code != code) throw;
                throw new ArgumentException(e.Text, parameter);
            }
        }
    }

    // The handset of this process, through the C API.
    internal sealed class LocalControl : HandsetControl
    {
        public override bool Spawned { get { return false; } }

        internal override void Slide(bool slideOut) { Check("handset_slide_keyboard", SimulatedHandset.handset_slide_keyboard(slideOut ? 1 : 0)); }
        internal override int ReadKeyRegistrations() { return (int)SimulatedHandset.handset_key_registrations(); }

        internal override void ChangeDevice(string device, bool present)
        {
            if (present) Check("handset_restore_device", SimulatedHandset.handset_restore_device(device));
            else Check("handset_remove_device", SimulatedHandset.handset_remove_device(device));
        }

        internal override void Fault(string device, uint? error, uint code, uint delayMs)
        {
            if (error.HasValue) Check("handset_set_fault", SimulatedHandset.handset_set_fault(device, code, error.Value, delayMs));
            else Check("handset_clear_fault", SimulatedHandset.handset_clear_fault(device));
        }

        internal override void FailCall(string function, uint lastError, uint count, uint skip)
        {
            if (function == null) DebugOutput.ClearCallFaults();
            else DebugOutput.FailCall(function, lastError, count, skip);
        }

        internal override uint ReadDword(RegistryRoot root, string key, string name)
        {
            uint value;
            Check("handset_get_dword", SimulatedHandset.handset_get_dword((uint)root, key, name, out value));
            return value;
        }

        internal override void WriteDword(RegistryRoot root, string key, string name, uint value)
        {
            Check("handset_set_dword", SimulatedHandset.handset_set_dword((uint)root, key, name, value));
        }

        internal override string ReadString(RegistryRoot root, string key, string name)
        {
            string text;
            Check("handset_get_string", SimulatedHandset.GetString((uint)root, key, name, out text));
            return text;
        }

        internal override void WriteString(RegistryRoot root, string key, string name, string value)
        {
            Check("handset_set_string", SimulatedHandset.handset_set_string((uint)root, key, name, value));
        }

        internal override RegistryValue ReadValue(RegistryRoot root, string key, string name)
        {
            uint type;
            byte[] data;
            Check("handset_get_value", SimulatedHandset.GetValue((uint)root, key, name, out type, out data));
            return new RegistryValue((RegistryValueType)type, data);
        }

        internal override void WriteValue(RegistryRoot root, string key, string name, RegistryValue value)
        {
            Check("handset_set_value", SimulatedHandset.handset_set_value((uint)root, key, name, (uint)value.Type, value.Data, (UIntPtr)value.Data.Length));
        }

        internal override void RemoveValue(RegistryRoot root, string key, string name)
        {
            Check("handset_delete_value", SimulatedHandset.handset_delete_value((uint)root, key, name));
        }

        internal override void RemoveKey(RegistryRoot root, string key)
        {
            Check("handset_delete_key", SimulatedHandset.handset_delete_key((uint)root, key));
        }

        internal override string ReadRegistryText()
        {
            string text = SimulatedHandset.RegistryText();
            if (text == null) throw new HandsetException("handset_registry_text", SimulatedHandset.ERR_NOT_READY, "the handset is not running");
            return text;
        }

        internal override void SaveTo(string path)
        {
            string error;
            uint rc = SimulatedHandset.Save(path, out error);
            if (rc != SimulatedHandset.OK) throw new HandsetException("handset_save", rc, error);
        }

        internal override int ReadLaunchCount(string app) { return (int)SimulatedHandset.handset_launch_count(app); }
        internal override ulong ReadVerifierCount(VerifierCount kind) { return DebugOutput.Count(kind); }

        static void Check(string function, uint rc)
        {
            if (rc != SimulatedHandset.OK) throw new HandsetException(function, rc, SimulatedHandset.LastErrorText());
        }
    }
}
