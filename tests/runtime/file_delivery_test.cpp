/*
 * Tests FileDelivery, which sends host files to a device through a HostFileSender once the device
 * has announced a destination grant. A LoopbackChannel posts each sent text to a later event-loop
 * turn, where deviceTakes decodes it, records its kind, feeds it to a real FileReceiver writing
 * into the device folder, and posts the encoded reply back into delivery->handleMessage. The
 * fixture's DeliveryConditions and its storeLocalSelection, releaseInput and onFileTransfer hooks
 * are plain fields the tests read and change. Cases cover the availability exchange, the
 * conditions that block sending, local file selection with its grant, ordered sends, and sends
 * ended by a new grant, cancel or close.
 */
#include "runtime/file_delivery.h"

#include "support/named_case.h"
#include "support/qt_test_loop.h"
#include "support/stepped_clock.h"
#include "support/transfer_peer.h"
#include "transfer/file_receiver.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>

namespace varnex::runtime {
namespace {

using testing_support::fileBytes;
using testing_support::folderEntries;
using testing_support::patternBytes;
using testing_support::spinUntil;
using testing_support::TemporaryFolder;
using transfer::FileMessage;
using transfer::FileReceiveAvailability;
using transfer::FileTransferDirection;

// A fixed session ID and two distinct grant IDs; the tests only compare them, so a replaced grant
// can be told apart from the first one.
constexpr const char* kFileDeliverySession = "9b2e4c1a-7d3f-4a5b-8c6d-0e1f2a3b4c5d";
constexpr const char* kGrant = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr const char* kOtherGrant = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

// The delivery channel: what the host sends reaches the device on a later turn of the event loop.
struct LoopbackChannel final : TextChannel {
  // Posted deliveries use this object as their Qt context, so they are dropped if the channel is
  // destroyed before they run.
  QObject context;
  // Setting open to false makes isOpen report closed and sendText fail, which the ChannelClosed
  // case relies on.
  bool open = true;
  std::vector<std::string> sent;
  std::function<void(std::string)> deliver;

  bool isOpen() const override { return open; }
  // A buffered amount of zero means the sender never waits for the channel to drain.
  std::uint64_t bufferedAmount() const override { return 0; }
  bool sendText(std::string_view text) override {
    if (!open) return false;
    sent.emplace_back(text);
    // A zero-delay single shot defers delivery to a later turn, so the device never answers from
    // inside the sender's own sendText call.
    QTimer::singleShot(0, &context, [this, message = std::string(text)] {
      // Text sent before deliver is set is recorded in sent but reaches no device.
      if (deliver) deliver(message);
    });
    return true;
  }
};

// Builds a device announcement of kind destination for the given grant, optional export folder and
// pause support, under the fixture's session unless another is given.
std::string announcement(std::optional<std::string> grant, std::optional<std::string> folder = {},
                         bool pause = false, std::string session = kFileDeliverySession) {
  FileReceiveAvailability a;
  a.sessionID = std::move(session);
  a.kind = FileReceiveAvailability::Kind::destination;
  a.grantID = std::move(grant);
  a.exportFolder = std::move(folder);
  // supportsPause is set only when asked for and otherwise left at its default.
  if (pause) a.supportsPause = true;
  return *session::encodeJson(a.toJson());
}

class FileDeliveryTest : public testing::Test {
 protected:
  FileDeliveryTest() {
    testing_support::application();
    // Sender and delivery share the same loopback channel, and the sender also gets the stepped
    // timers and the temporary folder.
    sender = std::make_shared<HostFileSender>(channel, kFileDeliverySession, timers, temporary.path);
    delivery = std::make_unique<FileDelivery>(kFileDeliverySession, channel, sender);
    delivery->conditions = [this] { return conditions; };
    // Whatever grant the delivery stores comes back to it through conditions(), just as the
    // session would keep it.
    delivery->storeLocalSelection = [this](std::optional<std::string> grant) {
      conditions.localSelectionGrant = std::move(grant);
    };
    delivery->releaseInput = [this] { ++releases; };
    delivery->onFileTransfer = [this](const HostFileTransferState& state) { reports.push_back(state); };
    // deliver is connected only after the delivery exists, so no device reply can arrive before
    // there is a handler for it.
    channel->deliver = [this](const std::string& text) { deviceTakes(text); };
  }

  // The device saves what it is sent with our own receiver and answers on a later turn.
  void deviceTakes(const std::string& text) {
    const auto message = FileMessage::decode(text);
    // Text that is not a FileMessage, such as the availability request, gets no device reply.
    if (!message) return;
    kinds.push_back(message->kind);
    // The test hook runs before the receiver consumes the message, so a test can replace the grant
    // or cancel while that chunk is in flight.
    if (onDeviceMessage) onDeviceMessage(*message);
    // The receiver's answer is encoded right away but posted for a later turn, so it reaches the
    // delivery after this message's send has returned.
    const auto reply = *session::encodeJson(receiver->consume(text).toJson());
    QTimer::singleShot(0, &channel->context, [this, reply] {
      // If the delivery is gone by the time the reply runs, the reply is dropped.
      if (delivery) delivery->handleMessage(reply);
    });
  }

