#pragma once

#include "session/input_message.h"
#include "session/mac_control.h"
#include "session/mac_control_reply.h"
#include "session/protocol_failure.h"
#include "session/text_focus.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace varnex::runtime {

// Why an input action was refused: the protocol's failures (the display or injection is not usable, a
// key the map lacks) or a Mac control's issue. The session turns these into its replies.
using InputFailure = std::variant<session::ProtocolFailure, session::MacControlIssue>;

// What a live session hands the viewer's accepted input to. Main thread only. Nothing is posted when an
// action is refused.
class InputSink {
 public:
  using Completion = std::function<void(session::MacControlIssue)>;
  using FocusEmit = std::function<void(const session::TextFocusSnapshot&)>;

  virtual ~InputSink() = default;

  // Performs the action; a failure an application start reports later is dropped.
  [[nodiscard]] virtual std::expected<void, InputFailure> handle(const session::InputAction& action) {
    return handle(action, [](session::MacControlIssue) {});
  }
  // Performs the action. `completion` is called only when opening or activating an application fails
  // after the request was accepted: later, on the main thread, at most once.
  [[nodiscard]] virtual std::expected<void, InputFailure> handle(const session::InputAction& action,
                                                                 Completion completion) = 0;
  // Lets go of every held key and button and ends a running scroll.
  virtual void releaseAll() = 0;
  // The "capabilities" reply for the session.
  [[nodiscard]] virtual session::MacControlReply capabilities(const std::string& sessionID) = 0;
  [[nodiscard]] virtual std::optional<session::MacApplication> frontmostApplication() = 0;
  // Starts reporting the text focus on the sink's display through `report` (main thread); nothing when
  // already started.
  virtual void startTextFocus(FocusEmit report) = 0;
  virtual void stopTextFocus() = 0;
  // Sends input to another display from now on: false (and nothing changes) when that display is not
  // available; false also when it has no area, though it is then adopted.
  virtual bool moveToDisplay(std::uint32_t displayNumber) = 0;
};

}  // namespace varnex::runtime
