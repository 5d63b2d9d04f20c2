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
const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => handler(req, res));
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const issuer = `https://localhost:${server.address().port}`;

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
    const res = await fetch(url, { method, body, headers, redirect: 'manual' });
    for (const c of res.headers.getSetCookie()) {
      const [pair] = c.split(';');
      const at = pair.indexOf('=');
      jar.set(pair.slice(0, at), pair.slice(at + 1));
    }
    const location = res.headers.get('location');
    if (location) {
      url = new URL(location, url).href;
      method = 'GET';
      body = undefined;
      continue;
    }
    const html = await res.text();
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
process.exit(0);
