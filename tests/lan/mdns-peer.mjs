// An independent mDNS peer (the multicast-dns package) for the interop tests,
// run inside the test's network namespace. Prints one JSON object a line.
//   resolve TYPE IFACE_ADDR                 find one instance of TYPE and print it
//   announce TYPE INSTANCE HOST PORT ADDR   answer for one instance until stdin closes
import mdnsFactory from 'multicast-dns';

const [mode, type, ...rest] = process.argv.slice(2);
const print = (o) => process.stdout.write(JSON.stringify(o) + '\n');

if (mode === 'resolve') {
  const [iface] = rest;
  const mdns = mdnsFactory({ interface: iface, bind: '0.0.0.0', loopback: true });
  const seen = { ptr: null, srv: null, txt: null, a: null };
  let done = false;
  const ask = () => {
    const questions = [];
    if (!seen.ptr) questions.push({ name: type, type: 'PTR' });
    if (seen.ptr && !seen.srv) questions.push({ name: seen.ptr.data, type: 'SRV' });
    if (seen.ptr && !seen.txt) questions.push({ name: seen.ptr.data, type: 'TXT' });
    if (seen.srv && !seen.a) questions.push({ name: seen.srv.data.target, type: 'A' });
    if (questions.length) mdns.query({ questions });
  };
  mdns.on('response', (packet) => {
    if (done) return;
    for (const r of [...packet.answers, ...packet.additionals]) {
      if (r.ttl === 0) continue;
      if (r.type === 'PTR' && r.name === type) seen.ptr = r;
      if (r.type === 'SRV' && seen.ptr && r.name === seen.ptr.data) seen.srv = r;
      if (r.type === 'TXT' && seen.ptr && r.name === seen.ptr.data) seen.txt = r;
      if (r.type === 'A' && seen.srv && r.name === seen.srv.data.target) seen.a = r;
    }
    if (seen.ptr && seen.srv && seen.txt && seen.a) {
      done = true;
      print({
        instance: seen.ptr.data,
        ptrTtl: seen.ptr.ttl,
        srv: { ...seen.srv.data, ttl: seen.srv.ttl, flush: seen.srv.flush },
        txt: seen.txt.data.map((b) => b.toString('utf8')),
        txtFlush: seen.txt.flush,
        a: seen.a.data,
        aTtl: seen.a.ttl,
        aFlush: seen.a.flush,
      });
      mdns.destroy(() => process.exit(0));
    } else {
      ask();
    }
  });
  mdns.on('ready', () => {
    ask();
    setInterval(ask, 500);
  });
} else if (mode === 'announce') {
  const [instance, host, port, address] = rest;
  const full = `${instance}.${type}`;
  const mdns = mdnsFactory({ interface: address, bind: '0.0.0.0', loopback: true });
  const records = (ttl) => ({
    answers: [{ name: type, type: 'PTR', ttl: ttl === 0 ? 0 : 4500, data: full }],
    additionals: [
      { name: full, type: 'SRV', ttl: ttl === 0 ? 0 : 120, flush: ttl !== 0, data: { port: Number(port), target: host, priority: 0, weight: 0 } },
      { name: full, type: 'TXT', ttl: ttl === 0 ? 0 : 4500, flush: ttl !== 0, data: [`name=${instance} via peer`] },
      { name: host, type: 'A', ttl: ttl === 0 ? 0 : 120, flush: ttl !== 0, data: address },
    ],
  });
  mdns.on('query', (q) => {
    if (q.questions.some((x) => x.name.toLowerCase() === type.toLowerCase() && (x.type === 'PTR' || x.type === 'ANY'))) {
      print({ query: true });
      mdns.respond(records());
    }
  });
  mdns.on('ready', () => {
    mdns.respond(records());
    print({ ready: true });
  });
  const bye = () => mdns.respond(records(0), () => mdns.destroy(() => process.exit(0)));
  process.stdin.on('end', bye);
  process.stdin.resume();
  process.on('SIGTERM', bye);
} else {
  process.stderr.write('usage: mdns-peer.mjs resolve TYPE IFACE | announce TYPE INSTANCE HOST PORT ADDR\n');
  process.exit(2);
}
