#!/usr/bin/env python3
"""A map site for the download tests, on 127.0.0.1 only.

Serves ROOT on a free port, prints the port on its first line, and appends
one line per request to LOG: the path and the Range header ("-" without
one). By default it answers byte ranges ("bytes=A-B" and "bytes=A-");
--plain serves with python's own http.server handler, which ignores them;
--short N sends every range answer N bytes short; --delay S waits S
seconds before each range answer; --rate N sends a map file's answers at
about N bytes a second; --stall-after N sends N bytes of a map
file (its full length announced) and then nothing more, or with
--stall-once NAME (repeated at will) only in the first answer for the file
NAME of the scenes folder, whole or a range, and with --drop closes the
line after those N bytes, as a server that ends mid-answer; --redirect NAME=URL answers
the file NAME of the scenes folder with a redirect to URL; --endless NAME
(repeated at will) sends the file NAME of the scenes folder over and over
without end and without a length; --unsized NAME (repeated at will) sends
the file NAME whole without its length, ending the answer by closing the
line. It ends by itself when the process that started it is gone, and
after --lifetime seconds at the latest.

Every file is answered with its validators, as a web server does: an ETag
(the first 16 hexadecimal digits of its SHA-256, in quotes: site_etag in
map_site.h) and a Last-Modified (the file's time); --validators names
which of them, or none. A range asked with If-Range is answered only while
the validator holds, else with the whole file; --ignore-if-range answers
the range whatever it names. --range-blind answers every range with the
whole file (200), as a server that ignores ranges does, with
the other options still at work (unlike --plain).

--chunked sends every answer that has a body in chunks (HTTP/1.1,
Transfer-Encoding: chunked) without its length, as a server that makes its
answers as it sends them does (nginx with ssi); with --range-blind, a
range's answer states no size at all. --past-end STATUS answers a range
that begins at or past the file's end with STATUS (400, as webfs does) in
place of a 416. --status NAME=STATUS (repeated at will) answers the file
NAME of the scenes folder with STATUS every time. --tls PEM serves HTTPS
with the certificate and key in the file PEM. --gzip NAME (repeated at
will) sends the file NAME of the scenes folder gzip-compressed
(Content-Encoding: gzip) whatever is asked, a range as one of the
compressed bytes, as a server that forces compression does.
"""

import argparse
import email.utils
import gzip
import hashlib
import http.server
import os
import select
import shlex
import ssl
import sys
import threading
import time
import urllib.parse

