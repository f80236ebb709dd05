"""The test's side door: read issued codes, recorded requests and broken header rules; arm faults;
set token lifetimes; plant rows and id tokens."""
import asyncio

from aiohttp import web


async def code(request):
    state = request.app["state"]
    value = state.codes.get(request.query.get("email", ""))
    return web.json_response({"code": value})


async def snapshot(request):
    state = request.app["state"]
    return web.json_response({
        "requests": state.requests, "violations": state.violations, "logouts": state.logouts,
        "hosts": state.hosts, "deletedHosts": state.deleted_hosts, "usedRefreshTokens": len(state.used_refresh_tokens),
        "users": state.users, "signals": state.signals, "linkRefusals": state.link_refusals,
        "connections": list(state.connections.values()), "realtimeOpened": state.realtime_opened,
        "realtimeFrames": state.realtime_frames, "realtimeCloses": state.realtime_closes,
        "realtimeSockets": len(state.sockets), "held": state.held,
        "pingsSent": state.pings_sent, "pongsReceived": state.pongs_received,
        "floodFramesSent": state.flood_frames_sent,
    })


async def configure(request):
    state = request.app["state"]
    body = await request.json()
    if "expiresIn" in body:
        state.expires_in = body["expiresIn"]
    if "uppercaseUserIDs" in body:
        state.uppercase_user_ids = body["uppercaseUserIDs"]
    for fault in body.get("faults", []):
        fault.setdefault("times", 1)
        state.faults.append(fault)
    for row in body.get("hosts", []):
        state.hosts.append(row)
    for fault in body.get("linkFaults", []):
        state.link_faults.append(fault)
    if "iceServers" in body:
        state.ice_servers = body["iceServers"]
    if "dropConnection" in body:
        state.connections.pop(body["dropConnection"], None)
    if body.get("release"):
        state.released.set()
        state.released = asyncio.Event()  # a later hold waits for the next release
    state.hosts_online.update(body.get("online", {}))
    if "realtimeMode" in body:
        state.realtime_mode = body["realtimeMode"]
    if "joinStatus" in body:
        state.join_status = body["joinStatus"]
    for token, claims in body.get("idTokens", {}).items():
        state.id_tokens[token] = claims
    return web.json_response({})


async def session_for(request):
    """A signed-in session for an e-mail address, as a viewer of that account would hold."""
    state = request.app["state"]
    email = request.query.get("email", "")
    return web.json_response(state.issue_session(state.user_for(email), email))


def add_routes(app):
    app.router.add_get("/test/session", session_for)
    app.router.add_get("/test/code", code)
    app.router.add_get("/test/state", snapshot)
    app.router.add_post("/test/configure", configure)
