"""State shared by every handler of the local account service.

One object holds the accounts, sessions, tables, recorded requests and the test switches, so handler
modules added later (a control plane, a realtime channel) read and change the same world.
"""
import asyncio
import secrets
import uuid


class ServiceState:
    def __init__(self, publishable_key):
        self.publishable_key = publishable_key
        self.users = {}              # e-mail -> user id (as the service writes it)
        self.codes = {}              # e-mail -> last code issued
        self.access_tokens = {}      # access token -> user id
        self.refresh_tokens = {}     # refresh token -> user id (each usable once: rotation)
        self.used_refresh_tokens = set()
        self.id_tokens = {}          # test id token -> {"email", "nonceHash"}
        self.hosts = []              # rows of the "hosts" table
        self.hosts_online = {}       # host id -> whether the control plane lists it online
        self.deleted_hosts = []      # rows removed by DELETE, in order
        self.logouts = []            # {"userID", "token"}
        self.requests = []           # every request seen, in order
        self.violations = []         # header rules broken, in words
        self.expires_in = 3600       # lifetime of issued access tokens
        self.uppercase_user_ids = False
        self.faults = []             # canned responses that replace the next matching requests
        # control plane and realtime channel
        self.clock_file = None       # a file holding the test's wall clock (seconds since 1970)
        self.connections = {}        # request id -> connection record (with its owner)
        self.signals = []            # every accepted signalling message, in order
        self.link_refusals = []      # why envelopes were refused
        self.link_faults = []        # {"action", "actor", "status", "body", "times"}: fail those signals;
                                     # with "hold": true, hold them until the test releases them
        self.held = 0                # signals held so far
        self.released = asyncio.Event()
        self.ice_servers = [{"urls": ["stun:stun.example.org:3478"]}]
        self.sockets = []            # open realtime sockets: {"ws", "topic"}
        self.realtime_opened = 0
        self.realtime_frames = []    # every frame the sockets received
        self.realtime_closes = []    # the close code of every socket that ended
        self.join_status = "ok"      # what joins are answered with
        self.realtime_mode = None    # a hostile service's behaviour (realtime.py)
        self.pings_sent = 0
        self.flood_frames_sent = 0
        self.pongs_received = 0

    # -- accounts and tokens

    def user_for(self, email):
        if email not in self.users:
            user_id = str(uuid.uuid4())
            self.users[email] = user_id.upper() if self.uppercase_user_ids else user_id
        return self.users[email]

    def issue_session(self, user_id, email):
        access = "access-" + secrets.token_hex(16)
        refresh = "refresh-" + secrets.token_hex(16)
        self.access_tokens[access] = user_id
        self.refresh_tokens[refresh] = user_id
        user = {"id": user_id, "aud": "authenticated"}
        if email is not None:
            user["email"] = email
        return {"access_token": access, "token_type": "bearer", "refresh_token": refresh,
                "expires_in": self.expires_in, "user": user}

    def email_of(self, user_id):
        for email, known in self.users.items():
            if known == user_id:
                return email
        return None

    def user_of_bearer(self, request):
        header = request.headers.get("Authorization", "")
        if not header.startswith("Bearer "):
            return None
        return self.access_tokens.get(header[len("Bearer "):])

    # -- faults

    def take_fault(self, path, method):
        for fault in self.faults:
            if path.startswith(fault["path"]) and fault.get("method", method) == method:
                fault["times"] -= 1
                if fault["times"] <= 0:
                    self.faults.remove(fault)
                return fault
        return None
