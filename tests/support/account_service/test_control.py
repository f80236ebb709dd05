"""The test's side door: read issued codes, recorded requests and broken header rules; arm faults;
set token lifetimes; plant rows and id tokens."""
from aiohttp import web


async def code(request):
    state = request.app["state"]
    value = state.codes.get(request.query.get("email", ""))
    return web.json_response({"code": value})


async def snapshot(request):
    state = request.app["state"]
    return web.json_response({
        "requests": state.requests, "violations": state.violations, "logouts": state.logouts,
        "hosts": state.hosts, "usedRefreshTokens": len(state.used_refresh_tokens),
        "users": state.users,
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
    for token, claims in body.get("idTokens", {}).items():
        state.id_tokens[token] = claims
    return web.json_response({})


def add_routes(app):
    app.router.add_get("/test/code", code)
    app.router.add_get("/test/state", snapshot)
    app.router.add_post("/test/configure", configure)
