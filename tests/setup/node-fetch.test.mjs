// scripts/setup on a machine without Node.js, against a registry of the test's own: it picks the
// newest 20.x and 10.x, checks them against the published integrity and unpacks them into a
// prefix; when the registry cannot be reached, is not trusted or serves other bytes, the set-up
// fails and its last line says why.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const repo = path.resolve(import.meta.dirname, '../..');
let work;
let bin;

// A PATH with every program of this machine except Node.js and npm, a dpkg-query that finds
// every Debian package installed and an apt-get that must not run.
function makeBin() {
  const dir = path.join(work, 'bin');
  fs.mkdirSync(dir);
  const linked = new Set(['node', 'nodejs', 'npm', 'npx', 'corepack']);
  for (const from of ['/usr/local/bin', '/usr/bin', '/bin', '/usr/sbin', '/sbin']) {
    if (!fs.existsSync(from)) continue;
    for (const name of fs.readdirSync(from)) {
      if (linked.has(name)) continue;
      linked.add(name);
      fs.symlinkSync(path.join(from, name), path.join(dir, name));
    }
  }
  const stub = (name, body) => {
    fs.rmSync(path.join(dir, name), { force: true });
    fs.writeFileSync(path.join(dir, name), `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  };
  stub('dpkg-query', 'echo "install ok installed"');
  stub('apt-get', 'echo "apt-get must not run here" >&2; exit 1');
  return dir;
}

// A package tarball (package/...) from a map of file names to [text, mode].
function tarball(files) {
  const dir = fs.mkdtempSync(path.join(work, 'pkg-'));
  for (const [name, [text, mode]] of Object.entries(files)) {
    const file = path.join(dir, 'package', name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text, { mode });
  }
  return execFileSync('tar', ['-czf', '-', '-C', dir, 'package']);
}

const fakeNode = (version) => [`#!/bin/sh
case "$1" in
  --version) echo v${version} ;;
  -p) echo ${version.split('.')[0]} ;;
esac
`, 0o755];
const fakeNpm = ['#!/bin/sh\necho "npm $*" >> "$DROPWAVE_TEST_NPM_CALLS"\n', 0o755];

// name -> { versions, tarballs: version -> bytes }; every version listed, only some served.
function registryPackages() {
  const node = { versions: ['18.20.4', '20.9.5', '20.10.0', '21.1.0'], tarballs: {} };
  node.tarballs['20.10.0'] = tarball({ 'bin/node': fakeNode('20.10.0'), 'include/node/node.h': ['// header\n', 0o644] });
  const npm = { versions: ['9.9.3', '10.2.0', '10.10.1', '11.0.0'], tarballs: {} };
  npm.tarballs['10.10.1'] = tarball({
    'bin/npm-cli.js': fakeNpm, 'bin/npx-cli.js': fakeNpm, 'package.json': ['{"version":"10.10.1"}\n', 0o644],
  });
  return { [`node-linux-${os.arch()}`]: node, npm };
}

// Serves the packages as the registry does; `tamper` serves other bytes than the integrity says.
function registryHandler(packages, { tamper = false } = {}) {
  return (req, res) => {
    const base = `${req.socket.encrypted ? 'https' : 'http'}://${req.headers.host}`;
    const parts = req.url.split('/').filter(Boolean);
    const pkg = packages[parts[0]];
    if (!pkg) { res.writeHead(404).end('{}'); return; }
    const send = (doc) => res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(doc));
    const manifest = (v) => {
      const bytes = pkg.tarballs[v] || Buffer.from('missing');
      return {
        name: parts[0], version: v,
        dist: {
          integrity: `sha512-${crypto.createHash('sha512').update(bytes).digest('base64')}`,
          tarball: `${base}/${parts[0]}/-/${parts[0]}-${v}.tgz`,
        },
      };
    };
    if (parts.length === 1) {
      send({ name: parts[0], versions: Object.fromEntries(pkg.versions.map((v) => [v, manifest(v)])) });
    } else if (parts.length === 2 && pkg.versions.includes(parts[1])) {
      send(manifest(parts[1]));
    } else if (parts[1] === '-') {
      const v = parts[2].replace(`${parts[0]}-`, '').replace(/\.tgz$/, '');
      const bytes = pkg.tarballs[v];
      if (!bytes) { res.writeHead(404).end(); return; }
      res.writeHead(200).end(tamper ? Buffer.concat([bytes, Buffer.from([0])]) : bytes);
    } else {
      res.writeHead(404).end('{}');
    }
  };
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// Runs scripts/setup (copied into a project of its own) with the registry given; resolves with
// its exit status, its output lines and where Node.js was to go.
async function runSetup(name, registry) {
  const project = path.join(work, name);
  fs.mkdirSync(path.join(project, 'scripts'), { recursive: true });
  fs.copyFileSync(path.join(repo, 'scripts/setup'), path.join(project, 'scripts/setup'));
  fs.writeFileSync(path.join(project, 'package.json'), '{}\n');
  fs.writeFileSync(path.join(project, 'package-lock.json'), '{}\n');
  const prefix = path.join(project, 'prefix');
  const npmCalls = path.join(project, 'npm-calls');
  const child = spawn('bash', ['scripts/setup', 'run'], {
    cwd: project,
    env: {
      PATH: `${prefix}/bin:${bin}`, HOME: project, LANG: 'C.UTF-8',
      npm_config_registry: registry, DROPWAVE_NODE_PREFIX: prefix, DROPWAVE_TEST_NPM_CALLS: npmCalls,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const code = await new Promise((resolve) => child.once('close', resolve));
  return { code, lines: output.trimEnd().split('\n'), output, prefix, project, npmCalls };
}

before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'dropwave-setup-test-'));
  bin = makeBin();
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

test('without Node.js: the newest 20.x and npm 10.x, checked and unpacked, then npm ci', async () => {
  const server = http.createServer(registryHandler(registryPackages()));
  const port = await listen(server);
  try {
    const r = await runSetup('fetches', `http://127.0.0.1:${port}/`);
    assert.equal(r.code, 0, r.output);
    assert.equal(execFileSync(path.join(r.prefix, 'bin/node'), ['--version']).toString().trim(), 'v20.10.0');
    assert.ok(fs.existsSync(path.join(r.prefix, 'include/node/node.h')));
    const npmPkg = JSON.parse(fs.readFileSync(path.join(r.prefix, 'lib/node_modules/npm/package.json')));
    assert.equal(npmPkg.version, '10.10.1');
    assert.equal(fs.readlinkSync(path.join(r.prefix, 'bin/npm')), '../lib/node_modules/npm/bin/npm-cli.js');
    // the fetched npm installs the page libraries
    assert.match(fs.readFileSync(r.npmCalls, 'utf8'), /^npm ci .*--omit=dev/m);
    // one line for each step, with its time; the log named at the end
    assert.match(r.output, /^scripts\/setup: Node\.js 20 and npm 10 from the npm registry: \d+ s$/m);
    assert.match(r.output, /^scripts\/setup: npm packages \(run\): \d+ s$/m);
    assert.match(r.lines.at(-1), new RegExp(`^scripts/setup: ready in \\d+ s; log: ${r.project}/build/setup\\.log$`));
    assert.match(fs.readFileSync(path.join(r.project, 'build/setup.log'), 'utf8'), /installed Node\.js 20\.10\.0 and npm 10\.10\.1/);
  } finally {
    server.close();
  }
});

test('a failed fetch ends with its cause on the last line, and installs nothing', async (t) => {
  const dir = fs.mkdtempSync(path.join(work, 'tls-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-subj', '/CN=127.0.0.1', '-days', '1', '-keyout', `${dir}/key.pem`, '-out', `${dir}/cert.pem`], { stdio: 'ignore' });
  const untrusted = https.createServer({ key: fs.readFileSync(`${dir}/key.pem`), cert: fs.readFileSync(`${dir}/cert.pem`) },
    registryHandler(registryPackages()));
  const tampering = http.createServer(registryHandler(registryPackages(), { tamper: true }));
  const closed = net.createServer();
  const closedPort = await listen(closed);
  await new Promise((resolve) => closed.close(resolve));
  const cases = [
    ['an unreachable registry', `http://127.0.0.1:${closedPort}/`, /fetching http:\/\/127\.0\.0\.1:\d+\/node-linux-\w+: Failed to connect to 127\.0\.0\.1 port \d+/],
    ['a self-signed certificate', `https://127.0.0.1:${await listen(untrusted)}/`, /SSL certificate problem: self[- ]signed certificate/],
    ['a tarball that is not the published one', `http://127.0.0.1:${await listen(tampering)}/`, /node-linux-\w+-20\.10\.0\.tgz does not match the registry's integrity sha512-/],
  ];
  try {
    for (const [what, registry, cause] of cases) {
      await t.test(what, async () => {
        const r = await runSetup(what.replace(/\W+/g, '-'), registry);
        assert.equal(r.code, 1, r.output);
        const last = r.lines.at(-1);
        assert.match(last, /^scripts\/setup: Node\.js 20 and npm 10 from the npm registry failed: /);
        assert.match(last, cause);
        const log = r.lines.at(-2).match(/^scripts\/setup: full log: (.*)$/);
        assert.ok(log, r.output);
        assert.match(fs.readFileSync(log[1], 'utf8'), cause);
        assert.ok(!fs.existsSync(path.join(r.prefix, 'bin/node')), 'nothing installed');
        assert.ok(!fs.existsSync(r.npmCalls), 'npm never ran');
      });
    }
  } finally {
    untrusted.close();
    tampering.close();
  }
});
