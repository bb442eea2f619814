// Sending one file into one or more connection queues, paced by the slowest recipient.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "conference/engine/send_queue.h"

namespace qmconf {

// Queues FileBegin and then FileData chunks of at most 32768 bytes, a chunk for a queue only while at most 120
// frames wait in it. A recipient whose queue dies is dropped from this file and the others go on. Returns
// false when the file cannot be opened. Runs on the caller's thread.
bool SendFileToQueues(const std::string& path, uint8_t senderId, std::vector<std::shared_ptr<SendQueue>> queues);

// The same on a detached thread that holds only the queues; nothing of the caller is used.
void StartFileSender(const std::string& path, uint8_t senderId, std::vector<std::shared_ptr<SendQueue>> queues);

}  // namespace qmconf
