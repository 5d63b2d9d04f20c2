// An OpenID Connect provider for the sign-in tests (the npm package
// oidc-provider) on loopback HTTPS, with one static client and a scripted
// person: every login and consent page it would show is answered at once
// for the account "ann" (ann@example.com, verified).
//
//   node oidc_provider.mjs MODULES_DIR CERT KEY REDIRECT_PORT
//   prints "ready <issuer>"; then reads commands on standard input:
//     user <url>   a person opens the address, confirms what is asked and
//                  follows the redirects; prints "done <last address>"
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import readline from 'node:readline';
import { pathToFileURL } from 'node:url';

const [modules, cert, key, redirectPort] = process.argv.slice(2);
const { default: Provider } = await import(pathToFileURL(path.join(modules, 'oidc-provider', 'lib', 'index.js')).href);

let handler = (req, res) => { res.statusCode = 503; res.end(); };
const tls = { cert: fs.readFileSync(cert), key: fs.readFileSync(key) };
const listen = (server, port, host) => new Promise((ok, fail) => {
  server.once('error', fail);
  server.listen(port, host, ok);
});
// The issuer is named localhost, which a client may take for either loopback
// address, and a client that tries only the first (Node.js 18's fetch and
// https take ::1 where the hosts file names it first) must find it there too:
// the provider answers on both, at one port. A machine without IPv6 has
// only the first.
const server = https.createServer(tls, (req, res) => handler(req, res));
await listen(server, 0, '127.0.0.1');
const port = server.address().port;
const server6 = https.createServer(tls, (req, res) => handler(req, res));
await listen(server6, port, '::1').catch(() => server6.close());
const issuer = `https://localhost:${port}`;

const accounts = { ann: { sub: 'ann-1', email: 'Ann@Example.com', email_verified: true, name: 'Ann' } };
const provider = new Provider(issuer, {
  clients: [{
    client_id: 'quorvel',
    client_secret: 'client-secret',
    token_endpoint_auth_method: 'client_secret_post',
    grant_types: ['authorization_code', 'urn:ietf:params:oauth:grant-type:device_code'],
    response_types: ['code'],
    redirect_uris: [`http://127.0.0.1:${redirectPort}/quorvel`],
    application_type: 'native',
  }],
  cookies: { keys: ['quorvel-test-cookie-key'] },
  claims: { openid: ['sub'], email: ['email', 'email_verified'], profile: ['name'] },
  conformIdTokenClaims: false,
  features: { devInteractions: { enabled: false }, deviceFlow: { enabled: true } },
  pkce: { required: () => true, methods: ['S256'] },
  async findAccount(ctx, id) {
    return { accountId: id, async claims() { return accounts[id]; } };
  },
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
});

const oidc = provider.callback();
handler = async (req, res) => {
  if (req.url.startsWith('/interaction/')) {
    const details = await provider.interactionDetails(req, res);
    const grant = new provider.Grant({ accountId: 'ann', clientId: details.params.client_id });
    grant.addOIDCScope('openid email profile');
    const grantId = await grant.save();
    await provider.interactionFinished(req, res, { login: { accountId: 'ann' }, consent: { grantId } },
      { mergeWithLastSubmission: false });
    return;
  }
  oidc(req, res);
};

// One request of the person's browser, redirects not followed. Node's own
// HTTPS client rather than fetch: it gives each Set-Cookie header apart on
// every Node.js that Debian ships (fetch's Headers.getSetCookie is newer),
// and trusts NODE_EXTRA_CA_CERTS as fetch does.
function ask(url, method, body, headers) {
  return new Promise((ok, fail) => {
    const req = https.request(url, { method, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => ok({ status: res.statusCode, headers: res.headers, html: Buffer.concat(chunks).toString() }));
      res.on('error', fail);
    });
    req.on('error', fail);
    req.end(body);
  });
}

// The scripted person: a browser with cookies that submits every form it is shown.
async function person(start) {
  const jar = new Map();
  let url = start;
  let method = 'GET';
  let body;
  for (let step = 0; step < 20; step += 1) {
    if (!url.startsWith(issuer)) return url;
    const headers = { cookie: [...jar].map(([k, v]) => `${k}=${v}`).join('; ') };
    if (body) headers['content-type'] = 'application/x-www-form-urlencoded';
    const res = await ask(url, method, body, headers);
    for (const c of res.headers['set-cookie'] ?? []) {
      const [pair] = c.split(';');
      const at = pair.indexOf('=');
      jar.set(pair.slice(0, at), pair.slice(at + 1));
    }
    const { location } = res.headers;
    if (location) {
      url = new URL(location, url).href;
      method = 'GET';
      body = undefined;
      continue;
    }
    const { html } = res;
    if (process.env.QV_OIDC_DEBUG) console.error(`PAGE ${res.status} ${url}\n${html.slice(-1500)}`);
    const form = html.match(/<form[^>]*action="([^"]*)"[^>]*>([\s\S]*?)<\/form>/);
    if (!form) return url;
    const fields = new URLSearchParams();
    for (const [input] of form[2].matchAll(/<input[^>]*>/g)) {
      const name = input.match(/name="([^"]*)"/);
      const value = input.match(/value="([^"]*)"/);
      if (name) fields.set(name[1], value ? value[1] : '');
    }
    url = new URL(form[1], url).href;
    method = 'POST';
    body = fields.toString();
  }
  return url;
}

console.log(`ready ${issuer}`);
for await (const line of readline.createInterface({ input: process.stdin })) {
  const [command, arg] = line.split(' ');
  if (command === 'user') {
    try {
      console.log(`done ${await person(arg)}`);
    } catch (e) {
      console.log(`failed ${e}`);
    }
  }
}
server.close();
server6.close();
process.exit(0);
