// The installer's resources compiled into the executable, and the driver steps that stand for the adapter
// driver's files (the kernel's TUN/TAP device).
#pragma once
#include <cstddef>
#include <string>

namespace installer {

struct EmbeddedResource {
  int id;
  const unsigned char* data;
  size_t size;
};

// The generated table of every resource.
const EmbeddedResource* EmbeddedResources(size_t* count);

// The resource of that id, or null when there is none or it is empty.
const EmbeddedResource* FindEmbeddedResource(int id);

// Writes the resource whole to a new file at path (an existing file of that name is replaced, a link under that
// name is never followed). A failed write leaves the partial file behind.
bool ExtractResourceToFile(int id, const std::string& path);

// The resource exists and the file at path exists with exactly its size (content is not compared).
bool ResourceFileIsCurrent(int id, const std::string& path);

// The driver files' counterpart: true when the kernel has its TUN/TAP device (it exists, whether or not this
// process may open it). Nothing is written into the folder: there are no driver files to place.
bool ExtractDriverFiles(const std::string& folder);

// ExtractDriverFiles on the machine data folder's "drivers".
bool RefreshDriverFolder();

}  // namespace installer
