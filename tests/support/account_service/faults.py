"""Canned failures a test arms through /test/configure: a status with headers and a body, a body of a
given size (announced or streamed without a length), a delay or a hold (until the test releases it)
before the real answer, the real answer held, the real answer's body replaced by a text without a length,
a body cut short by a closed or reset connection, or a gzip-encoded body of a given decoded size."""
import asyncio
import socket
import struct
import zlib

from aiohttp import web

MIB = 1 << 20


def gzip_of_zeros(size):
    """A gzip stream that decodes to `size` zero bytes. Whole mebibytes past the first are built from one
    repeated deflate block (each ends in a full flush, so the blocks stand alone): a 900 MiB stream takes
    a fraction of a second instead of compressing 900 MiB."""
    if size < 2 * MIB or size % MIB:
        return zlib.compress(bytes(size), 9, wbits=31)
    zeros = bytes(MIB)
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
    head = compressor.compress(zeros) + compressor.flush(zlib.Z_FULL_FLUSH)
    block = compressor.compress(zeros) + compressor.flush(zlib.Z_FULL_FLUSH)
    end = compressor.flush()[:-8]  # the trailer is written below, for the whole size
    crc = 0
    for _ in range(size // MIB):
        crc = zlib.crc32(zeros, crc)
    return head + block * (size // MIB - 1) + end + struct.pack("<II", crc, size & 0xFFFFFFFF)


def zstd_raw(data):
    """A zstd frame of raw blocks (stored, not compressed), written by hand: single segment, with the
    content size."""
    if len(data) < 256:
        out = b"\x28\xb5\x2f\xfd\x20" + bytes([len(data)])
    else:
        out = b"\x28\xb5\x2f\xfd\x60" + struct.pack("<H", len(data) - 256)
    pieces = [data[i:i + 16384] for i in range(0, len(data), 16384)] or [b""]
    for i, piece in enumerate(pieces):
        header = (len(piece) << 3) | (1 if i == len(pieces) - 1 else 0)
        out += struct.pack("<I", header)[:3] + piece
    return out


def encoded(encoding, data):
    """`data` in a content coding: "gzip", "deflate" (the zlib format), "zstd" or "identity"."""
    if encoding == "gzip":
        return zlib.compress(data, 9, wbits=31)
    if encoding == "deflate":
        return zlib.compress(data, 9)
    if encoding == "zstd":
        return zstd_raw(data)
    return data


async def cut_encoded(request, body, cut):
    """`body` in the coding `cut["encoding"]`, sent whatever the request accepts (as a service that ignores
    Accept-Encoding would), its whole encoded length announced and half of it sent, then the connection
    ended: "close" (an orderly FIN) or "reset" (an RST). With "headOnly", the head alone, with neither a
    length nor chunking, then the connection ends."""
    if cut.get("headOnly"):
        response = UnframedResponse(status=200, headers={"Content-Type": "application/json"})
        response.force_close()
        await response.prepare(request)
        end_connection(request.transport, cut.get("then"))
        return response
    stream = encoded(cut["encoding"], body)
    headers = {"Content-Type": "application/json"}
    if cut["encoding"] != "identity":
        headers["Content-Encoding"] = cut["encoding"]
    response = web.StreamResponse(status=200, headers=headers)
    response.content_length = len(stream)
    await response.prepare(request)
    await response.write(stream[:len(stream) // 2])
    end_connection(request.transport, cut.get("then"))
    return response


class UnframedResponse(web.StreamResponse):
    """A response with neither a length nor chunking: its body ends with the connection."""
    _length_check = False  # else aiohttp sends a body of unknown length in chunks


async def unannounced_text(request, status, text, framing):
    """`text` as the body of a `status` answer without a length, its end told by the last chunk ("chunked")
    or by the end of the connection ("close")."""
    headers = {"Content-Type": "text/html; charset=utf-8"}
    if framing == "close":
        response = UnframedResponse(status=status, headers=headers)
        response.force_close()
    else:
        response = web.StreamResponse(status=status, headers=headers)
        response.enable_chunked_encoding()
    await response.prepare(request)
    if text:
        await response.write(text.encode())
    await response.write_eof()
    return response


def end_connection(transport, then):
    if then == "reset":
        sock = transport.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        transport.abort()
    else:
        transport.close()


async def cut_short(request, fault):
    """Announces `announce` bytes, sends `body`, then ends the connection: "close" (an orderly FIN) or
    "reset" (an RST)."""
    response = web.StreamResponse(status=fault.get("status", 200), headers=fault.get("headers", {}))
    response.content_length = fault["announce"]
    await response.prepare(request)
    await response.write(fault.get("body", "").encode())
    end_connection(request.transport, fault.get("then"))
    return response


@web.middleware
async def apply_faults(request, handler):
    state = request.app["state"]
    if request.path.startswith("/test/"):
        return await handler(request)
    fault = state.take_fault(request.path, request.method)
    if fault is None:
        return await handler(request)
    if fault.get("delay"):
        await asyncio.sleep(fault["delay"])
        if "status" not in fault:
            return await handler(request)
    if fault.get("hold"):
        # Held until the test releases it, then answered as usual.
        state.held += 1
        await state.released.wait()
        if "status" not in fault:
            return await handler(request)
    if fault.get("holdReply"):
        # Answered as usual at once, the answer held until the test releases it.
        response = await handler(request)
        state.held += 1
        await state.released.wait()
        return response
    if "answerText" in fault:
        # Answered as usual (its effects made), the body replaced by this text without a length, under the
        # usual status unless one is given (a 204 has no body).
        response = await handler(request)
        status = fault.get("status", response.status)
        return await unannounced_text(request, status, fault["answerText"], fault.get("framing"))
    status = fault.get("status", 200)
    headers = fault.get("headers", {})
    if "announce" in fault:
        return await cut_short(request, fault)
    if "gzipBytes" in fault:
        headers = dict(headers, **{"Content-Encoding": "gzip"})
        return web.Response(status=status, headers=headers, body=gzip_of_zeros(fault["gzipBytes"]))
    if "gzipBody" in fault:  # a body that claims gzip as it is (a damaged stream)
        headers = dict(headers, **{"Content-Encoding": "gzip"})
        return web.Response(status=status, headers=headers, body=fault["gzipBody"].encode())
    size = fault.get("bodyBytes")
    if size is None:
        return web.Response(status=status, headers=headers, text=fault.get("body", ""))
    # One JSON document, as the service's every body is: a string of x, quotes included in the size.
    body = b'"' + b"x" * (size - 2) + b'"' if size >= 2 else b"x" * size
    if not fault.get("streamed"):
        return web.Response(status=status, headers=headers, body=body)
    response = web.StreamResponse(status=status, headers=headers)
    response.enable_chunked_encoding()
    await response.prepare(request)
    sent = 0
    try:
        while sent < size:
            piece = min(65536, size - sent)
            await response.write(body[sent:sent + piece])
            sent += piece
        await response.write_eof()
    except (ConnectionResetError, asyncio.CancelledError):
        pass
    state.streamed_bytes = sent
    return response
