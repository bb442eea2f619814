// The NAS server's pure rules: query decoding, path checks, kinds and MIME types, ranges, escaping, the page,
// the Date text and the order of a folder listing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "services/nas/nas_files.h"
#include "services/nas/nas_http.h"
#include "services/nas/nas_page.h"
#include "tests/services/nas/nas_peer.h"

namespace {

// Checks the server's rule functions by calling them directly, without starting a server. Most
// tests are tables: each row pairs an input with the wanted result, and the loop below runs them
// all with EXPECT, printing the input, so one bad row does not hide the others. Only the two
// listing tests create files, in TempTree folders through WriteFile. A change to a rule should
// come with a row here, since the rows also fix what happens to malformed input.
TEST(NasQuery, DecodingAndParameterLookup) {
  struct Row {
    const char* query;
    const char* key;
    // A std::string, so that the last row can want a single null byte; a plain C string would
    // compare as empty.
    std::string want;
  };
  // A broken escape is copied and decoding goes on after it: "%zz%41" keeps "%zz" and turns "%41"
  // into "A". An absent name and an empty value both give "", so the result cannot tell them
  // apart.
  const Row rows[] = {
      {"path=a%2Fb+c", "path", std::string("a/b c")},
      {"path=x%4", "path", "x%4"},            // a percent sign and one more byte stay as they are
      {"path=x%", "path", "x%"},
      {"path=%zz%41", "path", "%zzA"},
      {"path=%e6%8A%a5", "path", "\xE6\x8A\xA5"},  // hex digits of either case
      {"path=first&path=second", "path", "first"},
      {"Path=a&path=b", "path", "b"},            // names are case-sensitive
      {"path&x=1&path=c", "path", "c"},          // a piece without "=" is skipped
      {"p%61th=a", "path", ""},                  // names are not decoded
      {"other=1", "path", ""},
      {"", "path", ""},
      {"path=", "path", ""},
      {"path=a=b", "path", "a=b"},               // the value runs from the first "="
      {"path=%00", "path", std::string("\0", 1)},
  };
  for (const Row& r : rows) EXPECT_EQ(qm::QueryParam(r.query, r.key), r.want) << r.query;
}

TEST(NasPaths, TextCheckAndNormalisedRelativePath) {
  struct Row {
    // Carries its own length so that a null byte can sit inside: "ok.txt", the null and ".jpg"
    // make 11 bytes.
    std::string path;
    bool ok;
    const char* relative;
  };
  // Two dots in a row are refused wherever they stand, even inside a name such as "a..b.txt", and
  // so are control bytes and 0x7f. Repeated, leading and trailing separators vanish:
  // "/music//live/" becomes "music/live".
  const Row rows[] = {
      {"", true, ""},
      {"/", true, ""},
      {"/music//live/", true, "music/live"},
      {"\\\\music\\live", true, "music/live"},  // backslashes separate as well
      {"./a", true, "./a"},                     // "." names the folder itself
      {"..", false, ""},
      {"../x", false, ""},
      {"a/../b", false, ""},
      {"a..b.txt", false, ""},
      {"..\\windows", false, ""},
      {"c:/x", true, "c:/x"},  // a colon is a plain byte of a name here
      {"file.txt:stream", true, "file.txt:stream"},
      {std::string("ok.txt\0.jpg", 11), false, ""},
      {"line\nbreak", false, ""},
      {"tab\tname", false, ""},
      {"del\x7f", false, ""},
      {"报告 1.pdf", true, "报告 1.pdf"},
  };
  for (const Row& r : rows) {
    std::string full;
    std::string rel;
    EXPECT_EQ(qm::ResolveUnderRoot("/srv/nas", r.path, &full, &rel), r.ok) << r.path;
    // The outputs are compared for accepted paths only; nothing here fixes what they hold after a
    // refusal.
    if (r.ok) {
      EXPECT_EQ(rel, r.relative) << r.path;
      // The root itself comes back without a trailing slash; the slash is added only in front of a
      // non-empty relative path.
      EXPECT_EQ(full, rel.empty() ? std::string("/srv/nas") : "/srv/nas/" + rel) << r.path;
    }
  }
}

TEST(NasKinds, KindAndMimeTypeByExtension) {
  struct Row {
    const char* name;
    const char* kind;
    const char* mime;
  };
  // Kind and MIME type are separate answers: "a.avi" is a video but is sent as
  // application/octet-stream. Case is ignored and only the last extension counts, so
  // "archive.tar.gz" does not get the type of "a.tar". A leading dot as in ".env" or a bare
  // trailing dot gives no extension.
  const Row rows[] = {
      {"movie.MKV", "video", "video/x-matroska"},
      {"a.mp4", "video", "video/mp4"},
      {"a.m4v", "video", "video/mp4"},
      {"a.mov", "video", "video/quicktime"},
      {"a.webm", "video", "video/webm"},
      {"a.ts", "video", "video/mp2t"},
      {"a.3gp", "video", "video/3gpp"},
      {"a.avi", "video", "application/octet-stream"},
      {"a.wmv", "video", "application/octet-stream"},
      {"a.mp3", "audio", "audio/mpeg"},
      {"a.m4a", "audio", "audio/mp4"},
      {"a.aac", "audio", "audio/aac"},
      {"a.flac", "audio", "audio/flac"},
      {"a.wav", "audio", "audio/wav"},
      {"a.ogg", "audio", "audio/ogg"},
      {"a.opus", "audio", "audio/ogg"},
      {"a.wma", "audio", "audio/x-ms-wma"},
      {"a.ape", "audio", "application/octet-stream"},
      {"a.JPG", "image", "image/jpeg"},
      {"a.jpeg", "image", "image/jpeg"},
      {"a.png", "image", "image/png"},
      {"a.gif", "image", "image/gif"},
      {"a.webp", "image", "image/webp"},
      {"a.bmp", "image", "image/bmp"},
      {"a.heic", "image", "image/heic"},
      {"a.avif", "image", "image/avif"},
      {"a.txt", "text", "text/plain; charset=utf-8"},
      {"a.md", "text", "text/plain; charset=utf-8"},
      {"a.json", "text", "application/json"},
      {"a.log", "text", "application/octet-stream"},
      {"a.ini", "text", "application/octet-stream"},
      {"a.pdf", "pdf", "application/pdf"},
      {"a.zip", "archive", "application/zip"},
      {"a.7z", "archive", "application/x-7z-compressed"},
      {"a.rar", "archive", "application/vnd.rar"},
      {"a.tar", "archive", "application/x-tar"},
      {"archive.tar.gz", "archive", "application/octet-stream"},
      {"README", "file", "application/octet-stream"},
      {".env", "file", "application/octet-stream"},
      {"trailing.", "file", "application/octet-stream"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(qm::FileKind(r.name), r.kind) << r.name;
    EXPECT_EQ(qm::MimeType(r.name), r.mime) << r.name;
  }
}

TEST(NasRanges, SingleRangeRules) {
  struct Row {
    std::string head;
    int64_t size;
    bool partial;
    int64_t start;
    int64_t end;
  };
  // The heads are in lower case throughout, so this table does not cover a client's "RANGE:"; the
  // server test does.
  const std::string get = "get /raw?path=f http/1.1\r\nhost: x\r\n";
  // Both ends are inclusive. A suffix counts back from the end: -100 of 1000 bytes starts at 1000
  // - 100 = 900 and ends at 999. A suffix longer than the file is cut to the whole file and still
  // partial, but an explicit end past the last byte, as in 900-1000, drops the range. Every
  // dropped range reports 0 to size - 1, except that an empty file reports end 0, so end - start +
  // 1 is not its length.
  const Row rows[] = {
      {get + "range: bytes=100-199\r\n\r\n", 1000, true, 100, 199},
      {get + "range: bytes=0-\r\n\r\n", 1000, true, 0, 999},
      {get + "range: bytes=-100\r\n\r\n", 1000, true, 900, 999},
      {get + "range: bytes=-5000\r\n\r\n", 1000, true, 0, 999},
      {get + "range: bytes=900-1000\r\n\r\n", 1000, false, 0, 999},
      {get + "range: bytes=200-100\r\n\r\n", 1000, false, 0, 999},
      {get + "range: bytes=999-999\r\n\r\n", 1000, true, 999, 999},
      {get + "range: bytes=1000-\r\n\r\n", 1000, false, 0, 999},
      {get + "range: bytes=-0\r\n\r\n", 1000, false, 0, 999},
      {get + "range: bytes=--5\r\n\r\n", 1000, false, 0, 999},  // a sign is not a number
      {get + "range: bytes=x-9\r\n\r\n", 1000, true, 0, 9},     // a part that is not a number reads as 0
      {get + "range: bytes=5\r\n\r\n", 1000, false, 0, 999},
      {get + "range: items=0-9\r\n\r\n", 1000, false, 0, 999},
      {get + "range:bytes=0-9\r\n\r\n", 1000, false, 0, 999},   // the blank after the colon is required
      {get + "if-range: bytes=0-9\r\n\r\n", 1000, false, 0, 999},
      {get + "if-range: x\r\nrange: bytes=10-19\r\n\r\n", 1000, true, 10, 19},
      {get + "range: bytes=0-99999999999999999999999\r\n\r\n", 1000, false, 0, 999},
      {get + "range: bytes=0-9\r\n\r\n", 0, false, 0, 0},       // an empty file never has a range
      {get + "\r\n", 1000, false, 0, 999},
  };
  for (const Row& r : rows) {
    qm::NasByteRange range = qm::ParseRangeHeader(r.head, r.size);
    EXPECT_EQ(range.partial, r.partial) << r.head;
    EXPECT_EQ(range.start, r.start) << r.head;
    EXPECT_EQ(range.end, r.end) << r.head;
  }
}

TEST(NasEscapes, HtmlAndUrlEncoding) {
  // Each character is escaped once: "<" gives "&lt;". Replacing ampersands after the other
  // characters would turn that into "&amp;lt;".
  EXPECT_EQ(qm::HtmlEscape("A&B <i>\"x\" 'y'"), "A&amp;B &lt;i&gt;&quot;x&quot; &#39;y&#39;");
  // Encoding works on UTF-8 bytes, so each Chinese character becomes three escapes, and a blank
  // becomes %20, not a plus sign.
  EXPECT_EQ(qm::UrlEncode("报告 1.pdf"), "%E6%8A%A5%E5%91%8A%201.pdf");
  // The slash stays, so an encoded path keeps its folders. A plus sign must be escaped, because
  // QueryParam reads a bare one as a blank.
  EXPECT_EQ(qm::UrlEncode("a-b_c/d.e~f+g%"), "a-b_c/d.e%7Ef%2Bg%25");
}

TEST(NasPage, RenderedWithEscapedNameLabelAndFooter) {
  qm::NasSite site;
  site.name = "A&B <x>";
  site.templateLabel = "娱乐型";
  std::string page = qm::RenderNasPage(site);
  EXPECT_NE(page.find("<title>A&amp;B &lt;x&gt; · Quelmora NAS</title>"), std::string::npos);
  EXPECT_NE(page.find("<b>A&amp;B &lt;x&gt;</b>"), std::string::npos);
  EXPECT_NE(page.find("娱乐型 · 文件放进根目录就能共享"), std::string::npos);
  EXPECT_NE(page.find("只对Quelmora内的成员开放"), std::string::npos);
  EXPECT_EQ(page.find("__NAME__"), std::string::npos);
  EXPECT_EQ(page.find("__TPL__"), std::string::npos);
  EXPECT_EQ(page.find("__FOOT__"), std::string::npos);
  // Searches the whole page, so one place that inserts the name unescaped is enough to fail.
  EXPECT_EQ(page.find("A&B"), std::string::npos);

  // An empty name falls back to "NAS" in the title.
  site.name.clear();
  site.templateLabel = "__TPL__";  // a placeholder inside a value stays text
  page = qm::RenderNasPage(site);
  EXPECT_NE(page.find("<title>NAS · Quelmora NAS</title>"), std::string::npos);
  EXPECT_NE(page.find("__TPL__ · 文件放进根目录就能共享"), std::string::npos);
}

TEST(NasHttp, DateText) {
  std::string date = qm::HttpDate();
  // Shape "Sun, 06 Nov 1994 08:49:37 GMT": A = letter, 9 = digit, everything else literal.
  const std::string shape = "AAA, 99 AAA 9999 99:99:99 GMT";
  // Fatal, because the loop below indexes date by the positions of shape and would read past a
  // shorter text.
  ASSERT_EQ(date.size(), shape.size()) << date;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'A') {
      // The cast matters: std::isalpha is undefined for negative char values other than EOF.
      EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(date[i]))) << date;
    } else if (shape[i] == '9') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(date[i]))) << date;
    } else {
      EXPECT_EQ(date[i], shape[i]) << date;
    }
  }
  EXPECT_NE(std::string("SunMonTueWedThuFriSat").find(date.substr(0, 3)), std::string::npos) << date;
  // "Sun, 06 " is eight characters long, so the month starts at offset 8.
  EXPECT_NE(std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(date.substr(8, 3)), std::string::npos) << date;
}

