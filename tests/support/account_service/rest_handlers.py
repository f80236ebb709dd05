"""The REST "hosts" table, with the owner checks that row-level security would make: a caller sees,
creates and deletes only rows it owns (owner ids compare as UUIDs), and a created row must carry a P-256 public
key in base64 DER."""
import base64
import binascii

from aiohttp import web
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

from headers import bearer


def is_p256_key(text):
    try:
        key = serialization.load_der_public_key(base64.b64decode(text, validate=True))
    except (ValueError, binascii.Error, TypeError):
        return False
    return isinstance(key, ec.EllipticCurvePublicKey) and key.curve.name == "secp256r1"


def same_uuid(a, b):
    return isinstance(a, str) and isinstance(b, str) and a.lower() == b.lower()


@bearer("required")
async def list_hosts(request):
    state = request.app["state"]
    user_id = state.user_of_bearer(request)
    if user_id is None:
        return web.json_response({"message": "JWT expired"}, status=401)
    wanted = request.query.get("id", "")
    if not wanted.startswith("eq."):
        return web.json_response({"message": "bad filter"}, status=400)
    columns = request.query.get("select", "*").split(",")
    rows = [row for row in state.hosts
            if row["id"] == wanted[3:] and same_uuid(row["owner_id"], user_id)]
    return web.json_response([{c: row[c] for c in columns if c in row} for row in rows])


@bearer("required")
async def create_host(request):
    state = request.app["state"]
    user_id = state.user_of_bearer(request)
    if user_id is None:
        return web.json_response({"message": "JWT expired"}, status=401)
    row = await request.json()
    if set(row) != {"id", "owner_id", "name", "public_key"}:
        return web.json_response({"message": "bad columns"}, status=400)
    if not same_uuid(row["owner_id"], user_id):
        return web.json_response({"message": "new row violates row-level security policy"}, status=403)
    if not is_p256_key(row["public_key"]):
        return web.json_response({"message": "public_key is not a P-256 key"}, status=400)
    if any(existing["id"] == row["id"] for existing in state.hosts):
        return web.json_response({"message": "duplicate key value"}, status=409)
    state.hosts.append(row)
    return web.Response(status=201)


@bearer("required")
async def delete_hosts(request):
    """DELETE with the filters id=eq., owner_id=eq. (both compared as UUIDs) and public_key=eq. (exact),
    of the caller's own rows only."""
    state = request.app["state"]
    user_id = state.user_of_bearer(request)
    if user_id is None:
        return web.json_response({"message": "JWT expired"}, status=401)
    filters = {}
    for column in ("id", "owner_id", "public_key"):
        value = request.query.get(column, "")
        if not value.startswith("eq."):
            return web.json_response({"message": "bad filter"}, status=400)
        filters[column] = value[3:]
    kept = []
    for row in state.hosts:
        if (same_uuid(row["id"], filters["id"]) and same_uuid(row["owner_id"], filters["owner_id"])
                and row["public_key"] == filters["public_key"] and same_uuid(row["owner_id"], user_id)):
            state.deleted_hosts.append(row)
        else:
            kept.append(row)
    state.hosts[:] = kept
    return web.Response(status=204)


def add_routes(app):
    app.router.add_get("/rest/v1/hosts", list_hosts)
    app.router.add_post("/rest/v1/hosts", create_host)
    app.router.add_delete("/rest/v1/hosts", delete_hosts)
