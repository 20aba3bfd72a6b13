// The panel page: its style and script inline under a fresh nonce, with
// what its first paint shows.
#include "api.h"
#include "handset_running.h"
#include "panel_assets.h"
#include "request.h"
#include "state_json.h"

namespace handset::control {

using nlohmann::json;

// The panel page, its style and script inline under a fresh nonce, so that
// the page's policy lets nothing else run and loads nothing from elsewhere.
Response Panel(const Context&) {
  unsigned char raw[16];
  if (!RandomBytes(raw, sizeof(raw))) return Api::Error(500, "no random source");
  std::string nonce = Hex(raw, sizeof(raw));
  std::string page = kPanelHtml;
  auto inline_ = [&](const std::string& tag, const std::string& replacement) {
    size_t at = page.find(tag);
    if (at != std::string::npos) page.replace(at, tag.size(), replacement);
  };
  inline_("<link rel=\"stylesheet\" href=\"panel.css\">", "<style nonce=\"" + nonce + "\">\n" + kPanelCss + "</style>");
  // What the first paint shows, so that it is never an empty page: the
  // state, the keys and the methods, as their routes answer them. A data
  // block, not a script; "<" escaped so that no text can end it.
  json initial = {{"methods", MethodsJson()}};
  if (std::shared_ptr<Handset> h = RunningHandset()) {
    initial["state"] = StateOf(*h);
    initial["keys"] = KeysOf(*h);
  }
  std::string data;
  for (char ch : initial.dump(-1, ' ', false, json::error_handler_t::replace)) {
    if (ch == '<') data += "\\u003c";
    else data += ch;
  }
  inline_("<script src=\"panel.js\"></script>", "<script type=\"application/json\" id=\"initial\" nonce=\"" + nonce +
                                                    "\">" + data + "</script>\n<script nonce=\"" + nonce + "\">\n" +
                                                    kPanelJs + "</script>");
  Response r;
  r.contentType = "text/html; charset=utf-8";
  r.body = std::move(page);
  r.headers = {
      {"Content-Security-Policy", "default-src 'none'; style-src 'nonce-" + nonce + "'; script-src 'nonce-" + nonce +
                                      "'; connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
                                      "form-action 'none'; frame-ancestors 'none'"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"}};
  return r;
}

}  // namespace handset::control
