// The two unguarded routes: the page's files and the completion catalogue,
// both served from the files built into the executable.
#include <string>
#include <vector>

#include "gui/transport/assets.h"
#include "gui/transport/server.h"

namespace gui {

namespace {

// The path with "." and ".." segments and repeated slashes resolved, rooted.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  for (auto seg : detail::splitPath(p)) {
    // Empty segments (from repeated or trailing slashes) and "." are skipped. A ".." pops the last
    // kept segment, and at the top there is nothing to pop, so "/../x" becomes "/x".
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  // With no segments left, e.g. for "" or "/..", the result is "/". Callers strip the leading
  // slash to get an asset name.
  return out.empty() ? "/" : out;
}

std::string_view contentType(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},            {".svg", "image/svg+xml"},
      {".png", "image/png"},                    {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},                 {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},    {".map", "application/json"},
      {".gz", "application/gzip"},
  };
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  // The dot must come after the last slash, so "a.b/c" has no extension. Names with no listed
  // extension are served as application/octet-stream.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    auto ext = name.substr(dot);
    for (auto [e, t] : types)
      if (e == ext) return t;
  }
  return "application/octet-stream";
}

// A redirect relative to the request's path, keeping its query (the token).
void localRedirect(Reply& w, Request& r, std::string to) {
  auto target = r.target();
  // Everything from the first '?' is appended, so "?token=t" is carried over to the new location.
  if (auto q = target.find('?'); q != std::string_view::npos) to += target.substr(q);
  w.header("Location", to);
  w.status(301);
}

std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

void serveFile(Reply& w, const assets::File& f) {
  w.header("Content-Type", contentType(f.path()));
  w.status(200);
  w.write(f.bytes());
}

}  // namespace

void servePageFiles(Reply& w, Request& r) {
  auto target = r.target();
  auto decoded = unescapePath(target.substr(0, target.find('?')));
  if (!decoded) return httpError(w, 400, "400 Bad Request");
  std::string urlPath = *decoded;
  // Asking for index.html by name redirects to "./", its folder, so each page is reached under one
  // URL.
  if (urlPath.ends_with("/index.html")) return localRedirect(w, r, "./");

  // cleanPath is always rooted; substr(1) drops that slash, so "/" becomes "", the root folder.
  std::string name = cleanPath(urlPath).substr(1);
  if (const auto* f = assets::find(name)) {
    // A file requested with a trailing slash, e.g. "/app.js/", redirects to "../app.js", which
    // resolves back to "/app.js".
    if (urlPath.ends_with('/')) return localRedirect(w, r, "../" + std::string(baseName(urlPath)));
    return serveFile(w, *f);
  }
  if (assets::isDir(name)) {
    // A folder requested without a slash, e.g. "/vendor", redirects to "vendor/", so relative
    // links in its index resolve under it.
    if (!urlPath.ends_with('/')) return localRedirect(w, r, std::string(baseName(urlPath)) + "/");
    // A folder serves its index.html; folders without one are not listed.
    if (const auto* index = assets::find(name.empty() ? "index.html" : name + "/index.html"))
      return serveFile(w, *index);
  }
  httpError(w, 404, "404 page not found");
}

void serveCatalogue(Reply& w, Request& r) {
  const auto* f = assets::find("specs/specs.json.gz");
  // The catalogue is sent still compressed; the gzip Content-Encoding tells the client to unpack
  // it.
  if (f == nullptr) return httpError(w, 404, "no specs");
  w.header("Content-Type", "application/json");
  w.header("Content-Encoding", "gzip");
  w.header("Cache-Control", "max-age=86400");
  w.status(200);
  w.write(f->bytes());
}

}  // namespace gui
