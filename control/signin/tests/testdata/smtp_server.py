#!/usr/bin/python3
# A mail server for the sign-in tests: implicit TLS on one port, STARTTLS
# required on another, both asking for one user and password; every message
# accepted is written to the output folder as <n>.eml. Prints
# "ready <tls port> <starttls port>" once both listen.
#
#   smtp_server.py CERT KEY OUT_DIR USER PASSWORD
import logging, os, socket, ssl, sys, warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

warnings.simplefilter("ignore")
logging.disable(logging.CRITICAL)
cert, key, out_dir, user, password = sys.argv[1:6]
count = 0


class Keep:
    async def handle_DATA(self, server, session, envelope):
        global count
        count += 1
        with open(os.path.join(out_dir, f"{count}.tmp"), "wb") as f:
            f.write(b"RCPT: " + ",".join(envelope.rcpt_tos).encode() + b"\n")
            f.write(envelope.original_content or envelope.content)
        os.rename(os.path.join(out_dir, f"{count}.tmp"), os.path.join(out_dir, f"{count}.eml"))
        return "250 OK"


def check(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user and \
        auth_data.password.decode() == password
    return AuthResult(success=ok)


ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)



def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


implicit_port, starttls_port = free_port(), free_port()
implicit = Controller(Keep(), hostname="127.0.0.1", port=implicit_port, ssl_context=ctx, authenticator=check,
                      auth_required=True, auth_require_tls=False, server_hostname="localhost")
starttls = Controller(Keep(), hostname="127.0.0.1", port=starttls_port, tls_context=ctx, require_starttls=True,
                      authenticator=check, auth_required=True, auth_require_tls=True, server_hostname="localhost")
implicit.start()
starttls.start()
print("ready", implicit_port, starttls_port, flush=True)
try:
    sys.stdin.read()
finally:
    implicit.stop()
    starttls.stop()
