/*
 * Checks two free functions. parseDesktopEntry reads the [Desktop Entry] group of a desktop file's
 * text for a given locale, and execArguments turns an entry's Exec line into an argument list. One
 * test passes a parsed entry straight to execArguments, so value unescaping and Exec quoting are
 * tested both apart and together. The Exec table lists each input with either the expected
 * arguments or the ExecLineError that refuses the whole line.
 */
#include "runtime/desktop_entry.h"

#include "support/named_case.h"

#include <gtest/gtest.h>

namespace varnex::runtime {
namespace {

// Expected holds either the argument list or the error; refusal builds the error side so both
// kinds of row fit in one table.
struct ExecCase {
  const char* name;
  const char* exec;
  std::expected<std::vector<std::string>, ExecLineError> expected;
  friend void PrintTo(const ExecCase& c, std::ostream* os) { *os << c.name; }
};

using Args = std::vector<std::string>;
// Wraps an error in std::unexpected so it converts to the expected field of ExecCase.
const auto refusal = [](ExecLineError e) { return std::unexpected(e); };

// Codes such as %f, %u, %U and the deprecated %d %D %n %N %v %m are removed with nothing in their
// place. %i becomes the two arguments --icon and the entry's icon, %c the entry's name, %k the
// path given to execArguments, and %% a single %. Inside double quotes only backslash before a
// double quote, $, backquote or backslash is an escape. Unquoted shell characters, single quotes,
// and a bare $ or backquote even inside quotes refuse the line. A line whose codes all drop counts
// as empty.
const ExecCase kExecLines[] = {
    {"PlainWords", "gedit --new-window", Args{"gedit", "--new-window"}},
    {"FileCodesDropped", "vlc %U --started-from-file %f", Args{"vlc", "--started-from-file"}},
    {"DeprecatedCodesDropped", "app %d %D %n %N %v %m", Args{"app"}},
    {"EmbeddedCodeDropped", "app --open=%u", Args{"app", "--open="}},
    {"IconNameAndFile", "app %i --title=%c --entry %k",
     Args{"app", "--icon", "accessories-text-editor", "--title=Text Editor", "--entry", "/apps/e.desktop"}},
    {"PercentKept", "app 100%%", Args{"app", "100%"}},
    {"QuotedSpacesAndEscapes", R"(app "two words" "a \"quoted\" \$HOME \`x\` \\")",
     Args{"app", "two words", R"(a "quoted" $HOME `x` \)"}},
    {"ShellCharactersInQuotesStayText", R"(app "a;b|c&&d>e<f*g?h#i(j)k~")",
     Args{"app", "a;b|c&&d>e<f*g?h#i(j)k~"}},
    {"EmptyQuotedArgumentKept", R"(app "")", Args{"app", ""}},
    {"ExtraSpaces", "  app   x  ", Args{"app", "x"}},
    {"Empty", "", refusal(ExecLineError::empty)},
    {"OnlyCodes", "%f %U", refusal(ExecLineError::empty)},
    {"UnquotedSemicolon", "touch /tmp/a; rm -rf ~", refusal(ExecLineError::reservedCharacter)},
    {"UnquotedCommandSubstitution", "app $(id)", refusal(ExecLineError::reservedCharacter)},
    {"UnquotedBackquote", "app `id`", refusal(ExecLineError::reservedCharacter)},
    {"UnquotedPipe", "app | sh", refusal(ExecLineError::reservedCharacter)},
    {"UnquotedAnd", "app && sh", refusal(ExecLineError::reservedCharacter)},
    {"UnquotedRedirect", "app >/tmp/x", refusal(ExecLineError::reservedCharacter)},
    {"UnquotedSingleQuote", "sh -c 'id'", refusal(ExecLineError::reservedCharacter)},
    {"UnescapedDollarInQuotes", R"(sh -c "echo $HOME")", refusal(ExecLineError::reservedCharacter)},
    {"UnescapedBackquoteInQuotes", R"(sh -c "`id`")", refusal(ExecLineError::reservedCharacter)},
    {"UnknownEscapeInQuotes", R"(app "\n")", refusal(ExecLineError::reservedCharacter)},
    {"UnclosedQuote", R"(app "open)", refusal(ExecLineError::unbalancedQuote)},
    {"TextGluedToQuote", R"(app "a"b)", refusal(ExecLineError::unbalancedQuote)},
    {"QuoteInsideWord", R"(app a"b")", refusal(ExecLineError::unbalancedQuote)},
    {"UnknownFieldCode", "app %x", refusal(ExecLineError::unknownFieldCode)},
    {"TrailingPercent", "app %", refusal(ExecLineError::unknownFieldCode)},
    {"FieldCodeInQuotes", R"(app "%f")", refusal(ExecLineError::fieldCodeInQuotes)},
};

class ExecLines : public testing::TestWithParam<ExecCase> {};

TEST_P(ExecLines, BecomeArgumentListsOrAreRefusedWhole) {
  // The entry's name and icon feed %c and %i, and the path passed below feeds %k.
  DesktopEntry entry;
  entry.name = "Text Editor";
  entry.icon = "accessories-text-editor";
  entry.exec = GetParam().exec;
  EXPECT_EQ(execArguments(entry, "/apps/e.desktop"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ExecLines, testing::ValuesIn(kExecLines), testing_support::NamedCase{});

TEST(DesktopEntry, ReadsItsGroupWithEscapesAndTheBestLocalisedName) {
  // The locale de_AT.UTF-8@euro picks Name[de_AT] ahead of Name[de]. Spaces around the equals sign
  // are trimmed, a CRLF header is accepted, a comment line may come before the group, and keys
  // under the [Desktop Action new] group are ignored.
  const auto entry = parseDesktopEntry(
      "# comment\n[Desktop Entry]\r\nType = Application\nName=Files\nName[de]=Dateien\n"
      "Name[de_AT]=Dateien (AT)\nExec=nautilus\\s--new-window \"a\\\\$b\"\nNoDisplay=true\n"
      "OnlyShowIn=GNOME;Unity\\;X;\nStartupWMClass=org.gnome.Nautilus\n"
      "[Desktop Action new]\nName=Should not count\nExec=evil\n",
      "de_AT.UTF-8@euro");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->type, "Application");
  EXPECT_EQ(entry->name, "Dateien (AT)");
  // Values are unescaped first: \s becomes a space and a doubled backslash becomes one backslash,
  // which leaves the Exec quoting for execArguments.
  EXPECT_EQ(entry->exec, "nautilus --new-window \"a\\$b\"");
  EXPECT_TRUE(entry->noDisplay);
  EXPECT_FALSE(entry->hidden);
  // The list splits on unescaped semicolons, an escaped semicolon stays inside its item, and the
  // trailing semicolon adds no empty item.
  EXPECT_EQ(entry->onlyShowIn, (std::vector<std::string>{"GNOME", "Unity;X"}));
  EXPECT_EQ(entry->startupWMClass, "org.gnome.Nautilus");
  // In the second stage, the backslash still inside the quotes escapes the dollar sign, giving
  // a$b.
  EXPECT_EQ(execArguments(*entry, ""), (Args{"nautilus", "--new-window", "a$b"}));

  // fr_FR matches nothing, so the plain Name is used; de_CH has no exact entry and falls back to
  // the language alone.
  EXPECT_EQ(parseDesktopEntry("[Desktop Entry]\nName=Files\nName[de]=Dateien\n", "fr_FR")->name, "Files");
  EXPECT_EQ(parseDesktopEntry("[Desktop Entry]\nName=Files\nName[de]=Dateien\n", "de_CH.UTF-8")->name,
            "Dateien");
}

TEST(DesktopEntry, MalformedFilesAreRefused) {
  // A key before any group header.
  EXPECT_FALSE(parseDesktopEntry("Name=No group\n", "").has_value());
  EXPECT_FALSE(parseDesktopEntry("[Desktop Entry]\nthis line has no equals sign\n", "").has_value());
  // The same group twice.
  EXPECT_FALSE(parseDesktopEntry("[Desktop Entry]\nName=A\n[Desktop Entry]\nName=B\n", "").has_value());
  // A header without its closing bracket.
  EXPECT_FALSE(parseDesktopEntry("[Desktop Entry\nName=A\n", "").has_value());
  // An empty file has no group.
  EXPECT_FALSE(parseDesktopEntry("", "").has_value());
}

}  // namespace
}  // namespace varnex::runtime
