// HTTP to a spawned handset's control endpoint: the URL taken by the
// handset's one rule (loopback only, so the token never leaves this
// machine), the token in a header, JSON both ways through the JSON mapping of
// System.Runtime.Serialization. A refusal of the handset's own carries its C
// API code by name and is thrown as the in-process handset throws it
// (HandsetException); any other is the endpoint's (HandsetEndpointException).
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Net;
using System.Runtime.Serialization.Json;
using System.Text;
using System.Xml;
using Handset.Interop.Simulation;

namespace Handset.Testing
{
    // The endpoint refused or failed a request for a reason of its own, or
    // could not be reached (Status 0).
    public sealed class HandsetEndpointException : Exception
    {
        public int Status { get; private set; }

        public HandsetEndpointException(string what, int status, string message)
            : base(status == 0 ? what + ": " + message : string.Format("{0}: {1} ({2})", what, message, status))
        {
            Status = status;
        }
    }

    internal sealed class Endpoint
    {
        // How long one answer may take; a blocking call's deadline lies within it.
        internal const int AnswerTimeoutMs = 120000;
        internal const int WaitDeadlineMs = 110000;

        readonly string token;

        public string Host { get; private set; }
        public int Port { get; private set; }

        public Endpoint(string url)
        {
            string host, tokenText;
            int port;
            SimulatedHandset.ParseUrl(url, out host, out port, out tokenText);
            Host = host;
            Port = port;
            token = tokenText;
        }

        // A request made ready: the token, no proxy (a proxy would see the
        // token), kept-alive connections, no 100-continue round trip.
        public HttpWebRequest Request(string method, string path, IDictionary<string, string> query, int timeoutMs)
        {
            string target = path;
            if (query != null && query.Count > 0)
                target += "?" + string.Join("&", query.Select(q => Uri.EscapeDataString(q.Key) + "=" + Uri.EscapeDataString(q.Value)));
            var request = (HttpWebRequest)WebRequest.Create(string.Format(CultureInfo.InvariantCulture, "http://{0}:{1}{2}", Host, Port, target));
            request.Method = method;
            request.Proxy = null;
            request.KeepAlive = true;
            request.Timeout = timeoutMs;
            request.ReadWriteTimeout = timeoutMs;
            request.Headers[HttpRequestHeader.Authorization] = "Bearer " + token;
            request.ServicePoint.Expect100Continue = false;
            request.ServicePoint.UseNagleAlgorithm = false;
            // A blocking call and the log stream each hold a connection.
            request.ServicePoint.ConnectionLimit = 64;
            return request;
        }

        // The status and body of one request; the body is JSON when not bytes.
        public KeyValuePair<int, byte[]> Send(string method, string path, IDictionary<string, string> query = null, object body = null,
            int timeoutMs = AnswerTimeoutMs)
        {
            byte[] data = body == null ? null : body as byte[] ?? Testing.Json.Write(body);
            for (int attempt = 0;; attempt++)
            {
                HttpWebRequest request = Request(method, path, query, timeoutMs);
                try
                {
                    if (data != null)
                    {
                        request.ContentType = body is byte[] ? "text/plain" : "application/json";
                        request.ContentLength = data.Length;
                        using (Stream s = request.GetRequestStream()) s.Write(data, 0, data.Length);
                    }
                    using (var response = (HttpWebResponse)request.GetResponse())
                        return new KeyValuePair<int, byte[]>((int)response.StatusCode, ReadAll(response));
                }
                catch (WebException e)
                {
                    var response = e.Response as HttpWebResponse;
                    if (response != null)
                        using (response)
                            return new KeyValuePair<int, byte[]>((int)response.StatusCode, ReadAll(response));
                    // A kept-alive connection the endpoint closed while idle is
                    // made anew once; the request never reached it.
                    if (attempt == 0 && (e.Status == WebExceptionStatus.KeepAliveFailure || e.Status == WebExceptionStatus.ConnectionClosed))
                        continue;
                    throw new HandsetEndpointException(method + " " + path, 0,
                        string.Format("the endpoint at {0}:{1} cannot be reached: {2}", Host, Port, e.Message));
                }
            }
        }

        static byte[] ReadAll(HttpWebResponse response)
        {
            using (Stream s = response.GetResponseStream())
            using (var copy = new MemoryStream())
            {
                s.CopyTo(copy);
                return copy.ToArray();
            }
        }

