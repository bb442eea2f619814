// The network's broadcast feed, stored by the controller: posting one message and fetching the entries after a
// given id, plus the feed document that the C interface hands out.
#pragma once
#include <cstdint>
#include <string>

#include "engine/json/json_value.h"

namespace qm {

class Node;

// 0 posted; -5 no node; -1 empty message; -3 the controller refused it or was unreachable (error text set for
// every non-zero result).
int PostBroadcast(Node* node, const std::string& networkId, const std::string& message, std::string& error);

// True with the reply's "items" (unchanged) and the newest id (the since id when the reply has none); false with
// the error text. A failed request is tried once more after 120 ms.
bool FetchBroadcasts(Node* node, const std::string& networkId, int64_t since, JsonValue& items, int64_t& lastId,
                     std::string& error);

// The fetch path: "/api/v1/network/broadcasts?networkId=%s&since=%lld" with the id percent-encoded, cut at 255
// bytes as its 256-byte buffer cuts it.
std::string BroadcastsPath(const std::string& networkId, int64_t since);

// {"items": items, "lastId": lastId}.
JsonValue BroadcastFeedJson(const JsonValue& items, int64_t lastId);

}  // namespace qm
