/*
 * Checks loadHostID against INI settings files in a temporary directory. A first call creates and
 * stores a lower-case identifier that later calls return, and separate files get different
 * identifiers. A stored upper-case value is returned lower-cased without being rewritten.
 */
#include "app/host_id.h"

#include "session/identifier.h"

#include <gtest/gtest.h>
#include <QSettings>
#include <QTemporaryDir>

namespace varnex::app {
namespace {

class HostIDTest : public ::testing::Test {
 protected:
  QString path() const { return dir_.filePath(QStringLiteral("host.ini")); }
  QTemporaryDir dir_;
};

TEST_F(HostIDTest, FirstLaunchStoresANewLowerCaseUUIDThatLaterLaunchesReturn) {
  QString first;
  {
    // The settings object is destroyed when the block ends, which writes the value to the file
    // before it is reopened.
    QSettings settings(path(), QSettings::IniFormat);
    first = loadHostID(settings);
  }
  EXPECT_TRUE(session::isIdentifierText(first.toStdString())) << first.toStdString();
  EXPECT_EQ(first, first.toLower());

  QSettings reopened(path(), QSettings::IniFormat);
  EXPECT_EQ(reopened.value(QStringLiteral("hostID")).toString(), first);
  EXPECT_EQ(loadHostID(reopened), first);
}

TEST_F(HostIDTest, TwoFreshConfigurationsGetDifferentIdentifiers) {
  QTemporaryDir other;
  QSettings a(path(), QSettings::IniFormat);
  QSettings b(other.filePath(QStringLiteral("host.ini")), QSettings::IniFormat);
  EXPECT_NE(loadHostID(a), loadHostID(b));
}

TEST_F(HostIDTest, StoredUpperCaseIsReturnedLowerCasedAndLeftAsStored) {
  const QString stored = QStringLiteral("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  {
    QSettings settings(path(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("hostID"), stored);
  }
  QSettings settings(path(), QSettings::IniFormat);
  EXPECT_EQ(loadHostID(settings), stored.toLower());
  QSettings reread(path(), QSettings::IniFormat);
  // A fresh reader still sees the upper-case text, so loading lower-cased only its result, not the
  // file.
  EXPECT_EQ(reread.value(QStringLiteral("hostID")).toString(), stored);
}

}  // namespace
}  // namespace varnex::app
