"""The realtime endpoint: a Phoenix channel socket (version 1.0.0, JSON text frames). A client joins
"realtime:varnex:<user id>" with its access token; the service broadcasts there on every change of the
user's connections. The test's side door can refuse joins, inject frames (phx_error, phx_close,
oversized ones) and drop every socket without a close frame.

It can also play a hostile service ("realtimeMode"): "silentUpgrade" never answers the WebSocket
upgrade, "silentJoin" never answers the join, "pingFlood" floods 125-byte pings once the join is
accepted, "textFlood" floods tiny text frames and "fragmentFlood" opens a text message and continues it
with empty continuation frames forever (both written by hand, as fast as the connection takes them, once
the join is accepted), and "closeAfterJoin" closes each socket right after accepting its join.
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


def data_frame(opcode, payload=b"", final=True):
    """One unmasked server frame with a payload under 126 bytes, built by hand."""
    assert len(payload) < 126
    return bytes([(0x80 if final else 0) | opcode, len(payload)]) + payload


async def flood_frames(transport, state, mode):
    """Data frames written straight to the connection until it closes: "{}" text frames, each a whole
    message the client ignores, or one message opened with "{" and never finished."""
    if mode == "textFlood":
        batch = data_frame(0x1, b"{}") * 4096
    else:
        transport.write(data_frame(0x1, b"{", final=False))
        batch = data_frame(0x0, final=False) * 4096
    try:
        while not transport.is_closing():
            transport.write(batch)
            state.flood_frames_sent += 4096
            # Written as fast as the connection takes them: wait only while the kernel's buffer is full.
            while transport.get_write_buffer_size() > 1 << 20 and not transport.is_closing():
                await asyncio.sleep(0.001)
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
    # The close is answered here rather than by the library, so that the code the host closed with is
    # kept even when the answer cannot go out (see below).
    ws = web.WebSocketResponse(autoping=False, autoclose=False)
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
                if ok and mode in ("textFlood", "fragmentFlood"):
                    flood = asyncio.ensure_future(flood_frames(request.transport, state, mode))
                if ok and mode == "closeAfterJoin":
                    await ws.close()
            elif event == "heartbeat":
                await ws.send_str(json.dumps({"event": "phx_reply", "topic": "phoenix", "ref": frame.get("ref"),
                                              "payload": {"status": "ok", "response": {}}}))
    finally:
        if flood is not None:
            flood.cancel()
        # The host's own code, read before the answer: a host that closes a socket with frames still
        # unread (a flood it closed it for) resets the connection, the answer then fails, and the
        # library would put 1006 in place of the code the host sent.
        code = ws.close_code
        if not ws.closed:
            try:
                await ws.close()
            except (ConnectionResetError, RuntimeError):
                pass
        state.sockets.remove(entry)
        state.realtime_closes.append(code if code is not None else ws.close_code)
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
    """{"text": frame text to send to every socket, "repeat": times (1 unless given)}, {"fragmented": message
    text, "frames": n} (the message in n text and continuation frames written by hand: its first n - 1
    characters one a frame, the rest in the last), {"pings": n} (125-byte pings) or {"drop": true}."""
    state = request.app["state"]
    body = await request.json()
    for entry in list(state.sockets):
        try:
            await inject_into(entry, body)
        except (ConnectionResetError, RuntimeError):
            pass  # the client closed the socket meanwhile (a bound it enforces may close it mid-way)
    return web.json_response({"sockets": len(state.sockets)})


async def inject_into(entry, body):
    for _ in range(body.get("repeat", 1) if "text" in body else 0):
        await entry["ws"].send_str(body["text"])
    if "fragmented" in body:
        text = body["fragmented"].encode()
        count = body["frames"]
        pieces = [text[i:i + 1] for i in range(count - 1)] + [text[count - 1:]]
        frames = [data_frame(0x1 if i == 0 else 0x0, piece, final=i == count - 1)
                  for i, piece in enumerate(pieces)]
        entry["transport"].write(b"".join(frames))
    for _ in range(body.get("pings", 0)):
        await entry["ws"].ping(b"p" * 125)
    if body.get("drop"):
        entry["transport"].abort()


def add_routes(app):
    app.router.add_get("/realtime/v1/websocket", socket)
    app.router.add_post("/test/realtime", inject)
