// Names of transferred files: the base name of a path, the safe name a file is stored under, the numbered
// candidates for a free name and their exclusive creation inside an opened receive directory.
#pragma once
#include <string>

namespace qm {

// The part after the last "/" or "\" (the whole text when neither occurs).
std::string BaseName(const std::string& path);

// A name that cannot leave the receive directory or confuse a file manager: the base name without control bytes,
// the double quote and * / : < > ? \ |, without leading spaces and dots and trailing spaces, "received.bin" when
// nothing is left, cut to 120 bytes.
std::string SanitizeReceivedName(const std::string& text);

// Candidate `number` for the safe name: the name itself for 0, else stem + "-" + number + extension, where the
// extension starts at the last dot (a name whose only dot is its first byte has none).
std::string TargetCandidateName(const std::string& safeName, int number);

// Creates the first free candidate (numbers 0 to 498) inside the opened directory with O_CREAT|O_EXCL|O_NOFOLLOW,
// so that no existing file, symbolic link or concurrent transfer is ever opened or overwritten. Returns the
// writable descriptor (close-on-exec) and the chosen name, or -1 with errno set (EEXIST when every candidate is
// taken).
int UniqueTargetPath(int dirFd, const std::string& safeName, std::string& chosenName);

// True for exactly "127.0.0.1", "::1" and "localhost".
bool IsLoopbackHost(const std::string& text);

}  // namespace qm
