/*
 * Checks SignedSignal::pairingCode, the short code both ends can compare, against fixed offer and
 * answer envelopes whose codes are known in advance. The code depends on the payload and public
 * key of both envelopes and on their order, but not on the signatures. Field boundaries are kept
 * distinct, so shifting text between fields changes the code. Any input, even two empty envelopes,
 * yields four groups of four uppercase hex digits.
 */
#include "session/signed_signal.h"

#include <gtest/gtest.h>

#include <regex>

namespace varnex::session {
namespace {

// A real offer and answer (two keys, signed by an independent implementation). The expected codes were
// computed apart from this code base, with hashlib, by tests/support/p256_oracle.py pairing-code.
const SignedSignal kOffer{
    "eyJhY2NvdW50SUQiOiIwZjhmYWQ1Yi1kOWNiLTQ2OWYtYTE2NS03MDg2NzcyODk1MGUiLCJhY3Rpb24iOiJvZmZlciIsImFjdG9yIjoi"
    "aG9zdC"
    "IsImJvZHkiOnsiZGVzY3JpcHRpb24iOiJ7fSIsInRyaWNrbGUiOnRydWV9LCJjbGllbnRJRCI6IjE2ZmQyNzA2LThiYWYtNDMzYi04Mm"
    "ViLThj"
    "N2ZhZGE4NDdkYSIsImV4cGlyZXNBdCI6MTcwMDAwMDA2MC4wLCJob3N0SUQiOiI3YzllNjY3OS03NDI1LTQwZGUtOTQ0Yi1lMDdmYzFm"
    "OTBhZT"
    "ciLCJub25jZSI6ImMyM2ZjMjdhLTRiODUtNGQyYi1iN2Q1LTQ0ZTMzZDNhZTc3OSIsInB1cnBvc2UiOiJ2YXJuZXguc2lnbmFsIiwicm"
    "VxdWVz"
    "dElEIjoiODg2MzEzZTEtM2I4YS01MzcyLTliOTAtMGM5YWVlMTk5ZTVkIiwidmVyc2lvbiI6MX0=",
    "1MDVBu/ScHrD7CHv5+zIAEOHfn8xdrHCuIGzJz/pdtJz3mhsAV/Iq0/RuN6uajWO5WHSteey6wAgssyHVo/7VQ==",
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEHaAJpekQx5HnzdiDyKgNcbB8AN2rDM2jZWPii9DjpelzS+"
    "U8T7CtkU5SksYHsiKXOp57B7AlC2o9"
    "mfJyjPewHA=="};
const SignedSignal kAnswer{
    "eyJhY2NvdW50SUQiOiIwZjhmYWQ1Yi1kOWNiLTQ2OWYtYTE2NS03MDg2NzcyODk1MGUiLCJhY3Rpb24iOiJhbnN3ZXIiLCJhY3RvciI6"
    "ImNsaW"
    "VudCIsImJvZHkiOnsiZGVzY3JpcHRpb24iOiJ7fSIsIm9mZmVySGFzaCI6IngifSwiY2xpZW50SUQiOiIxNmZkMjcwNi04YmFmLTQzM2"
    "ItODJl"
    "Yi04YzdmYWRhODQ3ZGEiLCJleHBpcmVzQXQiOjE3MDAwMDAwNjEuMCwiaG9zdElEIjoiN2M5ZTY2NzktNzQyNS00MGRlLTk0NGItZTA3"
    "ZmMxZj"
    "kwYWU3Iiwibm9uY2UiOiIxMTM4NzYzMS05NzE0LTQ5MGMtOGUxOC1lNzAwODQzMjhlNTgiLCJwdXJwb3NlIjoidmFybmV4LnNpZ25hbC"
    "IsInJl"
    "cXVlc3RJRCI6Ijg4NjMxM2UxLTNiOGEtNTM3Mi05YjkwLTBjOWFlZTE5OWU1ZCIsInZlcnNpb24iOjF9",
    "/TwlkROxvZPnQRPvpYAEftWqMOtz842wHvlLh/cpOERNwIkRHdDWRAB9M71L9UOTd26M3hmM4hjHNJg3cv6A2A==",
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEBlmC5yxfrlAx0htd+43ZLBwr0Ih9M0+MfbKInX8ZEmS+"
    "UO09CEnzDmbmlkOGZ0CdytauvbMbWzw0"
    "GwHMTIjReQ=="};

TEST(PairingCode, MatchesTheIndependentlyComputedValue) {
  EXPECT_EQ(kVerificationCodeContext, "varnex.verification-code.v1");
  EXPECT_EQ(SignedSignal::pairingCode(kOffer, kAnswer), "4AE3 0052 3234 4C25");
  EXPECT_EQ(SignedSignal::pairingCode(kAnswer, kOffer), "4D87 B853 45C9 0FCA");  // order matters
}

TEST(PairingCode, AnyChangedKeyOrPayloadCharacterChangesTheCode) {
  const auto reference = SignedSignal::pairingCode(kOffer, kAnswer);
  // Pointers to members pick payload, then publicKey, and the inner loop picks offer or answer, so
  // four single-field changes are each checked against the reference.
  for (auto field : {&SignedSignal::payload, &SignedSignal::publicKey}) {
    for (const bool inOffer : {true, false}) {
      auto offer = kOffer;
      auto answer = kAnswer;
      std::string& text = (inOffer ? offer : answer).*field;
      // A middle character that is 'A' becomes 'B' and any other becomes 'A', so the text always
      // differs from the original.
      text[text.size() / 2] = text[text.size() / 2] == 'A' ? 'B' : 'A';
      EXPECT_NE(SignedSignal::pairingCode(offer, answer), reference);
    }
  }
  // The signature is not part of the code: a re-signed envelope shows the same code.
  auto resigned = kOffer;
  resigned.signature = kAnswer.signature;
  EXPECT_EQ(SignedSignal::pairingCode(resigned, kAnswer), reference);
  // The separators keep the texts apart: moving a character across a boundary changes the code.
  auto shifted = kOffer;
  // Moving the payload's first character to the end of publicKey leaves the concatenated
  // characters the same, so only a boundary between fields can make the code differ.
  shifted.publicKey += shifted.payload.front();
  shifted.payload.erase(0, 1);
  EXPECT_NE(SignedSignal::pairingCode(shifted, kAnswer), reference);
}

TEST(PairingCode, IsFourUppercaseHexGroups) {
  const std::regex format("[0-9A-F]{4} [0-9A-F]{4} [0-9A-F]{4} [0-9A-F]{4}");
  SignedSignal offer;
  // Payloads "0" through "63" give 64 different inputs, each of which must still produce the fixed
  // format.
  for (int i = 0; i < 64; ++i) {
    offer.payload = std::to_string(i);
    const auto code = SignedSignal::pairingCode(offer, kAnswer);
    EXPECT_TRUE(std::regex_match(code, format)) << code;
  }
  // Empty envelopes still produce 19 characters: 16 hex digits and 3 spaces.
  EXPECT_EQ(SignedSignal::pairingCode({}, {}).size(), 19u);
}

}  // namespace
}  // namespace varnex::session
