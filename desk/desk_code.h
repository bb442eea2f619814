// The desktop authorisation code: six digits kept in deskcode.txt, made from the system random generator,
// normalised and compared in constant time; and the firewall rule that opens the desktop channel's port.
#pragma once
#include <cstdint>
#include <string>

namespace qm {

// Full path of deskcode.txt under the application-data folder "Quelmora" (made 0700 when missing); empty when the
// application-data folder cannot be had.
std::string DeskCodePath();
// The valid code from the file, else a newly made one (empty when none could be made).
std::string LoadDeskCode();
// The same, with the generation that code belongs to, both read under one lock: a session admitted with a code
// always ends when a newer one replaces it.
std::string LoadDeskCode(uint64_t& generation);
// Makes a new code, writes it (0600, atomically, never through a link) and returns it; empty when no code could be
// made, the file then unchanged. Every new code ends the sessions streaming under an older one.
std::string RegenerateDeskCode();
// Makes and writes a new code as RegenerateDeskCode does, but the sessions streaming now stay: made when many
// addresses guessed, it voids their guesses without cutting off the viewers who showed the right code.
std::string ReplaceDeskCodeKeepingSessions();
// The form of a received code for comparison: trimmed, blanks and '-' removed, upper case.
std::string NormalizeDeskCode(const std::string& received);
// True when the normalised received code equals the console's code; the time taken does not depend on where they
// differ. An empty console code matches nothing.
bool DeskCodeMatches(const std::string& consoleCode, const std::string& normalizedReceived);
// Counts the codes made in this process that end streaming sessions; sessions keep the value they started under.
uint64_t DeskCodeGeneration();
// Counts every code made in this process.
uint64_t DeskCodeSerial();
// True for the 20 codes that are never made: six equal digits, or a run up or down by one.
bool IsWeakDeskCode(const std::string& code);
// Asks the firewall to admit the desktop channel's TCP port ("QuelmoraDesk"); acts once per process.
void AddDeskFirewallRule(int port);

}  // namespace qm
