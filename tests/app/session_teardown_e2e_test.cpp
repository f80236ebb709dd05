// Ending a session gives back what it made: the real controller with the program's own services on a
// private X server shares its desktop with a test viewer on loopback several times over, each time until
// the viewer has decoded pictures, and each time "Stop sharing" ends it. Afterwards nothing of those
// sessions is kept: not the session, not its capture, not a GStreamer element (capture source, colour
// conversion, encoder, payloader, webrtcbin, pipeline) nor a buffer pool, and no descriptor.

#include "app/host_delegate.h"
#include "app/host_services.h"
#include "rtc/webrtcbin_peer_connection.h"
#include "session/signal_message.h"
#include "support/event_loop.h"
#include "support/gst_leaks.h"
#include "support/open_descriptors.h"
#include "support/qt_application.h"
#include "support/test_viewer.h"
#include "support/xvfb_server.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace varnex::app {
namespace {

using namespace std::chrono_literals;
using testing_support::describe;
using testing_support::leakTracer;
using testing_support::openDescriptors;
using testing_support::waitUntil;

// GStreamer's leak tracer lists the live objects of these types; it must be chosen before GStreamer
// starts, which the first peer-connection factory does.
const bool kTracerChosen = setenv("GST_TRACERS", "leaks(filters=\"GstElement,GstBufferPool\")", 1) == 0;

std::map<std::string, int> liveObjects(GstTracer* tracer) {
  return testing_support::countByType(testing_support::liveObjects(tracer));
}

// Whether `now` holds no type more often than `baseline` (which may still hold objects of the first
// session that were on their way out).
bool withinBaseline(const std::map<std::string, int>& now, const std::map<std::string, int>& baseline) {
  for (const auto& [type, count] : now) {
    const auto found = baseline.find(type);
    if (found == baseline.end() || count > found->second) return false;
  }
  return true;
}

using session::wallClockNow;

class SessionTeardown : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kTracerChosen);
    testing_support::programDesktop(1280, 800);
    testing_support::qtApplication();
    settings_ = std::make_shared<QSettings>(dir_.filePath(QStringLiteral("host.ini")), QSettings::IniFormat);
    ServiceOptions options;
    options.localAddresses = {"127.0.0.1"};  // the test viewer is on this machine
    delegate_ = std::make_unique<HostDelegate>(settings_, makeDefaultServices(options));
    delegate_->applicationDidFinishLaunching();
    ASSERT_TRUE(waitUntil([&] { return delegate_->controls().picker->count() == 1; }, 20s));
    ASSERT_TRUE(click(QStringLiteral("Show advanced local pairing")));
  }
  void TearDown() override { delegate_.reset(); }

  bool click(const QString& text) {
    for (QPushButton* b : delegate_->window()->findChildren<QPushButton*>()) {
      if (b->text() == text) {
        b->click();
        return true;
      }
    }
    ADD_FAILURE() << "no button " << text.toStdString();
    return false;
  }
  std::string status() const { return delegate_->controls().status->text().toStdString(); }

  // One session through the window's manual pairing, shared until the viewer has decoded a few pictures
  // (capture, conversion and encoder have all run), then stopped; the viewer goes with it.
  void oneSession() {
    const HostControls& c = delegate_->controls();
    ASSERT_TRUE(click(QStringLiteral("1. Create invitation")));
    ASSERT_TRUE(waitUntil([&] { return !c.invitation->toPlainText().isEmpty(); }, 30s)) << status();
    testing_support::TestViewer viewer(viewerFactory_, testing_support::loopbackConfiguration());
    const std::optional<std::string> answer =
        viewer.answer(c.invitation->toPlainText().toStdString(), wallClockNow());
    ASSERT_TRUE(answer.has_value()) << "the viewer could not read the invitation";
    ASSERT_TRUE(viewer.watchVideo());
    viewer.keepAlive();
    c.answer->setPlainText(QString::fromStdString(*answer));
    ASSERT_TRUE(click(QStringLiteral("3. Approve and share")));
    ASSERT_TRUE(waitUntil([&] { return viewer.frames() >= 3; }, 60s))
        << "frames: " << viewer.frames() << ", status: " << status();
    const std::weak_ptr<LiveSession> session = delegate_->peer();
    const std::weak_ptr<SessionCapture> capture = delegate_->capture();
    ASSERT_FALSE(session.expired());
    ASSERT_FALSE(capture.expired());

    ASSERT_TRUE(click(QStringLiteral("Stop sharing")));
    // The capture stops on the next turn of the event loop; nobody may keep either afterwards.
    EXPECT_TRUE(waitUntil([&] { return session.expired() && capture.expired(); }, 10s))
        << "session kept: " << !session.expired() << ", capture kept: " << !capture.expired();
  }

  QTemporaryDir dir_;
  std::shared_ptr<QSettings> settings_;
  std::unique_ptr<HostDelegate> delegate_;
  rtc::WebrtcbinPeerConnectionFactory viewerFactory_;
};

TEST_F(SessionTeardown, EndedSessionsKeepNoCaptureEncoderPipelineOrDescriptor) {
  GstTracer* tracer = leakTracer();
  ASSERT_NE(tracer, nullptr) << "GStreamer's leak tracer did not load";

  // The first session makes what the program and the libraries keep for the life of the process.
  oneSession();
  ASSERT_FALSE(HasFatalFailure());
  testing_support::drainEvents(1000ms);
  const long baselineDescriptors = openDescriptors();
  const std::map<std::string, int> baselineObjects = liveObjects(tracer);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    oneSession();
    ASSERT_FALSE(HasFatalFailure());
  }
  // The pipelines finish stopping on the libraries' threads. The tracer is asked only once the
  // descriptors are back and the events of the teardown have run, so it never meets an object in the
  // middle of being finalised.
  std::map<std::string, int> objects;
  const bool returned = waitUntil(
      [&] {
        if (openDescriptors() > baselineDescriptors) return false;
        testing_support::drainEvents(200ms);
        objects = liveObjects(tracer);
        return withinBaseline(objects, baselineObjects);
      },
      30s);
  EXPECT_TRUE(returned) << "descriptors " << openDescriptors() << " (after the first session "
                        << baselineDescriptors << ")\nGStreamer objects alive:" << describe(objects)
                        << "\nafter the first session:" << describe(baselineObjects);
  gst_object_unref(tracer);
}

}  // namespace
}  // namespace varnex::app
