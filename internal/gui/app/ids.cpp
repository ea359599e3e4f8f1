/*
 * Builds record IDs and splits tag text. slug folds a name into lower-case ASCII letters, digits,
 * dots and single dashes, falling back when nothing is left. uniqueID gathers the IDs already in
 * one record list and hands the slug to unique, which appends -2, -3 and so on until the ID is
 * free. The three public wrappers differ only in their fallback. hostIDRefusal checks an ID the
 * user supplies, and splitTags cuts comma-separated text.
 */
#include "gui/app/ids.h"

#include <unordered_set>

#include "errs/utf8.h"

namespace gui {

std::string slug(std::string_view text, std::string_view fallback) {
  std::string out;
  out.reserve(text.size());
  // Bytes outside ASCII belong to characters that are dropped whole, and an
  // invalid byte is dropped the same way.
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.') {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == '-' || c == ' ' || c == '_') {
      // A dash is added only when the last byte written is not already one, so "a - _ b" becomes
      // "a-b". A dot breaks a run, so "a.-b" keeps its dash.
      if (out.empty() || out.back() != '-') out += '-';
    }
  }
  // Trimming happens after folding, so "-.-a.-" comes out as "a". The fallback is returned as
  // given and is not slugged itself.
  std::string_view s = out;
  while (!s.empty() && (s.front() == '-' || s.front() == '.')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '-' || s.back() == '.')) s.remove_suffix(1);
  return s.empty() ? std::string(fallback) : std::string(s);
}

namespace {

template <class Record>
std::string uniqueID(std::string_view name, std::string_view fallback, const std::vector<Record>& records) {
  // The views point into the records' own IDs, so they stay valid only while records is unchanged
  // during this call.
  std::unordered_set<std::string_view> taken;
  for (const auto& r : records) taken.insert(r.ID);
  return unique(slug(name, fallback), [&](const std::string& id) { return taken.contains(id); });
}

}  // namespace

std::string uniqueHostID(std::string_view name, const std::vector<model::Host>& hosts) {
  return uniqueID(name, "host", hosts);
}

std::string uniqueSnippetID(std::string_view name, const std::vector<model::Snippet>& snippets) {
  return uniqueID(name, "snippet", snippets);
}

std::string uniqueTunnelID(std::string_view name, const std::vector<model::Tunnel>& tunnels) {
  return uniqueID(name, "tunnel", tunnels);
}

std::string_view hostIDRefusal(std::string_view id) {
  // An empty ID is not refused, since it means one should be made.
  if (id.empty()) return {};
  if (errs::utf8::TrimSpace(id).empty() || id.find('/') != std::string_view::npos)
    return "A host ID cannot be blank or contain \"/\".";
  if (id == "." || id == "..") return "A host ID cannot be \".\" or \"..\".";
  return {};
}

std::vector<std::string> splitTags(std::string_view text) {
  std::vector<std::string> tags;
  while (true) {
    auto comma = text.find(',');
    auto piece = errs::utf8::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) tags.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    // A trailing comma leaves an empty last piece, which is dropped, so " , " yields no tags.
    text.remove_prefix(comma + 1);
  }
  return tags;
}

}  // namespace gui
