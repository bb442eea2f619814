// The NAS site's page: the built-in template, its rendering, and the escaping helpers the routes share.
#pragma once
#include <string>

#include "services/nas/nas_server.h"

namespace qm {

// The built-in page with the placeholders "__NAME__" (title and header), "__TPL__" and "__FOOT__".
extern const char NasPageTemplate[];

// Replaces & < > " and ' by their entities; other bytes are copied.
std::string HtmlEscape(const std::string& text);
// Keeps ASCII letters, digits, "-", ".", "/" and "_"; every other byte becomes "%" and two upper-case hex digits.
std::string UrlEncode(const std::string& text);
// The page for the site: its name (or "NAS") and template label escaped into the template.
std::string RenderNasPage(const NasSite& site);

}  // namespace qm
