#!/usr/bin/python3
"""Independent oracle for the signed signalling envelope, used only by tests.

It relies on python3-cryptography and hashlib, never on the code under test. Run with Debian's
/usr/bin/python3, which is the interpreter that has python3-cryptography.

  verify            stdin: JSON list of envelopes; stdout: JSON list of {"ok", "canonical", "rawR", "rawS"}
  make-envelopes    stdin: JSON {"now", "accountID", "hostID", "clientID", "requestID"};
                    stdout: JSON {"pkcs8", "spki", "envelopes": [{"action", "actor", "envelope"}]}
  pairing-code      stdin: JSON {"offer": envelope, "answer": envelope}; stdout: the code
"""
import base64
import hashlib
import json
import sys
import uuid

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

CONTEXT = "varnex.verification-code.v1"


def b64(data):
    return base64.b64encode(data).decode("ascii")


def verify(envelopes):
    results = []
    for envelope in envelopes:
        payload = base64.b64decode(envelope["payload"], validate=True)
        raw = base64.b64decode(envelope["signature"], validate=True)
        key = serialization.load_der_public_key(base64.b64decode(envelope["publicKey"], validate=True))
        ok = len(raw) == 64 and isinstance(key, ec.EllipticCurvePublicKey) and key.curve.name == "secp256r1"
        if ok:
            r = int.from_bytes(raw[:32], "big")
            s = int.from_bytes(raw[32:], "big")
            try:
                key.verify(encode_dss_signature(r, s), payload, ec.ECDSA(hashes.SHA256()))
            except InvalidSignature:
                ok = False
        # The signer's form: keys sorted (nested too), no white space, non-ASCII as UTF-8.
        canonical = json.dumps(json.loads(payload), sort_keys=True, separators=(",", ":"),
                               ensure_ascii=False).encode("utf-8") == payload
        results.append({"ok": ok, "canonical": canonical, "signatureLength": len(envelope["signature"])})
    return results


def seal(key, payload):
    r, s = decode_dss_signature(key.sign(payload, ec.ECDSA(hashes.SHA256())))
    spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    return {"payload": b64(payload), "signature": b64(r.to_bytes(32, "big") + s.to_bytes(32, "big")),
            "publicKey": b64(spki)}


def make_envelopes(spec):
    key = ec.generate_private_key(ec.SECP256R1())
    now = spec["now"]

    def message(action, actor, lifetime, client=True, request=True, body=None):
        m = {"version": 1, "purpose": "varnex.signal", "action": action, "actor": actor,
             "accountID": spec["accountID"], "hostID": spec["hostID"], "nonce": str(uuid.uuid4()),
             "expiresAt": now + lifetime, "body": body or {}}
        if client:
            m["clientID"] = spec["clientID"]
        if request:
            m["requestID"] = spec["requestID"]
        return m

    out = []
    request = message("request", "client", 300, body={"clientName": "Viewer \u00e9", "trickle": True})
    # Sorted and compact, as our own signer writes it.
    out.append({"action": "request", "actor": "client",
                "envelope": seal(key, json.dumps(request, sort_keys=True, separators=(",", ":"),
                                                 ensure_ascii=False).encode("utf-8"))})
    # Unsorted keys with white space: the receiver checks the bytes as sent and never re-encodes them.
    answer = message("answer", "client", 60, body={"offerHash": "0" * 64, "description": "{}"})
    out.append({"action": "answer", "actor": "client",
                "envelope": seal(key, json.dumps(dict(reversed(list(answer.items()))), indent=2).encode("utf-8"))})
    candidate = message("candidate", "client", 300.5,
                        body={"candidates": [{"sdp": "candidate:1 1 udp 2122260223 192.0.2.1 50000 typ host",
                                              "mid": "0", "line": 0}], "descriptionHash": "f" * 64})
    out.append({"action": "candidate", "actor": "client",
                "envelope": seal(key, json.dumps(candidate, separators=(",", ":")).encode("utf-8"))})
    inbox = message("inbox", "host", 60, client=False, request=False)
    out.append({"action": "inbox", "actor": "host",
                "envelope": seal(key, json.dumps(inbox, sort_keys=True).encode("utf-8"))})
    pkcs8 = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption())
    spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    return {"pkcs8": b64(pkcs8), "spki": b64(spki), "envelopes": out}


def pairing_code(pair):
    offer, answer = pair["offer"], pair["answer"]
    joined = "\0".join([CONTEXT, offer["publicKey"], offer["payload"], answer["publicKey"], answer["payload"]])
    digits = hashlib.sha256(joined.encode("utf-8")).hexdigest()[:16].upper()
    return " ".join(digits[i:i + 4] for i in range(0, 16, 4))


def main():
    command = sys.argv[1]
    data = json.load(sys.stdin)
    if command == "verify":
        json.dump(verify(data), sys.stdout)
    elif command == "make-envelopes":
        json.dump(make_envelopes(data), sys.stdout)
    elif command == "pairing-code":
        sys.stdout.write(pairing_code(data))
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
