// Rendering of the NAS page from its template, and the HTML and URL escapes.
#include "services/nas/nas_page.h"

#include <cstdio>

namespace qm {
namespace {

// Fills the built-in template with one site's values and holds the two escapes, for HTML text and
// for URL paths. RenderNasPage escapes the values first, then pairs each mark with a pointer to
// its finished string; the pointers are not owning, so those strings must outlive the table.
struct Placeholder {
  const char* mark;
  const std::string* value;
};

}  // namespace

// Each input byte is looked at once, so the "&" of an inserted entity is not escaped again. UTF-8
// sequences pass intact because their bytes are all above ASCII.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string UrlEncode(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    // Where char is signed, a byte such as 0xE4 would reach "%02X" as a negative int and print
    // eight digits; unsigned it gives "%E4", which fits buf with its NUL.
    unsigned char u = static_cast<unsigned char>(c);
    bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
                u == '.' || u == '/' || u == '_';
    if (keep) {
      out.push_back(c);
    } else {
      char buf[4];
      snprintf(buf, sizeof buf, "%%%02X", u);
      out += buf;
    }
  }
  return out;
}

std::string RenderNasPage(const NasSite& site) {
  const std::string name = HtmlEscape(site.name.empty() ? std::string("NAS") : site.name);
  const std::string label = HtmlEscape(site.templateLabel);
  const std::string foot = "只对Quelmora内的成员开放";
  const Placeholder marks[] = {{"__NAME__", &name}, {"__TPL__", &label}, {"__FOOT__", &foot}};
  // One pass over the template: a placeholder text inside a site's name is not replaced again.
  const std::string tpl = NasPageTemplate;
  std::string page;
  page.reserve(tpl.size() + 256);
  size_t pos = 0;
  while (pos < tpl.size()) {
    bool replaced = false;
    if (tpl[pos] == '_') {
      for (const Placeholder& p : marks) {
        size_t len = std::char_traits<char>::length(p.mark);
        // Near the end compare sees only the remaining text, which is shorter than the mark and so
        // cannot match.
        if (tpl.compare(pos, len, p.mark) == 0) {
          page += *p.value;
          pos += len;
          replaced = true;
          break;
        }
      }
    }
    // Also taken by an underscore that starts no mark, so pos advances on every turn.
    if (!replaced) page.push_back(tpl[pos++]);
  }
  return page;
}

}  // namespace qm