TEST(NasListing, OrderKindsAndLeftOutEntries) {
  nastest::TempTree tree;
  nastest::TempTree outside;
  const std::string root = tree / "site";
  nastest::WriteFile(root + "/alpha.MP4", std::string(10, 'v'), 1700000000);
  nastest::WriteFile(root + "/beta.txt", "b", 1700000100);
  nastest::WriteFile(root + "/.env", "k=v", 1700000200);
  nastest::WriteFile(root + "/Zeta/inner.bin", "z");
  nastest::WriteFile(root + "/.git/config", "g");
  nastest::WriteFile(root + "/apple/x", "a");
  nastest::WriteFile(outside / "secret.txt", "secret");
  // This link leads out of the root and must be missing from the listing, like the dangling one
  // below; the link to beta.txt stays inside and is listed.
  ASSERT_EQ(symlink((outside / "secret.txt").c_str(), (root + "/escape.txt").c_str()), 0);
  ASSERT_EQ(symlink("beta.txt", (root + "/same.txt").c_str()), 0);
  ASSERT_EQ(symlink("missing", (root + "/dangling").c_str()), 0);

  std::vector<qm::NasListingEntry> entries;
  ASSERT_TRUE(qm::ListDirectory(root, "", &entries));
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name + ":" + e.kind);
  // Folders come before files, and case is ignored within each group, so "apple" precedes "Zeta".
  // The folder .git is left out while the file .env stays. A link takes its kind from its own
  // name.
  const std::vector<std::string> want = {"apple:dir", "Zeta:dir", ".env:file", "alpha.MP4:video", "beta.txt:text",
                                         "same.txt:text"};
  EXPECT_EQ(names, want);
  // Index 3 is alpha.MP4, after two folders and .env; its ten bytes and set time must come through
  // unchanged.
  EXPECT_EQ(entries[3].size, 10);
  EXPECT_EQ(entries[3].mtime, 1700000000);
  // A folder reports size 0, not the size the file system gives for it.
  EXPECT_EQ(entries[0].size, 0);
  EXPECT_FALSE(qm::ListDirectory(root, "nope", &entries));
}

