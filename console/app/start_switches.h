// The console's command-line switches, found as substrings of a lower-cased copy of the argument text so that
// their case and position do not matter; a value runs from right after its switch to the end of the text.
#pragma once
#include <QString>
#include <QStringList>
#include <cstdint>

struct StartSwitches {
  QString arguments;  // the argument text as given
  QStringList argumentList;  // the arguments one by one, when known (else the text's blank-separated words)
  QString lower;      // its lower-cased copy, for every switch test
  // The first three exclude one another, in this order.
  bool installService = false;
  bool startService = false;
  bool await = false;
  uint32_t awaitPid = 0;
  bool shot = false;
  QString shotBase;  // trimmed
  bool desk = false;
  QString deskPeer, deskCode, deskBase;  // each trimmed
  bool portable = false;
  bool elevated = false;
  bool minimized = false;

  // "--shot=" or "--desk=": scripted test modes. They skip only the single-instance test; the service gate with its
  // dialogs and the elevation are a normal start's (an unattended run brings an answering service, or "--portable"
  // and the rights the engine needs).
  bool TestMode() const { return shot || desk; }
  // "--desk=" with a peer, a code and a base, all three non-empty.
  bool DeskComplete() const { return desk && !deskPeer.isEmpty() && !deskCode.isEmpty() && !deskBase.isEmpty(); }
  // The arguments as they may be logged: the desktop code of "--desk=" blanked out, each argument that holds
  // anything but letters, digits and -_./=:,+@%*~ in double quotes with " and \ escaped, control and other
  // unprintable characters written as escapes (\n, \r, \t, \xNN, \uNNNN).
  QString ArgumentsForLog() const;
};

StartSwitches ParseStartSwitches(const QString& arguments);
// The same from the arguments one by one (their text joined by single blanks), kept for the log.
StartSwitches ParseStartArguments(const QStringList& arguments);

// The arguments after the program path, one by one.
QStringList ArgumentList(int argc, char** argv);

// The text after the program path: the arguments joined by single blanks (empty when there are none).
QString ArgumentText(int argc, char** argv);

// The leading decimal digits of the text as a number (0 when there are none; saturates at 2^32 - 1).
uint32_t LeadingNumber(const QString& text);
