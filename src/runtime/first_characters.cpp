/*
 * Cuts UTF-8 text to its first grapheme clusters by walking Qt's grapheme boundaries.
 */
#include "runtime/first_characters.h"

#include <QString>
#include <QTextBoundaryFinder>

namespace varnex::runtime {

std::string firstCharacters(const std::string& text, std::size_t limit) {
  const QString string = QString::fromStdString(text);
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, string);
  std::size_t count = 0;
  qsizetype end = 0;
  while (count < limit) {
    const qsizetype next = finder.toNextBoundary();
    // Too few boundaries returns the original text unchanged; a limit of 0 returns empty.
    if (next < 0) return text;
    end = next;
    ++count;
  }
  return string.left(end).toStdString();
}

}  // namespace varnex::runtime