args_parser = argparse.ArgumentParser()
args_parser.add_argument("root")
args_parser.add_argument("log")
args_parser.add_argument("--plain", action="store_true")
args_parser.add_argument("--short", type=int, default=0)
args_parser.add_argument("--delay", type=float, default=0.0)
args_parser.add_argument("--rate", type=int, default=0)
args_parser.add_argument("--stall-after", type=int, default=None)
args_parser.add_argument("--stall-once", action="append", default=[])
args_parser.add_argument("--drop", action="store_true")
args_parser.add_argument("--redirect", action="append", default=[])
args_parser.add_argument("--endless", action="append", default=[])
args_parser.add_argument("--unsized", action="append", default=[])
args_parser.add_argument("--lifetime", type=float, default=600.0)
args_parser.add_argument("--validators", choices=["both", "etag", "date", "none"], default="both")
args_parser.add_argument("--ignore-if-range", action="store_true")
args_parser.add_argument("--range-blind", action="store_true")
# A busy site and one held still. --busy NAME[=COUNT] (repeated at will)
# answers the file NAME of the scenes folder with 503, the first COUNT times
# it is asked for or, without COUNT, every time. --hold PATH holds every
# answer of a map file (whole or a range) while the file PATH exists: a
# test sees the request in the log, does what it must while the client
# waits, and removes PATH to let the answer go, read from the file as it
# stands then.
args_parser.add_argument("--busy", action="append", default=[])
args_parser.add_argument("--hold", default=None)
# A size of the site's own. --range-total TOTAL states TOTAL (a number, or
# '*' for a size kept to itself) as the whole file's size in every 206's
# Content-Range, in place of the file's length; with '*', a 416 states
# none either (bytes */*).
args_parser.add_argument("--range-total", default=None)
# Answers that name their file poorly, or end where they should not.
# --partial-validators names the validators a range's answer (206) carries,
# whatever --validators says of the others: both, the ETag alone, the
# Last-Modified alone, none, or the ETag made weak (W/"..."); by default
# those of --validators. --cut-at-end NAME (repeated at will) sends the
# first answer for the file NAME of the scenes folder whole but without its
# length, and then holds the line open, as one cut just after the file's
# last byte: the client can't tell that the file ended. With --drop it
# sends the file in chunks without the last, empty one, and closes the
# line: the client knows the answer was cut, not where the file ends.
args_parser.add_argument("--partial-validators", choices=["both", "etag", "date", "none", "weak"], default=None)
args_parser.add_argument("--cut-at-end", action="append", default=[])
# How much of each answer went out. --sent LOG appends a line to LOG as
# each answer of a map file (whole or a range) ends: its path and the
# bytes of its body written before it ended or the client went away.
args_parser.add_argument("--sent", default=None)
# A site whose answers change while it runs. --flags-from PATH: before each
# request the site reads PATH, when it stands, for options (on one line,
# as on the command line) that then replace the ones it was started with,
# all but --plain, --lifetime, --sent and --flags-from; the counts of
# --busy, --stall-once and --cut-at-end begin again whenever the text
# changes.
args_parser.add_argument("--flags-from", default=None)
# A moment that comes again. --hold-at N holds the Nth request of a map file
# (whole or a range, counted as the requests are logged, since the options
# last changed) unanswered until the client goes: a test that sees that
# request in the log ends the client there, at the same point of its work
# on every run. --label TEXT does nothing but tell one set of options from
# another, so that the counts begin again.
args_parser.add_argument("--hold-at", type=int, default=None)
args_parser.add_argument("--label", default=None)
args_parser.add_argument("--chunked", action="store_true")
args_parser.add_argument("--past-end", type=int, default=416)
args_parser.add_argument("--status", action="append", default=[])
args_parser.add_argument("--tls", default=None)
args_parser.add_argument("--gzip", action="append", default=[])
args = args_parser.parse_args()
started_args = args
flags_text = None

started_by = os.getppid()
born = time.monotonic()


def end_when_orphaned():
    while os.getppid() == started_by and time.monotonic() - born < args.lifetime:
        time.sleep(0.5)
    os._exit(0)


threading.Thread(target=end_when_orphaned, daemon=True).start()

log_lock = threading.Lock()
redirects = dict(r.split("=", 1) for r in args.redirect)
stalled = set()  # the files of --stall-once whose first answer has stalled


busy_left = {}  # NAME -> answers still busy, None for every one
for b in args.busy:
    busy_name, _, busy_count = b.partition("=")
    busy_left[busy_name] = int(busy_count) if busy_count else None


