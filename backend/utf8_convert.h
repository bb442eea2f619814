// Conversions between the console's UTF-16 text (QString) and the UTF-8 bytes of the pipe, the engine and files.
#pragma once
#include <QString>
#include <string>

// UTF-16 text to UTF-8 bytes; an empty text gives an empty string. A lone surrogate becomes U+FFFD.
std::string CStringToUtf8String(const QString& text);

// UTF-8 bytes to UTF-16 text, all of them (zero bytes included); empty gives empty. Byte sequences that are not
// UTF-8 become U+FFFD, as the system conversion for the UTF-8 code page does.
QString Utf8ToCString(const std::string& utf8);
