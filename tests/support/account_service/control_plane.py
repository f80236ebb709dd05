"""The control plane: "api/link" (below /control/) carries signed signalling messages between a host and
its owner's viewers; "api/hosts" lists the owner's registered computers.

Every envelope is checked as a real service would before it is acted on: the P-256 signature over the
payload, purpose, version, an expiry inside the action's window, the account (the bearer's user) and,
for the host, that the signing key is the one registered for that host. Requests are stored per
connection; a host's inbox lists every connection of the host that is not closed. Every change is
broadcast on the owner's realtime channel. Time comes from the file named by --clock-file when the test
gives one (the test steps its clock), else from the system.
"""
import base64
import binascii
import json
import time

from aiohttp import web
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils

from faults import cut_encoded
from headers import bearer
import realtime

LONG_ACTIONS = ("request", "candidate")


def now(state):
    if state.clock_file:
        try:
            with open(state.clock_file) as f:
                return float(f.read().strip())
        except (OSError, ValueError):
            pass
    return time.time()


def refuse(state, why, status=400):
    state.link_refusals.append(why)
    return web.json_response({"message": why}, status=status)


def open_envelope(envelope):
    """The verified message of an envelope, or the reason it does not open."""
    if not isinstance(envelope, dict) or set(envelope) != {"payload", "signature", "publicKey"}:
        return None, "not an envelope"
    try:
        payload = base64.b64decode(envelope["payload"], validate=True)
        raw = base64.b64decode(envelope["signature"], validate=True)
        key = serialization.load_der_public_key(base64.b64decode(envelope["publicKey"], validate=True))
    except (ValueError, binascii.Error, TypeError):
        return None, "bad encoding"
    if len(raw) != 64 or not isinstance(key, ec.EllipticCurvePublicKey) or key.curve.name != "secp256r1":
        return None, "bad key or signature"
    der = utils.encode_dss_signature(int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big"))
    try:
        key.verify(der, payload, ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        return None, "bad signature"
    try:
        message = json.loads(payload)
    except ValueError:
        return None, "payload is not JSON"
    if not isinstance(message, dict):
        return None, "payload is not an object"
    return message, None


def public(connection):
    return {k: v for k, v in connection.items() if k != "ownerID" and v is not None}


@bearer("required")
async def link(request):
    state = request.app["state"]
    user_id = state.user_of_bearer(request)
    if user_id is None:
        return web.json_response({"message": "JWT expired"}, status=401)
    envelope = await request.json()
    message, why = open_envelope(envelope)
    if message is None:
        return refuse(state, why)
    at = now(state)
    action = message.get("action")
    actor = message.get("actor")
    window = 301 if action in LONG_ACTIONS else 61
    expires = message.get("expiresAt")
    if message.get("version") != 1 or message.get("purpose") != "varnex.signal":
        return refuse(state, "wrong version or purpose")
    if not isinstance(expires, (int, float)) or not (at < expires <= at + window):
        return refuse(state, "expired or too far ahead")
    if message.get("accountID") != user_id.lower():
        return refuse(state, "another account", 403)
    host_id = message.get("hostID")
    host = next((h for h in state.hosts
                 if h["id"] == host_id and h["owner_id"].lower() == user_id.lower()), None)
    if host is None:
        return refuse(state, "unknown host", 404)
    if actor == "host" and envelope["publicKey"] != host["public_key"]:
        return refuse(state, "not the registered host key", 403)
    if actor not in ("host", "client"):
        return refuse(state, "unknown actor")

    cut = None
    for fault in state.link_faults:
        if fault.get("action") == action and fault.get("actor", actor) == actor:
            fault["times"] = fault.get("times", 1) - 1
            if fault["times"] <= 0:
                state.link_faults.remove(fault)
            if fault.get("cut"):
                # The real answer, encoded and cut short (the host's inbox only).
                cut = fault["cut"]
                break
            if fault.get("hold"):
                # Held until the test releases it, then answered as usual.
                state.held += 1
                await state.released.wait()
                break
            return web.json_response(fault.get("body", {"message": "fault"}), status=fault.get("status", 500))

    state.signals.append({"actor": actor, "action": action, "requestID": message.get("requestID"),
                          "clientID": message.get("clientID"), "body": message.get("body", {}),
                          "envelope": envelope})
    owner = user_id.lower()
    request_id = message.get("requestID")
    connection = state.connections.get(request_id) if request_id else None
    if connection is not None and (connection["ownerID"] != owner or connection["hostID"] != host_id):
        return refuse(state, "another account's connection", 403)

    if actor == "host" and action == "inbox":
        listed = [public(c) for c in state.connections.values()
                  if c["ownerID"] == owner and c["hostID"] == host_id and c["state"] != "closed"]
        if cut is not None:
            return await cut_encoded(request, json.dumps({"requests": listed}).encode(), cut)
        return web.json_response({"requests": listed})
    if action == "poll":
        return web.json_response({"connection": public(connection)} if connection else {})
    if actor == "host" and action == "ice":
        return web.json_response({"iceServers": state.ice_servers})

    if actor == "client" and action == "request":
        if connection is not None or not request_id or not message.get("clientID"):
            return refuse(state, "request exists or has no identifiers", 409)
        body = message.get("body", {})
        state.connections[request_id] = {
            "requestID": request_id, "hostID": host_id, "clientID": message["clientID"],
            "clientName": body.get("clientName", ""), "state": "requested", "request": envelope,
            "ownerID": owner}
    elif connection is None:
        return refuse(state, "no such connection", 404)
    elif action == "end":
        connection["state"] = "closed"
    elif connection["state"] == "closed":
        return refuse(state, "connection is closed", 409)
    elif actor == "host" and action == "offer":
        connection["offer"] = envelope
        connection["state"] = "offered"
    elif actor == "client" and action == "answer":
        connection["answer"] = envelope
        connection["state"] = "answered"
    elif actor == "host" and action == "approve":
        connection["approval"] = envelope
        connection["state"] = "approved"
    elif action == "candidate":
        connection.setdefault("hostCandidates" if actor == "host" else "clientCandidates", []).append(envelope)
    else:
        return refuse(state, "unknown action " + str(action))
    await realtime.broadcast(state, owner)
    return web.json_response({})


@bearer("required")
async def hosts(request):
    """The caller's registered computers, each with whether it is online now (a test switch)."""
    state = request.app["state"]
    user_id = state.user_of_bearer(request)
    if user_id is None:
        return web.json_response({"message": "JWT expired"}, status=401)
    listed = [{"id": row["id"], "name": row["name"], "public_key": row["public_key"],
               "online": state.hosts_online.get(row["id"], False)}
              for row in state.hosts if row["owner_id"].lower() == user_id.lower()]
    return web.json_response({"hosts": listed})


def add_routes(app):
    app.router.add_post("/control/api/link", link)
    app.router.add_get("/control/api/hosts", hosts)
