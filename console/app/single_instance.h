// One console per user session: an exclusive lock on QuelmoraDesktopTray.lock in the user's runtime folder, and a
// socket beside it on which the first console listens; a second start writes "show" to it and ends.
#pragma once
#include <QObject>
#include <QString>
#include <filesystem>
#include <functional>

// $XDG_RUNTIME_DIR; in an elevated copy without it, the runtime folder of the user who started it; else a private
// folder of the user's in the temporary folder. Empty when none can be used.
std::filesystem::path SingleInstanceFolder();

class QSocketNotifier;

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  SingleInstance() = default;
  ~SingleInstance() override;

  // Takes the lock; false when another console holds it. Any failure to make or lock the file counts as the
  // first instance. The lock is held for the life of the process.
  bool Acquire();

  // Listens for "show" from later starts; each one calls onShow on this object's thread. False when the socket
  // cannot be made (later starts then end without showing anything).
  bool Listen(std::function<void()> onShow);

  // Writes "show" to the running console; false when none listens.
  static bool SendShow();

 private:
  void OnAccept();

  int listenFd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  std::function<void()> onShow_;
};
