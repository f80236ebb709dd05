#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace varnex::account {

// Account and host identifiers compare in lower case, and the keyring's item names hold them in that
// form: the store and the link must lower them the same way.
[[nodiscard]] inline std::string lowerCase(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

}  // namespace varnex::account
