// Record IDs and tag lists: short, lower-case, readable IDs made from a name
// and kept unique within one kind of record, and the tags of a
// comma-separated text. Pure functions; callers hold the server mutex while
// they read the record lists they pass in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

namespace gui {

// The slug of a name: "a"-"z", "0"-"9", "-" and "." kept, "A"-"Z" lower-cased,
// a blank and "_" made "-", everything else dropped; runs of "-" made one; "-"
// and "." trimmed at both ends. The fallback when nothing is left.
std::string slug(std::string_view text, std::string_view fallback);

// base when it is not taken, else the first of base-2, base-3, ... that is not.
template <class Taken>
std::string unique(const std::string& base, const Taken& isTaken) {
  std::string candidate = base;
  for (long n = 2; isTaken(candidate); ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

// Unique IDs among the records of one kind, from a name (fallbacks "host",
// "snippet" and "tunnel").
std::string uniqueHostID(std::string_view name, const std::vector<model::Host>& hosts);
std::string uniqueSnippetID(std::string_view name, const std::vector<model::Snippet>& snippets);
std::string uniqueTunnelID(std::string_view name, const std::vector<model::Tunnel>& tunnels);

// Why a host ID given for a new host is refused, or empty when it is taken.
// An ID is one path segment of "/api/hosts/{id}": one that no such path
// could name (blank, holding "/", or a dot segment that a browser folds out
// of the path) is refused. Empty means "make one", and is taken.
std::string_view hostIDRefusal(std::string_view id);

// The tags of a comma-separated text: each piece trimmed of white space,
// empty pieces dropped, case and duplicates kept.
std::vector<std::string> splitTags(std::string_view text);

}  // namespace gui