  std::filesystem::path makeFile(const std::string& name, std::size_t size) {
    const auto path = source.path / name;
    // The pattern seed is the file's size, so files of different sizes also differ in content.
    const auto content = patternBytes(size, static_cast<std::uint32_t>(size));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return path;
  }

  TemporaryFolder source, temporary, device;
  std::unique_ptr<transfer::FileReceiver> receiver = *transfer::FileReceiver::open(
      kFileDeliverySession, device.path, FileTransferDirection::macToMobile, false);
  testing_support::SteppedClock timers;
  std::shared_ptr<LoopbackChannel> channel = std::make_shared<LoopbackChannel>();
  std::shared_ptr<HostFileSender> sender;
  // These defaults allow sending: open, approved, transport up, input authority, live lease and no
  // local selection grant.
  DeliveryConditions conditions{.closed = false,
                                .approved = true,
                                .transportInterrupted = false,
                                .authority = true,
                                .leaseLive = true,
                                .localSelectionGrant = std::nullopt};
  std::unique_ptr<FileDelivery> delivery;
  int releases = 0;
  std::vector<HostFileTransferState> reports;
  std::vector<std::string> kinds;
  std::function<void(const FileMessage&)> onDeviceMessage;
};

TEST_F(FileDeliveryTest, AsksForAvailabilityAndAdoptsTheDevicesAnnouncement) {
  delivery->requestAvailability();
  ASSERT_EQ(channel->sent.size(), 1U);
  const auto request = FileReceiveAvailability::decode(channel->sent[0], kFileDeliverySession);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->kind, FileReceiveAvailability::Kind::available);
  // The host's request is of kind available and carries no grant, pause flag or export folder of
  // its own.
  EXPECT_FALSE(request->grantID || request->supportsPause || request->exportFolder);

  // Sending stays off until the device has announced a grant.
  EXPECT_FALSE(delivery->canSendFiles());
  delivery->handleMessage(announcement(kGrant, "Exports", true));
  EXPECT_EQ(delivery->grant(), kGrant);
  EXPECT_EQ(delivery->exportFolder(), "Exports");
  EXPECT_TRUE(delivery->supportsPause());
  // Adopting the announcement produces exactly one transfer report.
  EXPECT_EQ(reports.size(), 1U);
  EXPECT_TRUE(delivery->canSendFiles());

