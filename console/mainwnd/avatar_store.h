// The members' pictures on this machine: one file per member in the machine's avatar folder, named by the
// member's node address.
#pragma once
#include <QString>

// Pictures wider or taller than this are refused before they are decoded (a small file can announce a huge one).
inline constexpr int kMaxAvatarSide = 8192;
// Picture files larger than this are refused unread (bytes).
inline constexpr qint64 kMaxAvatarFileBytes = 32 * 1024 * 1024;

// A node address: 10 lower-case hexadecimal characters. Nothing else becomes part of a file name.
bool IsAvatarKey(const QString& key);
// "avatars" in the machine folder (the per-user state folder when that does not exist), made on the way.
QString AvatarDirPath();
// The member's picture in the folder: ".png", ".jpg", ".jpeg", ".bmp" in this order; empty when none exists.
QString FindAvatarIn(const QString& dir, const QString& key);
// Stores the picture for the member: converted to "<key>.png", else copied as it stands under its own extension
// when that is one of the picture extensions. False when neither worked (the old ".png" is gone either way).
bool StoreAvatar(const QString& dir, const QString& key, const QString& picturePath);
// Removes every picture name of the member.
void ClearAvatar(const QString& dir, const QString& key);
