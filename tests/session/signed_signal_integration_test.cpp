// The envelope against independent implementations: python3-cryptography (through
// tests/support/p256_oracle.py) and the openssl command verify what we sign, and we open what they sign.
#include "session/base64.h"
#include "session/signed_signal.h"

#include "support/signal_fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace varnex::session {
namespace {

namespace fs = std::filesystem;
using testing_support::expectRequest;
using testing_support::kAccountID;
using testing_support::kClientID;
using testing_support::kHostID;
using testing_support::kNow;
using testing_support::kRequestID;

// Resolved against VARNEX_SOURCE_DIR, so the script is found whatever the working directory is.
const std::string kOracle = std::string(VARNEX_SOURCE_DIR) + "/tests/support/p256_oracle.py";
// Debian's interpreter, which has python3-cryptography; not whichever python3 is first on PATH.
constexpr const char* kPython = "/usr/bin/python3";

// Creates a fresh directory from the mkdtemp pattern, whose trailing X's are replaced, and deletes
// it with all its contents when the test ends. operator/ names a file inside it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "varnex-signal-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  [[nodiscard]] fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct CommandResult {
  // Stays -1 when popen fails or when the child does not exit normally.
  int exitCode = -1;
  std::string output;
};

// Runs a shell command whose arguments are our own temporary paths; stderr joins stdout.
CommandResult run(const std::string& command) {
  CommandResult result;
  // Merging stderr puts openssl or Python error text into the failure messages. It also means any
  // stderr line becomes part of output that a caller may parse.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t count = 0;
  while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, count);
  const int status = pclose(pipe);
  // pclose returns a wait status. Only a normal exit yields an exit code; a child killed by a
  // signal reports -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Single quotes keep spaces in the temporary path from splitting the shell argument.
std::string shellQuoted(const fs::path& path) { return "'" + path.string() + "'"; }