  // Another session's announcement is no announcement; it goes to the sender, which ignores it.
  delivery->handleMessage(announcement(kOtherGrant, {}, false, "another-session"));
  EXPECT_EQ(delivery->grant(), kGrant);
  EXPECT_EQ(reports.size(), 1U);
}

// One blocked case: a test name and a change made after the announcement that allowed sending.
struct BlockedCase {
  const char* name;
  std::function<void(DeliveryConditions&, LoopbackChannel&)> change;
};

class FileDeliveryBlocked : public FileDeliveryTest, public testing::WithParamInterface<BlockedCase> {};

TEST_P(FileDeliveryBlocked, NoSendCanStart) {
  delivery->handleMessage(announcement(kGrant));
  ASSERT_TRUE(delivery->canSendFiles());
  // The change can touch either the conditions or the channel itself.
  GetParam().change(conditions, *channel);
  EXPECT_FALSE(delivery->canSendFiles());
  // All three ways in are refused: local selection cannot begin, and sendFiles neither starts nor
  // sends anything.
  EXPECT_FALSE(delivery->beginLocalFileSelection());
  delivery->sendFiles({makeFile("a.bin", 10)});
  EXPECT_FALSE(delivery->sending());
  EXPECT_EQ(channel->sent.size(), 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileDeliveryBlocked,
    testing::Values(BlockedCase{"Closed", [](auto& c, auto&) { c.closed = true; }},
                    BlockedCase{"NotApproved", [](auto& c, auto&) { c.approved = false; }},
                    BlockedCase{"Interrupted", [](auto& c, auto&) { c.transportInterrupted = true; }},
                    BlockedCase{"NoInputLease", [](auto& c, auto&) { c.authority = false; }},
                    BlockedCase{"LeaseRanOut", [](auto& c, auto&) { c.leaseLive = false; }},
                    BlockedCase{"ChannelClosed", [](auto&, auto& channel) { channel.open = false; }}),
    testing_support::NamedCase{});

TEST_F(FileDeliveryTest, ALocalChoiceHoldsTheGrantAndReleasesInputBothWays) {
  EXPECT_FALSE(delivery->endLocalFileSelection());  // nothing begun, input released anyway
  EXPECT_EQ(releases, 1);
  delivery->handleMessage(announcement(kGrant));
  ASSERT_TRUE(delivery->beginLocalFileSelection());
  EXPECT_TRUE(delivery->choosingLocalFile());
  EXPECT_EQ(conditions.localSelectionGrant, kGrant);  // kept by the session, whose input rules read it
  // A second begin while a selection is already open is refused.
  EXPECT_FALSE(delivery->beginLocalFileSelection());
  EXPECT_TRUE(delivery->endLocalFileSelection());
  EXPECT_FALSE(delivery->choosingLocalFile());

  ASSERT_TRUE(delivery->beginLocalFileSelection());
  delivery->handleMessage(announcement(kOtherGrant));  // the device moved on meanwhile
  EXPECT_FALSE(delivery->endLocalFileSelection());
  // Across six begin and end calls the release count reaches five; the test pins only that total.
  EXPECT_EQ(releases, 5);
}

TEST_F(FileDeliveryTest, SendsFilesInOrderThenReportsTheEnd) {
  delivery->handleMessage(announcement(kGrant));
  const auto first = makeFile("first.bin", 20'000);
  const auto second = makeFile("second.bin", 5);
  // A large file followed by a five-byte one checks the order and the move from one file to the
  // next.
  delivery->sendFiles({first, second});
  EXPECT_TRUE(delivery->sending());
  // While a send runs, no new send can start.
  EXPECT_FALSE(delivery->canSendFiles());
  ASSERT_TRUE(spinUntil([&] { return !delivery->sending(); }));
  EXPECT_EQ(fileBytes(device.path / "first.bin"), fileBytes(first));
  EXPECT_EQ(fileBytes(device.path / "second.bin"), fileBytes(second));
  ASSERT_FALSE(reports.empty());
  // The last report is no longer busy, which marks the end of the batch.
  EXPECT_FALSE(reports.back().busy);
  EXPECT_TRUE(delivery->canSendFiles());
}

TEST_F(FileDeliveryTest, ANewGrantDuringASendStopsItBeforeTheNextFile) {
  delivery->handleMessage(announcement(kGrant));
  // The new grant comes in while the chunk at offset 9,216 is with the device, in the middle of
  // the first file.
  onDeviceMessage = [this](const FileMessage& message) {
    if (message.kind == "chunk" && *message.offset == 9216)
      delivery->handleMessage(announcement(kOtherGrant));
  };
  delivery->sendFiles({makeFile("first.bin", 30'000), makeFile("second.bin", 5)});
  ASSERT_TRUE(spinUntil([&] { return !delivery->sending(); }));
  // The second file never begins, the last message is a cancel, the partial file is gone from the
  // device folder, and the new grant is adopted.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "begin"), 1);
  EXPECT_EQ(kinds.back(), "cancel");
  EXPECT_TRUE(folderEntries(device.path).empty());
  EXPECT_EQ(delivery->grant(), kOtherGrant);
}

TEST_F(FileDeliveryTest, CancelAndCloseEndTheSendAndForgetTheAnnouncement) {
  delivery->handleMessage(announcement(kGrant, "Exports"));
  onDeviceMessage = [this](const FileMessage& message) {
    // Cancelling at the first chunk ends the batch before the second file begins.
    if (message.kind == "chunk" && *message.offset == 0) delivery->cancelFileSend();
  };
  delivery->sendFiles({makeFile("first.bin", 30'000), makeFile("second.bin", 5)});
  ASSERT_TRUE(spinUntil([&] { return !delivery->sending(); }));
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "begin"), 1);
  EXPECT_TRUE(folderEntries(device.path).empty());

  onDeviceMessage = [this](const FileMessage& message) {
    // Closing while a chunk is in flight ends this send as well.
    if (message.kind == "chunk") delivery->close();
  };
  delivery->sendFiles({makeFile("third.bin", 30'000)});
  ASSERT_TRUE(spinUntil([&] { return !delivery->sending(); }));
  // Close forgets both the grant and the export folder, so sending stays off until a new
  // announcement arrives.
  EXPECT_FALSE(delivery->grant().has_value());
  EXPECT_FALSE(delivery->exportFolder().has_value());
  EXPECT_FALSE(delivery->canSendFiles());
}

TEST_F(FileDeliveryTest, SendingNothingStartsNothing) {
  delivery->handleMessage(announcement(kGrant));
  delivery->sendFiles({});
  EXPECT_FALSE(delivery->sending());
  // An empty list sends no report beyond the one from the announcement.
  EXPECT_TRUE(reports.size() == 1U);
}

}  // namespace
}  // namespace varnex::runtime