def read_flags():
    """Takes up the options that --flags-from holds now."""
    global args, flags_text, redirects
    if not started_args.flags_from:
        return
    try:
        with open(started_args.flags_from, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        text = ""
    with log_lock:
        if text == flags_text:
            return
        flags_text = text
        given = args_parser.parse_args([started_args.root, started_args.log] + shlex.split(text))
        given.plain, given.lifetime, given.flags_from = started_args.plain, started_args.lifetime, started_args.flags_from
        given.sent, given.tls = started_args.sent, started_args.tls
        args = given
        redirects = dict(r.split("=", 1) for r in args.redirect)
        busy_left.clear()
        for b in args.busy:
            busy_name, _, busy_count = b.partition("=")
            busy_left[busy_name] = int(busy_count) if busy_count else None
        stalled.clear()
        cut_at_end_done.clear()
        map_requests[0] = 0


def busy(name):
    with log_lock:
        if name not in busy_left:
            return False
        if busy_left[name] is None:
            return True
        busy_left[name] -= 1
        if busy_left[name] == 0:
            del busy_left[name]
        return True


def hold():
    while args.hold and os.path.exists(args.hold) and time.monotonic() - born < args.lifetime:
        time.sleep(0.05)


def log_request_line(path, headers):
    with log_lock, open(args.log, "a", encoding="utf-8") as log:
        log.write(f"{path} {headers.get('Range', '-')}\n")


def validators(path, data, which=None):
    """The headers that name the file's present content."""
    which = which or args.validators
    named = {}
    if which in ("both", "etag"):
        named["ETag"] = '"' + hashlib.sha256(data).hexdigest()[:16] + '"'
    if which in ("both", "date"):
        named["Last-Modified"] = email.utils.formatdate(os.path.getmtime(path), usegmt=True)
    return named


cut_at_end_done = set()  # the files of --cut-at-end whose first answer was cut
map_requests = [0]  # the requests of map files logged since the options changed


def held_at(path):
    """Whether this request of the file at PATH is the one --hold-at holds."""
    if args.hold_at is None or not urllib.parse.unquote(path.split("?", 1)[0]).endswith(".tarnwick"):
        return False
    with log_lock:
        map_requests[0] += 1
        return map_requests[0] == args.hold_at


def cut_at_end(name):
    with log_lock:
        if name not in args.cut_at_end or name in cut_at_end_done:
            return False
        cut_at_end_done.add(name)
        return True


def partial_validators(path, data, named):
    """The validators of a range's answer, as --partial-validators says."""
    if args.partial_validators is None:
        return named
    if args.partial_validators == "weak":
        return {"ETag": "W/" + validators(path, data, "etag")["ETag"]}
    return validators(path, data, args.partial_validators)


def range_wanted(handler, named):
    """Whether a range asked for is answered as one, If-Range and the
    options considered."""
    if args.range_blind:
        return False
    condition = handler.headers.get("If-Range")
    if condition is None or args.ignore_if_range:
        return True
    if condition.startswith('"') or condition.startswith("W/"):
        # Only a strong comparison holds.
        return condition == named.get("ETag")
    return condition == named.get("Last-Modified")


class Plain(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=args.root, **kw)

    def send_head(self):
        log_request_line(self.path, self.headers)
        return super().send_head()

    def log_message(self, *a):
        pass


class Ranges(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        read_flags()
        log_request_line(self.path, self.headers)
        if held_at(self.path):
            self.hold_line()
            return
        relative = urllib.parse.unquote(self.path.split("?", 1)[0]).lstrip("/")
        path = os.path.realpath(os.path.join(args.root, relative))
        if not path.startswith(os.path.realpath(args.root) + os.sep) or not os.path.isfile(path):
            self.send_error(404)
            return
        name = os.path.basename(path)
        if busy(name):
            self.send_error(503)
            return
        statuses = dict(st.split("=", 1) for st in args.status)
        if name in statuses:
            self.send_error(int(statuses[name]))
            return
        if name in redirects:
            self.send_response(302)
            self.send_header("Location", redirects[name])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if name.endswith(".tarnwick"):
            hold()
        with open(path, "rb") as f:
            data = f.read()
        if os.path.basename(path) in args.endless:
            self.endless(data or b"x")
            return
        if os.path.basename(path) in args.unsized:
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            self.wfile.write(data)
            return
        if name in args.gzip:
            data = gzip.compress(data, mtime=0)
        named = validators(path, data)
        coding = {"Content-Encoding": "gzip"} if name in args.gzip else {}
        if cut_at_end(name):
            if args.drop:
                self.protocol_version = "HTTP/1.1"
            self.send_response(200)
            for header, value in named.items():
                self.send_header(header, value)
            if args.drop:
                self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            if args.drop:
                self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
                self.wfile.flush()
                self.close_connection = True
                return
            self.wfile.write(data)
            self.wfile.flush()
            self.hold_line()
            return
        wanted = self.headers.get("Range")
        if not wanted or not range_wanted(self, named):
            self.answer(200, data, {**named, **coding})
            return
        time.sleep(args.delay)
        first, _, last = wanted.removeprefix("bytes=").partition("-")
        start = int(first)
        end = int(last) + 1 if last else len(data)
        if start >= len(data) and args.past_end != 416:
            self.send_error(args.past_end)
            return
        if start >= len(data):
            refused_total = "*" if args.range_total == "*" else len(data)
            # A server that compresses a file marks its refusals of it so too.
            self.answer(416, b"", {"Content-Range": f"bytes */{refused_total}", **coding})
            return
        end = min(end, len(data))
        body = data[start:end][: max(0, end - start - args.short)]
        total = len(data) if args.range_total is None else args.range_total
        self.answer(206, body, {"Content-Range": f"bytes {start}-{start + len(body) - 1}/{total}",
                                **partial_validators(path, data, named), **coding})

    def answer(self, code, body, headers):
        if args.chunked:
            self.protocol_version = "HTTP/1.1"
        self.send_response(code)
        for name, value in headers.items():
            self.send_header(name, value)
        if args.chunked:
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        sent = self.send_chunks(body) if args.chunked else self.send_body(body)
        if args.sent and self.path.endswith(".tarnwick"):
            with log_lock, open(args.sent, "a", encoding="utf-8") as log:
                log.write(f"{self.path} {sent}\n")

    def send_chunks(self, body):
        """Sends the answer's body in chunks of 64 KiB and then its last,
        empty one; gives the bytes of the body written."""
        sent = 0
        try:
            for at in range(0, len(body), 1 << 16):
                block = body[at : at + (1 << 16)]
                self.wfile.write(b"%x\r\n" % len(block) + block + b"\r\n")
                sent += len(block)
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client had what it wanted
        return sent

    def send_body(self, body):
        """Sends the answer's body as the options say; gives the bytes written."""
        if self.stalls() and body:
            self.wfile.write(body[: args.stall_after])
            self.wfile.flush()
            if args.drop:
                self.close_connection = True
            else:
                self.hold_line()
            return len(body[: args.stall_after])
        if args.rate and self.path.endswith(".tarnwick"):
            step = max(1, args.rate // 10)
            sent = 0
            try:
                for at in range(0, len(body), step):
                    self.wfile.write(body[at : at + step])
                    self.wfile.flush()
                    sent += len(body[at : at + step])
                    time.sleep(0.1)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client had what it wanted
            return sent
        self.wfile.write(body)
        return len(body)

    def hold_line(self):
        """Holds the line open and sends nothing, until the client gives up."""
        while time.monotonic() - born < args.lifetime:
            readable, _, _ = select.select([self.connection], [], [], 0.5)
            if readable and not self.connection.recv(1):
                break
        self.close_connection = True

    def stalls(self):
        if args.stall_after is None:
            return False
        name = os.path.basename(self.path)
        if not args.stall_once:
            return name.endswith(".tarnwick")
        with log_lock:
            if name not in args.stall_once or name in stalled:
                return False
            stalled.add(name)
            return True

    def endless(self, data):
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        block = data * max(1, (1 << 16) // len(data))
        try:
            while time.monotonic() - born < args.lifetime:
                self.wfile.write(block)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, *a):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Plain if args.plain else Ranges)


def quiet_drops(request, client_address):
    """A client that went in the middle of an answer (a run killed, a
    transfer stopped) or refused the site's certificate is no fault of the
    site's: nothing is printed."""
    if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError, ssl.SSLError)):
        http.server.ThreadingHTTPServer.handle_error(server, request, client_address)


server.handle_error = quiet_drops
if args.tls:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.tls)
    # The handshake in the thread of its request: a client that refuses the
    # certificate holds no other.
    server.socket = tls.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
print(server.server_address[1], flush=True)
sys.stdout.close()
server.serve_forever()
