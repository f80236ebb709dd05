"""The realtime endpoint: a Phoenix channel socket (version 1.0.0, JSON text frames). A client joins
"realtime:varnex:<user id>" with its access token; the service broadcasts there on every change of the
user's connections. The test's side door can refuse joins, inject frames (phx_error, phx_close,
oversized ones) and drop every socket without a close frame.
"""
import json

from aiohttp import WSMsgType, web


async def socket(request):
    state = request.app["state"]
    if request.query.get("apikey") != state.publishable_key or request.query.get("vsn") != "1.0.0":
        state.violations.append("realtime: bad query " + request.query_string)
        return web.Response(status=403)
    ws = web.WebSocketResponse(autoping=True)
    await ws.prepare(request)
    entry = {"ws": ws, "topic": None, "transport": request.transport}
    state.sockets.append(entry)
    state.realtime_opened += 1
    try:
        async for msg in ws:
            if msg.type != WSMsgType.TEXT:
                continue
            try:
                frame = json.loads(msg.data)
            except ValueError:
                state.violations.append("realtime: a frame is not JSON")
                continue
            state.realtime_frames.append(frame)
            event = frame.get("event")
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
            elif event == "heartbeat":
                await ws.send_str(json.dumps({"event": "phx_reply", "topic": "phoenix", "ref": frame.get("ref"),
                                              "payload": {"status": "ok", "response": {}}}))
    finally:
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
    """{"text": frame text to send to every socket} or {"drop": true}."""
    state = request.app["state"]
    body = await request.json()
    for entry in list(state.sockets):
        if "text" in body:
            await entry["ws"].send_str(body["text"])
        if body.get("drop"):
            entry["transport"].abort()
    return web.json_response({"sockets": len(state.sockets)})


def add_routes(app):
    app.router.add_get("/realtime/v1/websocket", socket)
    app.router.add_post("/test/realtime", inject)
