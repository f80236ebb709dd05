#!/usr/bin/python3
"""A local account service for tests: one process on 127.0.0.1.

  account_service.py --key KEY     prints "PORT <n>" once it listens, then serves until killed

Handlers live in one module per area and share one ServiceState (app["state"]); a new area adds its
module's routes in `build_app`.
"""
import argparse
import asyncio
import sys

from aiohttp import web

import auth_handlers
import control_plane
import faults
import headers
import realtime
import rest_handlers
import test_control
from service_state import ServiceState


def build_app(state):
    app = web.Application(middlewares=[headers.record_and_check, faults.apply_faults],
                          client_max_size=4 * 1024 * 1024)
    app["state"] = state
    auth_handlers.add_routes(app)
    rest_handlers.add_routes(app)
    control_plane.add_routes(app)
    realtime.add_routes(app)
    test_control.add_routes(app)
    return app


async def serve(key, clock_file):
    state = ServiceState(key)
    state.clock_file = clock_file
    runner = web.AppRunner(build_app(state))
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)
    await asyncio.Event().wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--key", required=True)
    parser.add_argument("--clock-file", default=None)
    args = parser.parse_args()
    try:
        asyncio.run(serve(args.key, args.clock_file))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
