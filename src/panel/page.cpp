// The page, its logo and the static folder they come from.
#include "panel/routes.h"
#include "panel/static_files.h"

namespace nuvra::panel {

namespace {

// Returns the bytes of a static file by name. When the options carry a static_file hook, only the
// hook is asked and the embedded files are never consulted. A hook that returns nothing for every
// name therefore makes the page, the logo and every folder entry missing.
std::optional<std::string_view> staticFile(const Env& env, std::string_view name) {
  if (env.opts.static_file) return env.opts.static_file(name);
  return EmbeddedFile(name);
}

// The headers and Content-Length must be set before WriteHeader(200) sends them. Content-Length is
// taken from the byte count, so an empty file is sent as "0". Callers that need Cache-Control set
// it before calling.
void writeFile(httpx::ResponseWriter& w, std::string_view type, std::string_view data) {
  w.Header().Set("Content-Type", type);
  w.Header().Set("Content-Length", std::to_string(data.size()));
  w.WriteHeader(200);
  (void)w.Write(data);
}

// Picks the content type by the first suffix that matches, in this order. For example "logo.png"
// gives "image/png", while "notes.txt" matches nothing and is sent as "application/octet-stream".
std::string_view typeByExtension(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".png")) return "image/png";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// Escapes the five characters that could end the quoted href attribute or open markup. This lets
// one escaped name serve as both the link target and the link text. For example a"b<c becomes
// a&#34;b&lt;c.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// A missing page is a server error (500), while a missing logo below is only a 404.
void servePage(Env& env, httpx::Request&, httpx::ResponseWriter& w, std::string_view) {
  auto page = staticFile(env, "panel.html");
  if (!page) return httpx::WriteError(w, "panel page missing", 500);
  w.Header().Set("Cache-Control", "no-cache");
  writeFile(w, "text/html; charset=utf-8", *page);
}

void serveLogo(Env& env, httpx::Request&, httpx::ResponseWriter& w, std::string_view) {
  auto logo = staticFile(env, "logo.png");
  if (!logo) return httpx::WriteError(w, "logo missing", 404);
  w.Header().Set("Cache-Control", "no-cache");
  writeFile(w, "image/png", *logo);
}

// The folder as a file tree rooted at "/": its files by name, "/" itself
// as a plain listing, nothing else.
void serveStatic(Env& env, httpx::Request& r, httpx::ResponseWriter& w, std::string_view) {
  // Set before the branch, so the listing, each file and the NotFound reply all carry no-cache.
  w.Header().Set("Cache-Control", "no-cache");
  if (r.path == "/") {
    std::string listing =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    // Names come from the embedded list but are kept only if staticFile still finds them. A hook
    // that hides a file drops it from the listing, and a file known only to the hook is not
    // listed.
    for (auto name : EmbeddedNames()) {
      if (!staticFile(env, name)) continue;
      const std::string n = htmlEscape(name);
      listing += "<a href=\"" + n + "\">" + n + "</a>\n";
    }
    listing += "</pre>\n";
    return writeFile(w, "text/html; charset=utf-8", listing);
  }
  // Drops the leading '/'. Only a non-empty name with no further '/' is looked up, so "/logo.png"
  // is served but "/a/logo.png" and "/" plus nothing fall through to NotFound.
  std::string_view name = r.path;
  name.remove_prefix(1);
  if (!name.empty() && name.find('/') == std::string_view::npos) {
    if (auto data = staticFile(env, name)) return writeFile(w, typeByExtension(name), *data);
  }
  httpx::NotFound(r, w);
}

}  // namespace nuvra::panel
