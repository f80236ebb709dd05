"""The authentication endpoints: e-mail codes, verification, token refresh with rotating refresh
tokens, the id-token exchange and logout."""
import hashlib
import json
import secrets

from aiohttp import web

from headers import bearer


def refuse(status, message, code=None):
    body = {"msg": message}
    if code is not None:
        body["error_code"] = code
    return web.json_response(body, status=status)


@bearer("forbidden")
async def otp(request):
    state = request.app["state"]
    body = await request.json()
    email = body.get("email")
    if not isinstance(email, str) or body.get("create_user") is not True:
        return refuse(400, "bad request")
    state.user_for(email)
    state.codes[email] = "%06d" % secrets.randbelow(1000000)
    return web.json_response({})


@bearer("forbidden")
async def verify(request):
    state = request.app["state"]
    body = await request.json()
    email, token = body.get("email"), body.get("token")
    if body.get("type") != "email" or email not in state.codes or state.codes[email] != token:
        return refuse(403, "Token has expired or is invalid", "otp_expired")
    del state.codes[email]
    return web.json_response(state.issue_session(state.user_for(email), email))


@bearer("forbidden")
async def token(request):
    state = request.app["state"]
    body = await request.json()
    grant = request.query.get("grant_type")
    if grant == "refresh_token":
        refresh = body.get("refresh_token")
        user_id = state.refresh_tokens.pop(refresh, None)
        if user_id is None:
            return refuse(400, "Invalid Refresh Token", "refresh_token_not_found")
        state.used_refresh_tokens.add(refresh)
        return web.json_response(state.issue_session(user_id, state.email_of(user_id)))
    if grant == "id_token":
        issued = state.id_tokens.get(body.get("id_token"))
        nonce = body.get("nonce")
        if body.get("provider") != "apple" or issued is None or not isinstance(nonce, str):
            return refuse(400, "invalid id token")
        if hashlib.sha256(nonce.encode("utf-8")).hexdigest() != issued["nonceHash"]:
            return refuse(400, "Nonces mismatch")
        return web.json_response(state.issue_session(state.user_for(issued["email"]), issued["email"]))
    return refuse(400, "unsupported grant type")


@bearer("required")
async def logout(request):
    state = request.app["state"]
    header = request.headers.get("Authorization", "")
    access = header[len("Bearer "):] if header.startswith("Bearer ") else None
    user_id = state.access_tokens.pop(access, None)
    if user_id is None or request.query.get("scope") != "local":
        return refuse(401, "invalid token")
    state.logouts.append({"userID": user_id, "token": access})
    return web.Response(status=204)


def add_routes(app):
    app.router.add_post("/auth/v1/otp", otp)
    app.router.add_post("/auth/v1/verify", verify)
    app.router.add_post("/auth/v1/token", token)
    app.router.add_post("/auth/v1/logout", logout)
