// The desktop settings file: a table of file texts and what each gives, the exact bytes written, and the
// autostart entry's text.
#include <gtest/gtest.h>

#include "console/mainwnd/desktop_settings.h"

namespace {

// Checks the desktop settings code in both directions: file text goes through ParseDesktopSettings
// into a DesktopSettings, and a DesktopSettings goes through FormatDesktopSettings into bytes
// compared exactly. Round trips then feed the written bytes back to the parser, so the two
// functions must agree on keys, order and line ends. Parsing fills a struct the caller passes in,
// so what that struct held beforehand matters. The autostart entry's text is checked separately,
// with and without characters that need quoting. The tests share no state; expected texts with
// Chinese characters are decoded from UTF-8.
QString U(const char* utf8) { return QString::fromUtf8(utf8); }

TEST(DesktopSettingsTest, ParseTable) {
  struct Case {
    const char* name;
    const char* text;
    DesktopSettings want;
  };
  const DesktopSettings defaults;
  // The braced values follow the member order: folder, port, maximize, autostart, topmost, light
  // theme. So {false, true, false, true} after the port means autostart and light theme are on.
  const Case cases[] = {
      {"empty file", "", defaults},
      {"all six, CRLF",
       "receiveDir=/srv/in\r\nrdpPort=19973\r\nrdpMaximize=1\r\nautoStart=1\r\ntopmost=1\r\ntheme=light\r\n",
       {U("/srv/in"), U("19973"), true, true, true, true}},
      {"LF only, blanks around keys and values",
       "  receiveDir =  /home/u/收件 \n autoStart= 1\ntheme =light  \n", {U("/home/u/收件"), U("19973"), false, true,
                                                                           false, true}},
      {"only exact words count", "theme=Light\nautoStart=true\ntopmost=yes\nrdpMaximize=01\n", defaults},
      {"another port is replaced", "rdpPort=3389\n", defaults},
      {"keys are case-sensitive, unknown ones ignored", "ReceiveDir=/x\nTHEME=light\ncolour=blue\n", defaults},
      {"lines without a key or without = are skipped", "=light\ntheme\nautoStart\n\n\n", defaults},
      {"the value keeps later = signs", "receiveDir=/a=b\n", {U("/a=b"), U("19973"), false, false, false, false}},
      {"a later line wins", "theme=light\ntheme=dark\nautoStart=1\nautoStart=0\n", defaults},
      {"an empty receive directory is a value", "receiveDir=/x\nreceiveDir=\n", defaults},
  };
  for (const Case& c : cases) {
    DesktopSettings s;
    // Parsing must overwrite the port even when the text has no port line; otherwise "stale" would
    // survive the empty-file case.
    s.rdpPort = QStringLiteral("stale");
    ParseDesktopSettings(QByteArray(c.text), s);
    EXPECT_EQ(s.receiveDir, c.want.receiveDir) << c.name;
    EXPECT_EQ(s.rdpPort, c.want.rdpPort) << c.name;
    EXPECT_EQ(s.rdpMaximize, c.want.rdpMaximize) << c.name;
    EXPECT_EQ(s.autoStart, c.want.autoStart) << c.name;
    EXPECT_EQ(s.topmost, c.want.topmost) << c.name;
    EXPECT_EQ(s.lightTheme, c.want.lightTheme) << c.name;
  }
}

TEST(DesktopSettingsTest, ReadsAtMost4095Bytes) {
  QByteArray text = "theme=light\n";
  // The first line takes 12 bytes, so 4077 '#' bring the text to 4089 and the line break makes
  // 4090. Only "autoS" fits in the remaining 5 bytes, a fragment without = that must change
  // nothing.
  text += QByteArray(4095 - text.size() - 6, '#');
  text += "\nautoStart=1\n";  // starts beyond the limit's last line break
  DesktopSettings s;
  ParseDesktopSettings(text, s);
  EXPECT_TRUE(s.lightTheme);
  EXPECT_FALSE(s.autoStart);
}

TEST(DesktopSettingsTest, WritesTheSixLinesByteForByte) {
  DesktopSettings s{U("/home/u/接收"), U("19973"), true, false, true, false};
  EXPECT_EQ(FormatDesktopSettings(s),
            QByteArray("receiveDir=/home/u/\xe6\x8e\xa5\xe6\x94\xb6\r\nrdpPort=19973\r\nrdpMaximize=1\r\nautoStart=0\r\n"
                       "topmost=1\r\ntheme=dark\r\n"));
  // An empty folder still gets its line, so the file has six lines whatever the values.
  DesktopSettings empty;
  empty.lightTheme = true;
  EXPECT_EQ(FormatDesktopSettings(empty),
            QByteArray("receiveDir=\r\nrdpPort=19973\r\nrdpMaximize=0\r\nautoStart=0\r\ntopmost=0\r\ntheme=light\r\n"));
  // What is written reads back the same.
  DesktopSettings back;
  ParseDesktopSettings(FormatDesktopSettings(s), back);
  EXPECT_EQ(back.receiveDir, s.receiveDir);
  // Both flags are off in a default struct, so true here can only come from the parsed bytes.
  EXPECT_EQ(back.topmost, true);
  EXPECT_EQ(back.rdpMaximize, true);
}

// Folders may hold "%1".."%9": each field is written as it is and reads back the same, and the later fields stay.
TEST(DesktopSettingsTest, PercentMarkersInTheFolderRoundTrip) {
  const char* folders[] = {"/data/100%1-files", "%1%2%3%4%5%6%7%8%9", "/srv/%6/%5", "%%1", "/x/%", "收件%2箱", ""};
  // Sixteen flag values cover every on/off combination of the four booleans; 5, for example, gives
  // maximize and topmost on, autostart off and the dark theme.
  for (const char* folder : folders)
    for (int flags = 0; flags < 16; ++flags) {
      const DesktopSettings s{U(folder), U("19973"), (flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0,
                              (flags & 8) != 0};
      const QByteArray bytes = FormatDesktopSettings(s);
      // Joined by plain concatenation, because QString::arg would also replace markers that came
      // in with the folder.
      const QByteArray want = "receiveDir=" + U(folder).toUtf8() + "\r\nrdpPort=19973\r\nrdpMaximize=" +
                              (s.rdpMaximize ? "1" : "0") + "\r\nautoStart=" + (s.autoStart ? "1" : "0") +
                              "\r\ntopmost=" + (s.topmost ? "1" : "0") + "\r\ntheme=" +
                              (s.lightTheme ? "light" : "dark") + "\r\n";
      EXPECT_EQ(bytes, want) << folder << " " << flags;
      DesktopSettings back;
      ParseDesktopSettings(bytes, back);
      EXPECT_EQ(back.receiveDir, s.receiveDir) << folder;
      EXPECT_EQ(back.rdpMaximize, s.rdpMaximize) << folder << " " << flags;
      EXPECT_EQ(back.autoStart, s.autoStart) << folder << " " << flags;
      EXPECT_EQ(back.topmost, s.topmost) << folder << " " << flags;
      EXPECT_EQ(back.lightTheme, s.lightTheme) << folder << " " << flags;
    }
}

TEST(DesktopSettingsTest, AutostartEntryStartsTheProgramMinimized) {
  const QByteArray plain = AutostartEntryText(QStringLiteral("/opt/quelmora/quelmora"));
  EXPECT_TRUE(plain.startsWith("[Desktop Entry]\n"));
  EXPECT_TRUE(plain.contains("\nType=Application\n"));
  // The leading line break ties the match to a whole line, and a plain path must appear without
  // quotes.
  EXPECT_TRUE(plain.contains("\nExec=/opt/quelmora/quelmora --minimized\n"));
  // A path with blanks or characters the Exec key reserves is quoted and escaped.
  const QByteArray spaced = AutostartEntryText(QStringLiteral("/home/u/My Apps/$q\"m%"));
  // The quotes enclose the path alone, leaving --minimized a separate argument. Inside them $ and
  // " gain a backslash, while % is doubled because a single one starts a field code.
  EXPECT_TRUE(spaced.contains("\nExec=\"/home/u/My Apps/\\$q\\\"m%%\" --minimized\n")) << spaced.constData();
}

}  // namespace
