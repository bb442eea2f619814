// The NAS response writer, the Date text and the query decoding.
#include "services/nas/nas_http.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "services/nas/nas_constants.h"
#include "services/nas/nas_server.h"

namespace qm {

// Turns an answer into bytes on a socket and takes a request's query apart. SendHttpResponse
// builds the head in memory, dated by HttpDate, and passes head and then body to NasSendAll, which
// loops over short sends and adds each sent piece to the server's byte counter. QueryParam cuts
// the query while it is still encoded and runs UrlDecode on the value alone, so an escaped "&" or
// "=" inside a value stays data.
bool NasSendAll(int socket, const char* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    size_t piece = std::min(length - done, kNasSendPieceBytes);
    // MSG_NOSIGNAL: a browser that aborts a download must not end the process with SIGPIPE.
    ssize_t n = send(socket, data + done, piece, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    AddNasSentBytes(static_cast<uint64_t>(n));
    done += static_cast<size_t>(n);
  }
  return true;
}

// Content-Length counts the body's bytes, not its characters. statusText and contentType enter the
// head as they are, so neither may hold a line break.
void SendHttpResponse(int socket, int code, const std::string& statusText, const std::string& contentType,
                      const std::string& body) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 " + std::to_string(code) + " " + statusText + "\r\n";
  head += "Server: Quelmora-NAS\r\n";
  head += "Date: " + HttpDate() + "\r\n";
  head += "Content-Type: " + contentType + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Cache-Control: no-store\r\n";
  head += "Connection: close\r\n";
  head += "\r\n";
  // Without a complete head the body would be read as garbage, so a failed send ends the answer
  // here.
  if (!NasSendAll(socket, head.data(), head.size())) return;
  NasSendAll(socket, body.data(), body.size());
}

std::string HttpDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(nullptr);
  struct tm t {};
  gmtime_r(&now, &t);
  char buf[64];
  // The fixed English tables keep the text independent of the process locale; tm_mon 10 and
  // tm_year 94 give "Nov 1994".
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday % 7], t.tm_mday,
           kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

std::string QueryParam(const std::string& query, const std::string& key) {
  size_t pos = 0;
  // "<=" admits the empty piece after a trailing "&"; it has no "=" and is passed over.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    size_t end = amp == std::string::npos ? query.size() : amp;
    std::string piece = query.substr(pos, end - pos);
    size_t eq = piece.find('=');
    if (eq != std::string::npos && piece.compare(0, eq, key) == 0 && eq == key.size()) {
      return UrlDecode(piece.substr(eq + 1));
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return std::string();
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UrlDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: "%2F" gives 2 * 16 + 15 = 47, "/", while a final "%2"
    // is copied unchanged.
    if (c == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // The loop's own step adds the third character. Output is not decoded again, so "%252F"
        // ends as "%2F".
        i += 2;
        continue;
      }
      out.push_back(c);
    } else if (c == '+') {
      // A real plus sign has to arrive as "%2B", which is what the page's encodeURIComponent
      // sends.
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace qm
