"""Canned failures a test arms through /test/faults: a status with headers and a body, a body of a
given size (announced or streamed without a length), or a delay before the real answer."""
import asyncio

from aiohttp import web


@web.middleware
async def apply_faults(request, handler):
    state = request.app["state"]
    if request.path.startswith("/test/"):
        return await handler(request)
    fault = state.take_fault(request.path)
    if fault is None:
        return await handler(request)
    if fault.get("delay"):
        await asyncio.sleep(fault["delay"])
        if "status" not in fault:
            return await handler(request)
    status = fault.get("status", 200)
    headers = fault.get("headers", {})
    size = fault.get("bodyBytes")
    if size is None:
        return web.Response(status=status, headers=headers, text=fault.get("body", ""))
    if not fault.get("streamed"):
        return web.Response(status=status, headers=headers, body=b"x" * size)
    response = web.StreamResponse(status=status, headers=headers)
    response.enable_chunked_encoding()
    await response.prepare(request)
    sent = 0
    try:
        while sent < size:
            piece = min(65536, size - sent)
            await response.write(b"x" * piece)
            sent += piece
        await response.write_eof()
    except (ConnectionResetError, asyncio.CancelledError):
        pass
    state.streamed_bytes = sent
    return response