// Names the file routes could not serve again are left out of the listing; the rest can be fetched as listed.
TEST(NasListing, OnlyNamesTheRoutesCanServeAreListed) {
  nastest::TempTree tree;
  const std::string root = tree / "site";
  struct Row {
    std::string name;
    bool listed;
  };
  // A backslash separates folders in a request, so "back\slash.txt" would be looked up as
  // slash.txt in a folder named back. The later rows are bytes that are not valid UTF-8: a lone
  // Latin-1 byte, an overlong slash, a surrogate and a character cut after two of its three bytes.
  // The last row fails the rule against two dots.
  const Row rows[] = {
      {"a:b.txt", true},
      {"报告 1.pdf", true},
      {"back\\slash.txt", false},
      {"line\nbreak.txt", false},
      {"tab\tname.txt", false},
      {"del\x7f.txt", false},
      {"latin1-\xe9t\xe9.txt", false},
      {"overlong-\xc0\xaf.txt", false},
      {"surrogate-\xed\xa0\x80.txt", false},
      {"cut-\xe6\x8a.txt", false},
      {"two..dots.txt", false},
  };
  for (const Row& r : rows) nastest::WriteFile(root + "/" + r.name, "x");
  nastest::WriteFile(root + "/dir:colon/inner:x.txt", "y");
  std::vector<qm::NasListingEntry> entries;
  ASSERT_TRUE(qm::ListDirectory(root, "", &entries));
  for (const Row& r : rows) {
    // Looks for membership, not an exact list, because the folder dir:colon is in the root as
    // well.
    bool found = std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.name == r.name; });
    EXPECT_EQ(found, r.listed) << r.name;
    // The name check must agree with the listing for each row; if the two drifted apart, a listed
    // file could be impossible to fetch.
    EXPECT_EQ(qm::IsServableName("", r.name), r.listed) << r.name;
  }
  // Emptied first, so the size check below counts this folder's entries whether the call appends
  // or replaces.
  entries.clear();
  ASSERT_TRUE(qm::ListDirectory(root, "dir:colon", &entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "inner:x.txt");
}

}  // namespace