        // The JSON answer of a request the handset's function `function`
        // stands for; a refusal thrown as that function's.
        public Dictionary<string, object> Json(string method, string path, string function, IDictionary<string, string> query = null,
            object body = null, int timeoutMs = AnswerTimeoutMs)
        {
            KeyValuePair<int, byte[]> answer = Send(method, path, query, body, timeoutMs);
            if (answer.Key != 200) throw Refusal(method + " " + path, function, answer.Key, answer.Value);
            return (Dictionary<string, object>)Testing.Json.Read(answer.Value);
        }

        // A refusal of the handset's own as the C API's HandsetException, any
        // other as the endpoint's.
        public static Exception Refusal(string what, string function, int status, byte[] payload)
        {
            string message = null, name = null;
            try
            {
                var answer = Testing.Json.Read(payload) as Dictionary<string, object>;
                if (answer != null)
                {
                    message = answer.ContainsKey("error") ? answer["error"] as string : null;
                    name = answer.ContainsKey("code") ? answer["code"] as string : null;
                }
            }
            catch (Exception e)
            {
                if (!(e is XmlException || e is FormatException || e is InvalidCastException)) throw;
            }
            if (message == null) message = Encoding.UTF8.GetString(payload);
            uint? code = name == null ? null : SimulatedHandset.ErrorCode(name);
            if (code.HasValue) return new HandsetException(function, code.Value, message);
            return new HandsetEndpointException(what, status, message);
        }
    }

    // JSON as plain objects: an object is a Dictionary<string, object>, an
    // array a List<object>, a number its text as decimal (an integer as
    // long or ulong when asked through Json.Number), a string, a bool or null.
    internal static class Json
    {
        public static object Read(byte[] json)
        {
            using (XmlDictionaryReader reader = JsonReaderWriterFactory.CreateJsonReader(json, XmlDictionaryReaderQuotas.Max))
            {
                var document = new XmlDocument();
                document.Load(reader);
                return Value(document.DocumentElement);
            }
        }

        static object Value(XmlElement element)
        {
            switch (element.GetAttribute("type"))
            {
                case "object":
                    var fields = new Dictionary<string, object>();
                    foreach (XmlElement child in element.ChildNodes.OfType<XmlElement>())
                        fields[child.HasAttribute("item") ? child.GetAttribute("item") : child.LocalName] = Value(child);
                    return fields;
                case "array": return element.ChildNodes.OfType<XmlElement>().Select(Value).ToList();
                case "number": return decimal.Parse(element.InnerText, NumberStyles.Float, CultureInfo.InvariantCulture);
                case "boolean": return element.InnerText == "true";
                case "null": return null;
                default: return element.InnerText;
            }
        }

        // A whole number of the answer; FormatException for anything else.
        public static ulong Number(object value)
        {
            if (!(value is decimal) || (decimal)value != decimal.Truncate((decimal)value) || (decimal)value < 0)
                throw new FormatException("the endpoint's answer holds " + (value ?? "null") + " where a whole number belongs");
            return (ulong)(decimal)value;
        }

        public static byte[] Write(object value)
        {
            using (var bytes = new MemoryStream())
            {
                using (XmlDictionaryWriter writer = JsonReaderWriterFactory.CreateJsonWriter(bytes, new UTF8Encoding(false), false))
                {
                    Element(writer, "root", value);
                    writer.Flush();
                }
                return bytes.ToArray();
            }
        }

        static void Element(XmlDictionaryWriter writer, string name, object value)
        {
            writer.WriteStartElement(name);
            var fields = value as IDictionary<string, object>;
            var list = value as System.Collections.IEnumerable;
            if (value == null) writer.WriteAttributeString("type", "null");
            else if (fields != null)
            {
                writer.WriteAttributeString("type", "object");
                foreach (var field in fields) Element(writer, field.Key, field.Value);
            }
            else if (value is string)
            {
                writer.WriteAttributeString("type", "string");
                writer.WriteString((string)value);
            }
            else if (value is bool)
            {
                writer.WriteAttributeString("type", "boolean");
                writer.WriteString((bool)value ? "true" : "false");
            }
            else if (list != null)
            {
                writer.WriteAttributeString("type", "array");
                foreach (object item in list) Element(writer, "item", item);
            }
            else
            {
                writer.WriteAttributeString("type", "number");
                writer.WriteString(Convert.ToString(value, CultureInfo.InvariantCulture));
            }
            writer.WriteEndElement();
        }
    }
}
