// HTTP pieces of the NAS server: the response writer with its fixed headers, the Date text, and the query
// parsing of a request target.
#pragma once
#include <cstddef>
#include <string>

namespace qm {

// Sends all of data in send calls of at most 1 MiB (MSG_NOSIGNAL), counting every byte sent in the server's
// sentBytes. Returns false at the first send that fails or sends nothing.
bool NasSendAll(int socket, const char* data, size_t length);

// Writes one complete response: status line, Server, Date, Content-Type, Content-Length, Cache-Control,
// Connection, blank line, body.
void SendHttpResponse(int socket, int code, const std::string& statusText, const std::string& contentType,
                      const std::string& body);

// The current UTC time as "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate();

// The decoded value of the first "key=value" piece of the query whose name is key; empty without one.
std::string QueryParam(const std::string& query, const std::string& key);

// Percent escapes with two hexadecimal digits become their byte, "+" becomes a blank, all else is kept.
std::string UrlDecode(const std::string& text);

}  // namespace qm
