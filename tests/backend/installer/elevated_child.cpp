// Stands for the console started through pkexec: announces itself unless told not to, then records its user and
// arguments in the file named first, after writing to its standard output once more (which must not end it).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "backend/installer/elevation.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  bool announce = true;
  for (int i = 2; i < argc; ++i) announce = announce && std::strcmp(argv[i], "--no-announce") != 0;
  if (announce) installer::AnnounceElevatedStart();
  usleep(200000);  // the relauncher has closed its end by now
  std::printf("after the handshake\n");
  std::fflush(stdout);
  std::ofstream out(argv[1]);
  out << "uid=" << getuid();
  for (int i = 2; i < argc; ++i) out << " " << argv[i];
  out << "\n";
  return 0;
}
