// The remembered join settings in the user's folder: the access token (token.txt) and the network id of the last
// join (network.txt), plain UTF-8 bytes without line end; and the join hint's marker file.
#pragma once
#include <QString>
#include <filesystem>

namespace joinsettings {

inline constexpr char kTokenFile[] = "token.txt";
inline constexpr char kNetworkFile[] = "network.txt";
inline constexpr char kJoinHintFile[] = "join_hint.flag";
inline constexpr int kTokenReadLimit = 511;
inline constexpr int kNetworkReadLimit = 127;

// "Quelmora" in the user's application-data folder.
std::filesystem::path Folder();

// At most `limit` bytes of the file, decoded as UTF-8; false (text unchanged) when it cannot be read.
bool ReadText(const char* name, int limit, QString& text);

// The token: the folder made (or narrowed) to the owner alone, the file replaced atomically with mode 0600.
bool SaveToken(const QString& token);
// The network id: replaced atomically, mode 0644.
bool SaveNetwork(const QString& networkId);

// The marker's existence; and its creation (empty). Creation failures are only reported by the result.
bool JoinHintMarked();
bool MarkJoinHint();

}  // namespace joinsettings
