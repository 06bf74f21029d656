// A lenient URL split in the way configuration texts have always been
// read: a scheme when the text starts with one, an authority after "//",
// the path unescaped, query and fragment cut off. Relative references and
// bare paths parse too; a text that cannot be a URL does not.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlane::option {

struct URLParts {
  std::string scheme;  // lower case; empty for a reference without one
  std::string host;    // the authority's host with its port, unescaped
  std::string path;    // unescaped; empty for an opaque URL ("c:\x")
};

// Nothing when the text is no URL (a control byte, a bad escape, a leading
// ":", a colon in the first segment of a relative path, a bad port).
std::optional<URLParts> ParseURLParts(std::string_view text);

}  // namespace quorlane::option
