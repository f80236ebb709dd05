"""The header rules every request must follow, checked as each request arrives.

Each handler says whether it wants a bearer token ("required"), must not get one ("forbidden"), or
accepts either (None), by the `bearer` attribute the `bearer` decorator sets.
"""
import json

from aiohttp import web


def bearer(policy):
    def mark(handler):
        handler.bearer = policy
        return handler
    return mark


@web.middleware
async def record_and_check(request, handler):
    state = request.app["state"]
    body = await request.read()
    entry = {
        "method": request.method,
        "path": request.path,
        "query": request.query_string,
        "rawQuery": request.rel_url.raw_query_string,
        "apikey": request.headers.get("apikey"),
        "contentType": request.headers.get("Content-Type"),
        "authorization": request.headers.get("Authorization"),
        "acceptEncoding": request.headers.get("Accept-Encoding"),
        "body": body.decode("utf-8", "replace"),
    }
    if request.path.startswith("/test/"):
        return await handler(request)
    state.requests.append(entry)
    where = request.method + " " + request.path
    if request.path.startswith("/realtime/"):
        return await handler(request)  # a WebSocket upgrade: its key travels in the query
    if request.path.startswith("/control/"):
        # The control plane takes the bearer token and never the client key.
        if entry["apikey"] is not None:
            state.violations.append(where + ": the control plane got an apikey")
    elif entry["apikey"] != state.publishable_key:
        state.violations.append(where + ": apikey is " + repr(entry["apikey"]))
    if entry["contentType"] != "application/json":
        state.violations.append(where + ": Content-Type is " + repr(entry["contentType"]))
    if request.method in ("GET", "DELETE") and body:
        state.violations.append(where + ": a body was sent")
    if request.method == "POST":
        try:
            json.loads(body)
        except ValueError:
            state.violations.append(where + ": the body is not JSON")
    policy = getattr(handler, "bearer", None)
    if policy == "required" and entry["authorization"] is None:
        state.violations.append(where + ": no bearer token")
    if policy == "forbidden" and entry["authorization"] is not None:
        state.violations.append(where + ": a bearer token was sent")
    return await handler(request)
