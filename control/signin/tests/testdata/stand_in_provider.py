#!/usr/bin/python3
# A stand-in identity provider on loopback HTTPS for the answers a real one
# will not give. The scenario file maps a path to the answers given for it
# in turn (the last one repeats): [status, body], the body a JSON value or a
# text, "{issuer}" in it replaced by the server's own address.
# Prints "ready <issuer>"; ends when its standard input closes.
#
#   stand_in_provider.py CERT KEY SCENARIO.json
import http.server, json, ssl, sys, threading

cert, key, scenario_file = sys.argv[1:4]
scenario = json.load(open(scenario_file))
served = {}
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self):
        path = self.path.split("?")[0]
        with lock:
            answers = scenario.get(path, [[404, {"error": "not_found"}]])
            n = served.get(path, 0)
            served[path] = n + 1
        status, body = answers[min(n, len(answers) - 1)]
        text = body if isinstance(body, str) else json.dumps(body)
        data = text.replace("{issuer}", issuer).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", "0")))
        self.answer()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
issuer = f"https://localhost:{server.server_address[1]}"
threading.Thread(target=server.serve_forever, daemon=True).start()
print("ready", issuer, flush=True)
sys.stdin.read()
