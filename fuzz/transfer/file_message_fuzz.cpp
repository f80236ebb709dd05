// Arbitrary text as a file message, reply and availability announcement: the decoders must refuse or
// accept without crashing and round-trip what they accept; and the receiver, fed the text after a
// transfer has begun, must answer with a well-formed reply and never leave anything under a final name
// other than a verified file.
#include "transfer/file_receiver.h"

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace {

using namespace varnex::transfer;

const std::filesystem::path& folder() {
  static const std::filesystem::path path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "varnex-fuzz-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(pattern.data()));
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto message = FileMessage::decode(text)) {
    if (FileMessage::decode(*varnex::session::encodeJson(message->toJson())) != message) std::abort();
  }
  if (auto reply = FileReply::decode(text)) {
    if (FileReply::decode(*varnex::session::encodeJson(reply->toJson())) != reply) std::abort();
  }
  (void)FileReceiveAvailability::decode(text, "s");

  auto receiver = *FileReceiver::open("s", folder(), FileTransferDirection::mobileToMac, false);
  (void)receiver->consume(
      R"({"version":1,"sessionID":"s","kind":"begin","transferID":"7C9E6679-7425-40DE-944B-E07FC1F90AE7",)"
      R"("manifest":{"id":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","name":"f","size":1,)"
      R"("sha256":"6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"}})");
  const auto reply = receiver->consume(text);
  if (reply.direction != FileTransferDirection::mobileToMac ||
      (reply.status == "error") != reply.error.has_value())
    std::abort();
  receiver.reset();
  for (const auto& entry : std::filesystem::directory_iterator(folder())) {
    // Only a one-byte file "f" holding 0x00 can ever be published here.
    if (entry.path().filename() != "f" || std::filesystem::file_size(entry.path()) != 1) std::abort();
    std::filesystem::remove(entry.path());
  }
  return 0;
}