void writeFile(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // Binary mode writes the bytes unchanged; the string overload below reuses this one.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeFile(const fs::path& path, std::string_view text) {
  writeFile(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<std::uint8_t> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the input as JSON to a file and feeds that file on stdin to the script with the given
// subcommand, then parses stdout as JSON. A nonzero exit or unparsable output is recorded as a
// non-fatal failure, and an empty Json is returned.
Json runOracle(const TempDir& dir, std::string_view command, const Json& input) {
  writeFile(dir / "oracle-in.json", input.dump());
  const auto result = run(std::string(kPython) + " " + shellQuoted(fs::path(kOracle)) + " " +
                          std::string(command) + " < " + shellQuoted(dir / "oracle-in.json"));
  EXPECT_EQ(result.exitCode, 0) << result.output;
  auto json = parseJson(result.output);
  EXPECT_TRUE(json.has_value()) << result.output;
  return json.value_or(Json{});
}

// DER of an ECDSA-Sig-Value from raw r||s, written here by hand so that it does not share code with the
// library's own conversion.
std::vector<std::uint8_t> derFromRaw(std::span<const std::uint8_t> raw) {
  // Encodes one 32-byte half as a DER INTEGER. Leading zero bytes are dropped, keeping at least
  // one byte, and a zero is put back in front when the top bit is set so the value stays positive.
  // For example, a half starting 00 9A drops one zero and adds one back: tag 02, length 31 + 1 =
  // 32.
  const auto integer = [](std::span<const std::uint8_t> half) {
    std::size_t start = 0;
    while (start + 1 < half.size() && half[start] == 0) ++start;
    std::vector<std::uint8_t> out{0x02};
    const bool pad = (half[start] & 0x80) != 0;
    out.push_back(static_cast<std::uint8_t>(half.size() - start + (pad ? 1 : 0)));
    if (pad) out.push_back(0);
    out.insert(out.end(), half.begin() + static_cast<std::ptrdiff_t>(start), half.end());
    return out;
  };
  const auto r = integer(raw.subspan(0, 32));
  const auto s = integer(raw.subspan(32, 32));
  // A one-byte SEQUENCE length is enough: each INTEGER is at most 2 + 33 bytes, so the body is at
  // most 70.
  std::vector<std::uint8_t> der{0x30, static_cast<std::uint8_t>(r.size() + s.size())};
  der.insert(der.end(), r.begin(), r.end());
  der.insert(der.end(), s.begin(), s.end());
  return der;
}

// Raw r||s from a DER ECDSA-Sig-Value as the openssl command writes it (short-form lengths only).
std::vector<std::uint8_t> rawFromDer(const std::vector<std::uint8_t>& der) {
  std::vector<std::uint8_t> raw;
  // Skips the SEQUENCE tag and its single length byte.
  std::size_t at = 2;
  for (int half = 0; half < 2; ++half) {
    EXPECT_EQ(der.at(at), 0x02);
    std::size_t length = der.at(at + 1);
    std::size_t start = at + 2;
    // A 33-byte INTEGER carries a zero sign byte in front; skipping it leaves exactly 32 value
    // bytes.
    while (length > 32) {  // the sign byte
      ++start;
      --length;
    }
    // A shorter INTEGER, such as one of length 31, is left-padded with zeros back to the fixed 32
    // bytes.
    raw.insert(raw.end(), 32 - length, 0);
    raw.insert(raw.end(), der.begin() + static_cast<std::ptrdiff_t>(start),
               der.begin() + static_cast<std::ptrdiff_t>(start + length));
    at = start + length;
  }
  return raw;
}

std::vector<std::uint8_t> fromHex(std::string_view hex) {
  // Two hex digits per byte; the input must have even length and hold only hex digits.
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

SignalMessage sampleMessage(int index) {
  // The body varies with the index so the envelopes differ. Even indexes set trickle, multiples of
  // 3 add a candidate and multiples of 5 set a display size, and the client name mixes non-ASCII
  // with quotes and a slash. The identifiers and time are the fixtures that expectRequest()
  // matches.
  SignalBody body;
  body.clientName = "Viewer " + std::to_string(index) + " \u00e9\u2603 / \"quoted\"";
  body.trickle = index % 2 == 0;
  if (index % 3 == 0)
    body.candidates = std::vector<SignalCandidate>{
        {"candidate:1 1 udp 2122260223 192.0.2.1 50000 typ host", "0", 0, std::nullopt}};
  if (index % 5 == 0) body.extendedDisplaySize = AdaptiveDesktopSize{1280, 800};
  return SignalMessage::make("request", "client", kAccountID, kHostID, kClientID, kRequestID, body, kNow);
}

struct SignedSample {
  SignedSignal envelope;
  // The 64-byte r||s decoded from the envelope's signature text.
  std::vector<std::uint8_t> raw;
};

// Signs until both a short r and a short s (a leading zero byte, so a value below 2^248) have turned up,
// about one signature in 256 each, and keeps those beside the first dozen.
std::vector<SignedSample> signSamplesWithShortHalves(const P256SigningKey& key, SignedSample& shortR,
                                                     SignedSample& shortS) {
  std::vector<SignedSample> samples;
  bool haveR = false, haveS = false;
  // Stops after 20,000 tries or once both kinds are found. A signature that is short in both
  // halves counts only as short r, and the else chain keeps any sample from being pushed twice.
  for (int i = 0; i < 20'000 && !(haveR && haveS); ++i) {
    SignedSample sample{testing_support::signOrFail(sampleMessage(i), key), {}};
    sample.raw = *base64Decode(sample.envelope.signature);
    // raw[0] is the top byte of r and raw[32] the top byte of s in the fixed-width 64-byte form.
    if (!haveR && sample.raw[0] == 0) {
      shortR = sample;
      haveR = true;
      samples.push_back(sample);
    } else if (!haveS && sample.raw[32] == 0) {
      shortS = sample;
      haveS = true;
      samples.push_back(sample);
    } else if (i < 12) {
      samples.push_back(sample);
    }
  }
  EXPECT_TRUE(haveR && haveS) << "no short r or s in 20,000 signatures";
  return samples;
}

TEST(SignedSignalInterop, PythonCryptographyVerifiesOurEnvelopesIncludingShortHalves) {
  TempDir dir;
  const auto key = *P256SigningKey::generate();
  SignedSample shortR, shortS;
  auto samples = signSamplesWithShortHalves(key, shortR, shortS);
  Json list = Json::array();
  for (const auto& sample : samples) {
    list.push_back(sample.envelope.toJson());
    // Our own receiver takes the short halves too.
    const auto opened = sample.envelope.open(expectRequest(), kNow);
    EXPECT_TRUE(opened.has_value()) << caseName(opened.error().check);
  }
  // A tampered envelope must come back refused, or the oracle proves nothing.
  auto tampered = samples.front().envelope;
  // Pairs the first sample's payload and key with the last sample's signature, which is valid for
  // another payload only; this entry goes last in the list.
  tampered.signature = samples.back().envelope.signature;
  list.push_back(tampered.toJson());

  const auto results = runOracle(dir, "verify", list);
  ASSERT_EQ(results.size(), list.size());
  // i + 1 < size skips the tampered last entry. For the rest the oracle must report a valid
  // signature, a payload already in sorted compact form and signature text of 88 characters, which
  // is 64 bytes in base64.
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    EXPECT_TRUE(results[i]["ok"].get<bool>()) << list[i].dump();
    EXPECT_TRUE(results[i]["canonical"].get<bool>()) << "payload not sorted and compact: " << list[i].dump();
    EXPECT_EQ(results[i]["signatureLength"], 88);
  }
  EXPECT_FALSE(results.back()["ok"].get<bool>());
}

TEST(SignedSignalInterop, OpensslCommandVerifiesOurEnvelopesIncludingShortHalves) {
  TempDir dir;
  const auto key = *P256SigningKey::generate();
  SignedSample shortR, shortS;
  const auto samples = signSamplesWithShortHalves(key, shortR, shortS);
  // All samples come from one key, so the first sample's public key serves every verification.
  writeFile(dir / "public.der", *base64Decode(samples.front().envelope.publicKey));

  const auto verify = [&](const SignedSample& sample, bool tamper) {
    auto payload = *base64Decode(sample.envelope.payload);
    // Flipping the low bit of the last payload byte must make openssl refuse the signature.
    if (tamper) payload.back() ^= 0x01;
    writeFile(dir / "payload.json", payload);
    // openssl dgst takes DER signatures, so the raw r||s is converted with derFromRaw.
    writeFile(dir / "signature.der", derFromRaw(sample.raw));
    return run("openssl dgst -sha256 -keyform DER -verify " + shellQuoted(dir / "public.der") +
               " -signature " + shellQuoted(dir / "signature.der") + " " + shellQuoted(dir / "payload.json"));
  };
  // The first sample plus the two short-half ones, whose shorter DER INTEGERs test the length
  // handling in derFromRaw.
  for (const SignedSample* sample : {&samples.front(), static_cast<const SignedSample*>(&shortR),
                                     static_cast<const SignedSample*>(&shortS)}) {
    const auto result = verify(*sample, false);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("Verified OK"), std::string::npos) << result.output;
  }
  EXPECT_NE(verify(samples.front(), true).exitCode, 0);
}

TEST(SignedSignalInterop, EnvelopesAndKeysMadeByPythonOpenHere) {
  TempDir dir;
  // The oracle returns four envelopes signed by its own key, that key's public key in base64 DER
  // and its private key in PKCS#8.
  const auto made = runOracle(dir, "make-envelopes",
                              Json{{"now", kNow},
                                   {"accountID", kAccountID},
                                   {"hostID", kHostID},
                                   {"clientID", kClientID},
                                   {"requestID", kRequestID}});
  ASSERT_EQ(made["envelopes"].size(), 4u);
  const std::string spki = made["spki"].get<std::string>();
  for (const auto& entry : made["envelopes"]) {
    const auto envelope = SignedSignal::fromJson(entry["envelope"]);
    ASSERT_TRUE(envelope.has_value());
    const std::string action = entry["action"].get<std::string>();
    const std::string actor = entry["actor"].get<std::string>();
    // Only inbox is opened with no client or request ID expected; every other action expects both.
    const bool forRequest = action != "inbox";
    const SignalExpectation expected{.accountID = kAccountID,
                                     .hostID = kHostID,
                                     .actor = actor,
                                     .action = action,
                                     .clientID = forRequest ? std::optional(kClientID) : std::nullopt,
                                     .requestID = forRequest ? std::optional(kRequestID) : std::nullopt,
                                     .trustedPublicKey = spki};
    const auto opened = envelope->open(expected, kNow);
    ASSERT_TRUE(opened.has_value()) << action << " failed at " << caseName(opened.error().check);
    EXPECT_EQ(opened->action, action);

    auto tampered = *envelope;
    // Takes the signature of another envelope from the same key: entry 0 gets entry 1's and every
    // other entry gets entry 0's. The signature is genuine but made over a different payload, so
    // open() must stop at signatureValid.
    tampered.signature =
        made["envelopes"][(&entry == &made["envelopes"][0]) ? 1 : 0]["envelope"]["signature"];
    EXPECT_EQ(tampered.open(expected, kNow).error().check, SignalCheck::signatureValid) << action;
  }
  EXPECT_EQ(
      SignedSignal::fromJson(made["envelopes"][0]["envelope"])->open(expectRequest(), kNow)->body.clientName,
      "Viewer \u00e9");

  // The oracle's private key, in PKCS#8, signs here; the oracle verifies the result.
  const auto key = P256SigningKey::fromPkcs8Der(*base64Decode(made["pkcs8"].get<std::string>()));
  ASSERT_TRUE(key.has_value());
  // The public key derived here from the imported private key must equal the oracle's, compared as
  // base64 text.
  EXPECT_EQ(base64Encode(key->publicKeyDer()), spki);
  const auto ours = testing_support::signOrFail(sampleMessage(1), *key);
  const auto results = runOracle(dir, "verify", Json::array({ours.toJson()}));
  EXPECT_TRUE(results.at(0)["ok"].get<bool>());
}

TEST(SignedSignalInterop, KeyAndSignatureMadeByOpensslCommandOpenHere) {
  TempDir dir;
  // genpkey writes the traditional EC form in DER; pkcs8 turns it into the PrivateKeyInfo we take.
  ASSERT_EQ(
      run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 | openssl pkcs8 -topk8 -nocrypt "
          "-outform DER -out " +
          shellQuoted(dir / "key.der"))
          .exitCode,
      0);
  // Derives the public key DER with openssl so it can be compared with the one P256SigningKey
  // computes.
  ASSERT_EQ(run("openssl pkey -inform DER -in " + shellQuoted(dir / "key.der") +
                " -pubout -outform DER -out " + shellQuoted(dir / "public.der"))
                .exitCode,
            0);
  const auto key = P256SigningKey::fromPkcs8Der(readFile(dir / "key.der"));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->publicKeyDer(), readFile(dir / "public.der"));

  const auto message = sampleMessage(3);
  writeFile(dir / "payload.json", *encodeJson(message.toJson()));
  // openssl signs the SHA-256 of the payload file and writes a DER signature; rawFromDer brings it
  // to the 64-byte r||s that the envelope carries.
  const auto signedByOpenssl =
      run("openssl dgst -sha256 -keyform DER -sign " + shellQuoted(dir / "key.der") + " -out " +
          shellQuoted(dir / "signature.der") + " " + shellQuoted(dir / "payload.json"));
  ASSERT_EQ(signedByOpenssl.exitCode, 0) << signedByOpenssl.output;
  // The payload is the exact bytes openssl signed, so the envelope is built without calling our
  // signer at all.
  const SignedSignal envelope{base64Encode(readFile(dir / "payload.json")),
                              base64Encode(rawFromDer(readFile(dir / "signature.der"))),
                              base64Encode(readFile(dir / "public.der"))};
  // 88 base64 characters confirm that the converted signature is exactly 64 bytes.
  EXPECT_EQ(envelope.signature.size(), 88u);
  const auto opened = envelope.open(expectRequest(), kNow);
  ASSERT_TRUE(opened.has_value()) << caseName(opened.error().check);
  // open() must return the message as it was before encoding, which shows that encodeJson's output
  // decodes back unchanged.
  EXPECT_EQ(*opened, message);
}

