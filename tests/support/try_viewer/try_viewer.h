#pragma once

#include "rtc/webrtcbin_peer_connection.h"
#include "support/test_viewer.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The project's test viewer behind a small front end: it answers one invitation, reports what the
// session does (connected, the first picture's size, closed) and sends the viewer's input. The window
// and the headless command reader both drive it. Main thread.
namespace varnex::try_viewer {

class TryViewer final : public QObject {
 public:
  struct Options {
    std::vector<std::string> localAddresses;  // empty: the machine's interfaces
  };

  explicit TryViewer(const Options& options);
  ~TryViewer() override;
  TryViewer(const TryViewer&) = delete;
  TryViewer& operator=(const TryViewer&) = delete;

  // Answers the invitation; the encoded answer, or a one-line reason.
  [[nodiscard]] std::expected<std::string, std::string> answer(const std::string& invitation);

  // What the session did, one short line each ("connected", "picture 1600x1200", "closed"), once.
  std::function<void(const std::string&)> onEvent;

  // Input, as fractions of the shared display (0 to 1 from the top-left corner).
  bool pointer(double x, double y);
  bool button(int button, bool down);
  bool key(const std::string& webCode, bool down);
  bool scroll(double deltaX, double deltaY);

  [[nodiscard]] bool controlAllowed() const;
  [[nodiscard]] std::optional<testing_support::TestViewer::Picture> picture() { return viewer_.picture(); }
  [[nodiscard]] bool closed() const { return closed_; }

 private:
  void check();
  void emitOnce(bool& flag, const std::string& line);

  rtc::WebrtcbinPeerConnectionFactory factory_;
  testing_support::TestViewer viewer_;
  QTimer poll_;
  bool connected_ = false;
  bool pictured_ = false;
  bool closed_ = false;
};

// The web key code ("KeyA", "Enter") of a Linux evdev key number, as a US keyboard labels it; nothing
// for keys the host does not take.
[[nodiscard]] std::optional<std::string> webCodeForEvdevKey(int key);

// One command line of the headless front end ("pointer 0.5 0.5", "button 0 down", "key KeyA up",
// "scroll 0 -3"), sent through `viewer`; false when the line is not a command or the send failed.
bool runCommand(TryViewer& viewer, std::string_view line);

}  // namespace varnex::try_viewer
