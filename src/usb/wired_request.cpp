/*
 * Runs one phone's wired request over a cable pipe as one coroutine: it waits for the pipe's port,
 * reads the signed request within 5 s, waits up to 2 s for a running session to end, starts the
 * wired session, sends the signed offer, checks the signed answer, approves through a remembered
 * grant or the owner's review, and sends the signed approval. The controller is locked only
 * between suspensions and released before each co_await, and every failed step closes the pipe.
 */
#include "usb/wired_request.h"

#include "session/pairing_description.h"
#include "session/signed_signal.h"
#include "session/text.h"
#include "session/usb_display_invitation.h"
#include "usb/clock_sleep.h"

Q_LOGGING_CATEGORY(cableDisplayLog, "app.orvanta.CableDisplay")

namespace varnex::usb {
namespace {

using session::ClockKind;
using session::SignalBody;
using session::SignedSignal;
using session::USBDisplayInvitation;

// A phone remembered for this host with the same keys (and audio when the offer carries audio), or a
// matching grant of the account the phone names.
std::optional<std::string> rememberedGrant(WiredRequestHost& host, const USBDisplayInvitation& invitation,
                                           const SignedSignal& request, const SignalBody& body, bool audio) {
  // A remembered grant is looked for only when the invitation signs with the saved host identity,
  // the phone asked for a persistent identity and sent its trust data, and the host key the phone
  // expects equals the invitation's key.
  if (!invitation.usesSavedIdentity() || body.persistentIdentity != true || !body.usbTrust ||
      body.usbTrust->expectedHostKey != invitation.publicKey())
    return std::nullopt;
  const auto hostKey = invitation.publicKey();
  for (const auto& device : host.trustedUSBDevices())
    if (device.matches(invitation.clientID(), request.publicKey, hostKey, audio)) return device.id;
  // The account's grant is asked for only when connection requests are allowed and the phone names
  // an account; its answer, none included, is final.
  if (host.acceptsConnectionRequests() && body.usbTrust->accountID)
    return host.accountGrant(*body.usbTrust->accountID, invitation.clientID(), request.publicKey, hostKey,
                             audio);
  return std::nullopt;
}

}  // namespace

// A missing or empty name, one over 128 bytes, or one with a control character falls back to
// "iPhone"; a 129-byte name, for example, is stored as "iPhone".
std::string rememberedPhoneName(const std::optional<std::string>& clientName) {
  if (!clientName || clientName->empty() || clientName->size() > WiredRequestLimits::kMaxClientNameBytes ||
      session::containsControlCharacter(*clientName))
    return "iPhone";
  return *clientName;
}

QCoro::Task<> runWiredRequest(std::shared_ptr<CableDisplayPipe> pipe,
                              std::weak_ptr<WiredRequestHost> weakHost, session::Clock& clock) {
  // The timers hold the pipe weakly, so a guard firing after the pipe is gone closes nothing and
  // no guard keeps the pipe alive.
  const std::weak_ptr<CableDisplayPipe> weakPipe = pipe;
  const auto stopPipe = [weakPipe] {
    if (const auto p = weakPipe.lock()) p->close();
  };
  // The whole road, the owner's decision included, ends within 90 s of the pipe's start.
  auto roadGuard = clock.after(ClockKind::continuous, WiredRequestLimits::kRoadSeconds, stopPipe);
  // The coroutine frame owns `pipe`, so this reference stays valid for every refusal; `co_return
  // refuse()` closes the pipe and ends the road in one step.
  const auto refuse = [&pipe] { pipe->close(); };
  // The controller, held only between suspensions.
  const auto controller = [&weakHost] { return weakHost.lock(); };
  if (!controller()) co_return refuse();

  const auto port = co_await pipe->ready();
  if (!port) co_return refuse();

  auto firstSignalGuard =
      clock.after(ClockKind::continuous, WiredRequestLimits::kFirstSignalSeconds, stopPipe);
  const auto request = co_await pipe->receive();
  firstSignalGuard.reset();
  if (!request) co_return refuse();

  auto host = controller();
  if (!host) co_return refuse();
  // The request is checked against this host's id at the current wall time and yields the
  // invitation, the requested display size and the request body.
  auto accepted = USBDisplayInvitation::accepting(*request, host->hostID(), clock.wallTime());
  if (!accepted) co_return refuse();
  auto invitation = std::move(accepted->invitation);
  const auto size = accepted->size;
  const SignalBody requestBody = std::move(accepted->body);
  // With a stored identity key the invitation is rebuilt around it, keeping the host, request and
  // client ids; if that fails, the invitation from the request stays.
  if (auto key = host->savedHostIdentity()) {
    auto saved = USBDisplayInvitation::make(invitation.hostID(), invitation.requestID(),
                                            invitation.clientID(), std::move(*key));
    if (saved) invitation = std::move(*saved);
  }
  host.reset();

  // Datagram media is offered only when the phone asks for it and the pipe can prepare it.
  const bool datagramPath = requestBody.usbMediaDatagrams == true && pipe->prepareDatagramMedia();

  // At most 20 rounds of 0.1 s, so up to 2 s, waiting while a live session exists and the
  // controller still holds this pipe; the loop leaves early once either stops being true.
  for (int round = 0; round < WiredRequestLimits::kBusyRounds; ++round) {
    host = controller();
    if (!host || !host->hasLiveSession() || !host->holdsPipe(*pipe)) break;
    host.reset();
    co_await ClockSleep(clock, ClockKind::continuous, WiredRequestLimits::kBusyRoundSeconds);
  }
  host = controller();
  // Checked again after the wait: a session still live after 2 s, a pipe no longer held or no
  // extended display means refusal.
  if (!host || !host->holdsPipe(*pipe) || host->hasLiveSession() || !host->extendedDisplayAvailable()) {
    qCInfo(cableDisplayLog, "Wired request could not start while the host was busy.");
    co_return refuse();
  }

  auto startTask = host->startWiredSession(size, *port, datagramPath);
  host.reset();
  const auto offerText = co_await std::move(startTask);
  if (!offerText) co_return refuse();
  const auto offer =
      session::PairingDescription::decode(*offerText, session::PairingDescription::kOffer, clock.wallTime());
  if (!offer || !pipe->permitMedia(offer->sdp)) co_return refuse();
  const bool audio = offer->audio == true;
  host = controller();
  if (!host) co_return refuse();
  // Looked up only now because matching needs the offer's audio flag.
  const auto remembered = rememberedGrant(*host, invitation, *request, requestBody, audio);
  host.reset();

  SignalBody offerBody;
  offerBody.description = *offerText;
  offerBody.offerHash = request->payloadDigest();
  if (invitation.usesSavedIdentity()) offerBody.persistentIdentity = true;
  if (remembered) offerBody.trustedReconnect = true;
  offerBody.extendedDisplaySize = size;
  if (datagramPath) offerBody.usbMediaDatagrams = true;
  const auto offerSignal = invitation.sign("host", "offer", std::move(offerBody), clock.wallTime());
  if (!offerSignal) co_return refuse();
  if (datagramPath) pipe->answerDatagramProbe(offerSignal->payloadDigest());
  if (!pipe->send(*offerSignal)) co_return refuse();

  const auto answer = co_await pipe->receive();
  if (!answer) co_return refuse();
  // The answer must be signed with the key the phone's request carried, name this offer's digest
  // and carry a description.
  const auto answerBody =
      invitation.verify(*answer, "client", "answer", request->publicKey, clock.wallTime());
  if (!answerBody || answerBody->offerHash != offerSignal->payloadDigest() || !answerBody->description)
    co_return refuse();
  const auto answerDescription = session::PairingDescription::decode(
      *answerBody->description, session::PairingDescription::kAnswer, clock.wallTime());
  if (!answerDescription || !answerDescription->validateAnswer(*offer, clock.wallTime())) co_return refuse();
  const bool datagramMedia = answerBody->usbMediaDatagrams == true;
  // The phone may choose datagram media only when it was offered; the pipe then switches to its
  // choice, TCP otherwise.
  if (datagramMedia && !datagramPath) co_return refuse();
  if (!pipe->selectDatagramMedia(datagramMedia)) co_return refuse();

  bool remember = false;
  // The grant is looked up again after the suspensions and must give the same id, so a grant
  // changed or removed meanwhile refuses the request.
  if (remembered) {
    host = controller();
    if (!host || rememberedGrant(*host, invitation, *request, requestBody, audio) != remembered)
      co_return refuse();
    host->setOfflineUSBGrant(*remembered);
    qCInfo(cableDisplayLog, "Wired display accepted an existing device approval.");
  } else {
    // The owner reviews a code derived from the offer and answer signals; remembering is offered
    // only when both the phone and the invitation use the persistent identity.
    const auto code = SignedSignal::pairingCode(*offerSignal, *answer);
    const bool canRemember = requestBody.persistentIdentity == true && invitation.usesSavedIdentity();
    host = controller();
    if (!host) co_return refuse();
    auto review = host->reviewOfflineUSB(code, canRemember);
    host.reset();
    const auto decision = co_await std::move(review);
    if (!decision) co_return refuse();
    remember = *decision;
  }

  host = controller();
  if (!host || !host->holdsPipe(*pipe) || !host->extendedDisplayAvailable()) co_return refuse();
  bool stored = false;
  // A stored phone becomes the session's grant; a failed store only tells the owner, and the
  // session goes on.
  if (remember) {
    const auto device =
        session::USBTrustedDevice::make(invitation.clientID(), request->publicKey, invitation.publicKey(),
                                        rememberedPhoneName(requestBody.clientName), audio);
    if (host->rememberUSBDevice(device)) {
      host->setOfflineUSBGrant(device.id);
      stored = true;
    } else {
      qCInfo(cableDisplayLog, "The wired approval could not be remembered.");
      host->wiredApprovalNotRemembered();
    }
  }

  SignalBody approvalBody;
  // The approval names the answer's digest; persistentIdentity is set only when the phone was
  // stored just now, never for a remembered grant.
  approvalBody.answerHash = answer->payloadDigest();
  if (stored) approvalBody.persistentIdentity = true;
  const auto approval = invitation.sign("host", "approve", std::move(approvalBody), clock.wallTime());
  if (!approval) co_return refuse();
  qCInfo(cableDisplayLog, "Wired display media selected: %s", datagramMedia ? "UDP" : "TCP");
  if (!pipe->send(*approval)) co_return refuse();

  auto completion = host->completeApproval(*answerBody->description);
  host.reset();
  const bool sharing = co_await std::move(completion);
  if (!sharing) co_return refuse();
  // Sharing: the guard ends with the road; the pipe stays open and carries the session.
}

}  // namespace varnex::usb
