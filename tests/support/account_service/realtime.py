"""The realtime endpoint: a Phoenix channel socket (version 1.0.0, JSON text frames). A client joins
"realtime:varnex:<user id>" with its access token; the service broadcasts there on every change of the
user's connections. The test's side door can refuse joins, inject frames (phx_error, phx_close,
oversized ones) and drop every socket without a close frame.

It can also play a hostile service ("realtimeMode"): "silentUpgrade" never answers the WebSocket
upgrade, "silentJoin" never answers the join, "pingFlood" floods 125-byte pings once the join is
accepted, and "closeAfterJoin" closes each socket right after accepting its join.
"""
import asyncio
import json

from aiohttp import WSMsgType, web


async def flood_pings(ws, state):
    """Pings as fast as the connection takes them, until the client closes."""
    try:
        while not ws.closed:
            await ws.ping(b"p" * 125)
            state.pings_sent += 1
            if state.pings_sent % 64 == 0:
                await asyncio.sleep(0)
    except (ConnectionResetError, RuntimeError):
        pass


async def socket(request):
    state = request.app["state"]
    if request.query.get("apikey") != state.publishable_key or request.query.get("vsn") != "1.0.0":
        state.violations.append("realtime: bad query " + request.query_string)
        return web.Response(status=403)
    mode = state.realtime_mode
    if mode == "silentUpgrade":
        # Holds the upgrade request unanswered until the client gives up (the handler is then cancelled).
        await asyncio.Event().wait()
    # The host never pings; the pongs it sends back to the service's pings are counted.
    ws = web.WebSocketResponse(autoping=False)
    await ws.prepare(request)
    entry = {"ws": ws, "topic": None, "transport": request.transport}
    state.sockets.append(entry)
    state.realtime_opened += 1
    flood = None
    try:
        async for msg in ws:
            if msg.type == WSMsgType.PONG:
                state.pongs_received += 1
            if msg.type != WSMsgType.TEXT:
                continue
            try:
                frame = json.loads(msg.data)
            except ValueError:
                state.violations.append("realtime: a frame is not JSON")
                continue
            state.realtime_frames.append(frame)
            event = frame.get("event")
            if event == "phx_join" and mode == "silentJoin":
                continue
            if event == "phx_join":
                payload = frame.get("payload", {})
                user_id = state.access_tokens.get(payload.get("access_token"))
                ok = (user_id is not None and frame.get("topic") == "realtime:varnex:" + user_id.lower()
                      and payload.get("config", {}).get("private") is True and state.join_status == "ok")
                if ok:
                    entry["topic"] = frame["topic"]
                await ws.send_str(json.dumps({"event": "phx_reply", "topic": frame.get("topic"),
                                              "ref": frame.get("ref"),
                                              "payload": {"status": "ok" if ok else state.join_status
                                                          if state.join_status != "ok" else "error",
                                                          "response": {}}}))
                if ok and mode == "pingFlood":
                    flood = asyncio.ensure_future(flood_pings(ws, state))
                if ok and mode == "closeAfterJoin":
                    await ws.close()
            elif event == "heartbeat":
                await ws.send_str(json.dumps({"event": "phx_reply", "topic": "phoenix", "ref": frame.get("ref"),
                                              "payload": {"status": "ok", "response": {}}}))
    finally:
        if flood is not None:
            flood.cancel()
        state.sockets.remove(entry)
        state.realtime_closes.append(ws.close_code)
    return ws


async def broadcast(state, owner):
    topic = "realtime:varnex:" + owner
    for entry in list(state.sockets):
        if entry["topic"] == topic:
            try:
                await entry["ws"].send_str(json.dumps({"event": "broadcast", "topic": topic,
                                                       "payload": {"event": "changed"}, "ref": None}))
            except ConnectionResetError:
                pass


async def inject(request):
    """{"text": frame text to send to every socket}, {"pings": n} (125-byte pings) or {"drop": true}."""
    state = request.app["state"]
    body = await request.json()
    sockets = list(state.sockets)
    for entry in sockets:
        # A host may close its socket part-way through: a flood of pings is meant to make it do just
        # that, and what was not sent to a closing socket is not the test's concern.
        try:
            if "text" in body:
                await entry["ws"].send_str(body["text"])
            for _ in range(body.get("pings", 0)):
                await entry["ws"].ping(b"p" * 125)
        except (ConnectionResetError, RuntimeError):
            pass
        if body.get("drop"):
            entry["transport"].abort()
    return web.json_response({"sockets": len(state.sockets)})


def add_routes(app):
    app.router.add_get("/realtime/v1/websocket", socket)
    app.router.add_post("/test/realtime", inject)