// RFC 6979, appendix A.2.5: the P-256 key and its deterministic SHA-256 signature of "sample".
constexpr std::string_view kRfcPrivate = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
constexpr std::string_view kRfcUx = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
constexpr std::string_view kRfcUy = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
constexpr std::string_view kRfcR = "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716";
constexpr std::string_view kRfcS = "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";

TEST(SignedSignalInterop, Rfc6979SampleVectorVerifiesInRawForm) {
  // SubjectPublicKeyInfo for id-ecPublicKey on prime256v1, followed by the uncompressed point.
  auto spki = fromHex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
  // 0x04 marks the uncompressed point form; x and then y follow, 32 bytes each.
  spki.push_back(0x04);
  for (auto part : {kRfcUx, kRfcUy}) {
    const auto bytes = fromHex(part);
    spki.insert(spki.end(), bytes.begin(), bytes.end());
  }
  P256Scalar scalar{};
  const auto privateBytes = fromHex(kRfcPrivate);
  // The 32 private-key bytes are copied into a zero-initialised scalar.
  std::copy(privateBytes.begin(), privateBytes.end(), scalar.begin());
  const auto key = P256SigningKey::fromRawScalar(scalar);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->publicKeyDer(), spki);

  auto raw = fromHex(std::string(kRfcR) + std::string(kRfcS));
  const auto publicKey = P256PublicKey::fromDer(spki);
  ASSERT_TRUE(publicKey.has_value());
  const std::string_view sample = "sample";
  const auto sampleBytes = std::span(reinterpret_cast<const std::uint8_t*>(sample.data()), sample.size());
  // The raw 64-byte form goes straight to the verifier, with no DER step in between.
  EXPECT_TRUE(
      publicKey->verify(sampleBytes, *P256Signature::fromRaw(std::span<const std::uint8_t, 64>(raw))));

  // Through the envelope: "sample" is no JSON, so getting as far as message decoding shows that the
  // signature step passed; a changed s stops it there.
  SignedSignal envelope{base64Encode(sample), base64Encode(raw), base64Encode(spki)};
  EXPECT_EQ(envelope.open(expectRequest(), kNow).error().check, SignalCheck::messageDecoding);
  // Flipping the low bit of the last byte of s must turn a passing signature into a refused one.
  raw[63] ^= 0x01;
  envelope.signature = base64Encode(raw);
  EXPECT_EQ(envelope.open(expectRequest(), kNow).error().check, SignalCheck::signatureValid);
}

}  // namespace
}  // namespace varnex::session
