#include "platform/linux/atspi_text_focus_reader.h"
#include "platform/text_focus_reader.h"

#include "support/event_loop.h"
#include "support/named_case.h"

#include <gtest/gtest.h>

#include <QDBusConnection>

#include <memory>
#include <optional>

namespace varnex::platform {
namespace {

using atspi::Box;
using session::GlobalRect;
using session::TextFocusSnapshot;

// A field at (120, 90), 320 by 34 pixels; its text line runs from y 98 to 115.
constexpr GlobalRect kField{120, 90, 320, 34};

struct CaretCase {
  const char* name;
  std::optional<Box> atOffset;
  std::optional<Box> beforeOffset;
  std::optional<GlobalRect> expected;
  friend void PrintTo(const CaretCase& c, std::ostream* os) { *os << c.name; }
};

const CaretCase kCaretCases[] = {
    // The insertion point is the left edge of the character after it, whatever that character's width.
    {"LeftEdgeOfTheCharacterAtTheCaret", Box{161, 98, 4, 17}, std::nullopt, GlobalRect{161, 98, 2, 17}},
    // A box with a height wins over the character before it.
    {"CharacterAtTheCaretWins", Box{161, 98, 4, 17}, Box{153, 98, 8, 17}, GlobalRect{161, 98, 2, 17}},
    // At the end of the text: the right edge of the last character.
    {"EndOfTextUsesTheRightEdgeOfTheCharacterBefore", Box{0, 0, 0, 0}, Box{193, 98, 8, 17},
     GlobalRect{201, 98, 2, 17}},
    {"EndOfTextWithoutABoxAtAll", std::nullopt, Box{193, 98, 8, 17}, GlobalRect{201, 98, 2, 17}},
    // Clipped to the field: one pixel left at its right edge, the line's top cut at its top edge.
    {"ClippedAtTheFieldsRightEdge", Box{439, 98, 0, 17}, std::nullopt, GlobalRect{439, 98, 1, 17}},
    {"ClippedAtTheFieldsTopEdge", Box{129, 85, 8, 17}, std::nullopt, GlobalRect{129, 90, 2, 12}},
    // Scrolled out of the field, or no box with a height: no caret.
    {"OutsideTheField", Box{500, 98, 8, 17}, std::nullopt, std::nullopt},
    {"NoHeightAnywhere", Box{129, 98, 8, 0}, Box{121, 98, 8, 0}, std::nullopt},
    {"NothingAtAll", std::nullopt, std::nullopt, std::nullopt},
};

class CaretFrames : public testing::TestWithParam<CaretCase> {};

TEST_P(CaretFrames, InsertionPointWidenedAndClippedToTheField) {
  const auto& c = GetParam();
  const auto frame = atspi::caretFrame(c.atOffset, c.beforeOffset, kField);
  ASSERT_EQ(frame.has_value(), c.expected.has_value());
  if (!frame) return;
  EXPECT_DOUBLE_EQ(frame->x, c.expected->x);
  EXPECT_DOUBLE_EQ(frame->y, c.expected->y);
  EXPECT_DOUBLE_EQ(frame->width, c.expected->width);
  EXPECT_DOUBLE_EQ(frame->height, c.expected->height);
}

INSTANTIATE_TEST_SUITE_P(Table, CaretFrames, testing::ValuesIn(kCaretCases), testing_support::NamedCase{});

TEST(TextFocusReaderFactory, WithoutASessionBusFocusIsNotTracked) {
  testing_support::application();
  const QString name = QStringLiteral("absent-session");
  const auto absent =
      QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/varnex-bus"), name);
  ASSERT_FALSE(absent.isConnected());

  const auto reader = platform::makeTextFocusReader(absent);
  QDBusConnection::disconnectFromBus(name);
  ASSERT_NE(dynamic_cast<platform::NoTextFocusReader*>(reader.get()), nullptr);
  EXPECT_FALSE(reader->tracksFocus());

  // Its reads answer "none" through the event loop, like any read.
  std::optional<TextFocusSnapshot> answer;
  reader->read(42, {{0, 0}, {800, 600}}, [&](TextFocusSnapshot s) { answer = s; });
  EXPECT_FALSE(answer.has_value());
  ASSERT_TRUE(testing_support::waitUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, (TextFocusSnapshot{TextFocusSnapshot::State::none, 0, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace varnex::platform
